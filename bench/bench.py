"""Benchmark of quarvel.batch_forward on the host xpu device against PyTorch's CPU linear layers.

For every layer shape (N output features x K input features), batch size, activation dtype and
weight format, times batch_forward as a user calls it: activations and weight bytes on the xpu
device, the call, then hostxpu.synchronize(). Memory checks are off. In the same run it times the
peers a user without quarvel would pick, on CPU tensors with float32 activations:

  fp32   torch.nn.functional.linear with float32 weights (OpenBLAS)
  bf16   x.bfloat16() @ W_bf16 (oneDNN where the CPU has bf16 support, else PyTorch's own kernel)
  int8   torch.ao.nn.quantized.dynamic.Linear (int8 weights, dynamically quantised activations)

and the copy bandwidth of the machine (a 1 GiB tensor copied into another) as the ceiling of the
weight bytes a call can read per second.

Every figure is the median of --repeat timed runs after warm-up runs; slow cases stop early once
their runs have taken a few seconds. Between contenders the script pauses briefly so that thread
pools still spinning after one contender do not steal cores from the next.

Writes results.md (the tables) and results.png (time against batch size) to bench/results/ and
prints the tables; progress goes to stderr.

    bash run.sh bench [--quick] [--formats q4_0,fp8_e4m3] [--repeat 20]
"""

import argparse
import datetime
import os
import platform
import statistics
import sys
import time

import numpy as np

try:
    import torch
    import hostxpu
    import quarvel
except ImportError as e:  # pragma: no cover - message for a wrong environment
    sys.exit(f"bench: {e}; run it as `bash run.sh bench` or with PYTHONPATH=<build>/python")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from reference import fp4, fp6, fp8, fp16, q4_0, q4_0_woq, q4_1, q4_k, q6_k, q8_0  # noqa: E402

SHAPES = ((4096, 4096), (11008, 4096), (4096, 11008))
BATCHES = (1, 4, 8, 16, 32)
QUICK_SHAPES = ((4096, 4096),)
QUICK_BATCHES = (1, 8)
DTYPES = (("fp16", torch.float16), ("fp32", torch.float32))
WARMUP = 3
TIME_BOX = 3.0     # seconds of timed runs after which a slow case stops repeating
MIN_RUNS = 3
SETTLE = 0.2       # seconds of pause between contenders
COPY_BYTES = 1 << 30


# ---------------------------------------------------------------------------------------------
# Weight formats: random codes of the right layout with sane scales (cheap for large shapes),
# laid out by the reference writers. Every writer returns the weight as the module takes it.
# ---------------------------------------------------------------------------------------------
def _codes(rng, n, k, top):
    return rng.integers(0, top, (n, k), dtype=np.uint8)


def _scales(rng, n, k, block=64):
    return rng.random((n, k // block), dtype=np.float32) * 0.004 + 0.001


def _xpu(buf):
    return torch.from_numpy(buf).to("xpu")


def make_q4_0(rng, n, k):
    return _xpu(q4_0.pack(_codes(rng, n, k, 16), _scales(rng, n, k)))


def make_q4_1(rng, n, k):
    d = _scales(rng, n, k)
    return _xpu(q4_1.pack(_codes(rng, n, k, 16), d, -8 * d))


def make_q8_0(rng, n, k):
    codes = _codes(rng, n, k, 256).view(np.int8)
    return _xpu(q8_0.pack(codes, _scales(rng, n, k) / 16))


def make_fp16(rng, n, k):
    # Plain weights in the activations' dtype: the half weights here, as float32 for float32
    # activations (see weight_for).
    w = (rng.standard_normal((n, k), dtype=np.float32) * 0.02).astype(np.float16)
    if k == fp16.WIDTH:
        w = fp16.to_tiles(w).reshape(n, k)  # the 4096-wide kernel reads feature tiles
    return _xpu(w)


def make_fp8_e4m3(rng, n, k):
    # Every e4m3 code decodes to a finite value; scales keep the weights small.
    return _xpu(fp8.e4m3.pack(_codes(rng, n, k, 256), _scales(rng, n, k) * 4))


def make_fp4(rng, n, k):
    return _xpu(fp4.pack(_codes(rng, n, k, 16), _scales(rng, n, k)))


def make_fp8_e5m2(rng, n, k):
    # Sign, exponent 9 to 15 (magnitudes 2^-6 to 1) and mantissa: finite, small weights.
    sign = _codes(rng, n, k, 2) << 7
    exponent = rng.integers(9, 16, (n, k), dtype=np.uint8) << 2
    return _xpu(fp8.e5m2.pack(sign | exponent | _codes(rng, n, k, 4)))


def make_q6_k(rng, n, k):
    sub_scales = rng.integers(-64, 64, (n, k // 16), dtype=np.int8)
    d = (_scales(rng, n, k, 256) / 64).astype(np.float16)
    return _xpu(q6_k.pack(_codes(rng, n, k, 64), sub_scales, d))


def make_q4_k(rng, n, k):
    scales, mins = _codes(rng, n, k // 32, 64), _codes(rng, n, k // 32, 64)
    d = (_scales(rng, n, k, 256) / 16).astype(np.float16)
    return _xpu(q4_k.pack(_codes(rng, n, k, 16), scales, mins, d, d))


def make_fp6(rng, n, k):
    return _xpu(fp6.pack(_codes(rng, n, k, 64), _scales(rng, n, k) / 4))


def make_q4_0_woq(rng, n, k):
    return _xpu(q4_0_woq.pack(_codes(rng, n, k, 16), _scales(rng, n, k)))


# name: (qtype, weight bytes the kernels read per weight, writer), in qtype order
FORMATS = {
    "q4_0": (2, 34 / 64, make_q4_0),
    "q4_1": (3, 36 / 64, make_q4_1),
    "q8_0": (8, 68 / 64, make_q8_0),
    "fp16": (12, 2, make_fp16),
    "fp8_e4m3": (15, 68 / 64, make_fp8_e4m3),
    "fp4": (16, 34 / 64, make_fp4),
    "fp8_e5m2": (19, 1, make_fp8_e5m2),
    "q6_k": (26, 210 / 256, make_q6_k),
    "q4_k": (27, 148 / 256, make_q4_k),
    "fp6": (29, 50 / 64, make_fp6),
    "q4_0_woq": (34, 34 / 64, make_q4_0_woq),
}
# Formats whose weight is a tensor of the activations' dtype rather than bytes.
PLAIN = {"fp16"}
PEERS = ("fp32", "bf16", "int8")
PEER_BYTES = {"fp32": 4, "bf16": 2, "int8": 1}  # weight bytes per weight


# ---------------------------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------------------------
def progress(text):
    print(text, file=sys.stderr, flush=True)


def median_seconds(call, repeat):
    """Median wall time of `call` over up to `repeat` runs after warm-up runs."""
    time.sleep(SETTLE)
    spent = 0.0
    for _ in range(WARMUP):
        start = time.perf_counter()
        call()
        spent += time.perf_counter() - start
        if spent > TIME_BOX:
            break
    times = []
    spent = 0.0
    while len(times) < repeat and (len(times) < MIN_RUNS or spent < TIME_BOX):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
        spent += times[-1]
    return statistics.median(times)


def copy_bandwidth(repeat):
    """Bytes per second of copying a 1 GiB float32 tensor into another one."""
    src = torch.ones(COPY_BYTES // 4)
    dst = torch.empty_like(src)
    seconds = median_seconds(lambda: dst.copy_(src), min(repeat, 5))
    del src, dst
    return COPY_BYTES / seconds


def quarvel_call(x, weight, qtype):
    def call():
        quarvel.batch_forward(x, weight, qtype)
        hostxpu.synchronize()
    return call


def peer_calls(n, k, rng):
    """The peers' calls for one shape: name -> function of the float32 activations."""
    w = torch.from_numpy(rng.standard_normal((n, k), dtype=np.float32) * 0.02)
    w_bf16_t = w.bfloat16().t()
    int8 = torch.ao.nn.quantized.dynamic.Linear(k, n, bias_=False)
    scale = float(w.abs().max()) / 127
    int8.set_weight_bias(torch.quantize_per_tensor(w, scale, 0, torch.qint8), None)
    return {
        "fp32": lambda x: torch.nn.functional.linear(x, w),
        "bf16": lambda x: x.bfloat16() @ w_bf16_t,
        "int8": lambda x: int8(x),
    }


def peer_seconds(call, repeat, thread_counts):
    """The best median of a peer over PyTorch's thread counts to try, and that count."""
    best = None
    for threads in thread_counts:
        torch.set_num_threads(threads)
        seconds = median_seconds(call, repeat)
        if best is None or seconds < best[0]:
            best = (seconds, threads)
    return best


# ---------------------------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------------------------
def run(shapes, batches, formats, repeat, thread_counts):
    rng = np.random.default_rng(0)
    total = len(shapes) * len(batches) * (len(PEERS) + len(DTYPES) * len(formats))
    done = 0
    peers = {}    # (n, k, batch) -> {peer: (seconds, threads)}
    results = {}  # (n, k, batch, format, dtype name) -> seconds, or the text of a refusal
    errors = []
    for n, k in shapes:
        progress(f"== {n} x {k}: preparing weights")
        calls = peer_calls(n, k, rng)
        weights = {name: FORMATS[name][2](rng, n, k) for name in formats}
        for batch in batches:
            x = torch.from_numpy(rng.standard_normal((batch, k), dtype=np.float32))
            timings = {}
            for peer in PEERS:
                timings[peer] = peer_seconds(lambda: calls[peer](x), repeat, thread_counts)
                done += 1
                progress(f"[{done}/{total}] {n} x {k} batch {batch:2d} peer {peer}: "
                         f"{timings[peer][0] * 1e3:.3f} ms ({timings[peer][1]} threads)")
            peers[(n, k, batch)] = timings
            for name in formats:
                qtype = FORMATS[name][0]
                for dname, dtype in DTYPES:
                    xd = x.to(dtype).to("xpu")
                    w = weights[name]
                    if name in PLAIN and w.dtype != dtype:
                        w = weights.setdefault((name, dname), w.to(dtype))
                    try:
                        seconds = median_seconds(quarvel_call(xd, w, qtype), repeat)
                        text = f"{seconds * 1e3:.3f} ms"
                    except RuntimeError as e:
                        # A refused call is a result of its own; any other error is reported
                        # too, and the run goes on.
                        seconds = "unsupported" if "nsupported" in str(e) else "error"
                        text = f"{seconds}: {e}"
                        if seconds == "error":
                            errors.append(f"{n} x {k} batch {batch} {name} {dname}: {e}")
                    results[(n, k, batch, name, dname)] = seconds
                    done += 1
                    progress(f"[{done}/{total}] {n} x {k} batch {batch:2d} {name} {dname}: {text}")
        del calls, weights
    return peers, results, errors


# ---------------------------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------------------------
def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return model, os.cpu_count()


def weight_bytes(n, k, name, dname="fp16"):
    if name in PEER_BYTES:
        per_weight = PEER_BYTES[name]
    elif name in PLAIN:
        per_weight = 2 if dname == "fp16" else 4
    else:
        per_weight = FORMATS[name][1]
    return n * k * per_weight


def gbps(n, k, name, seconds, dname="fp16"):
    return weight_bytes(n, k, name, dname) / seconds / 1e9


def timed(value):
    return isinstance(value, float)


def markdown(shapes, batches, formats, peers, results, info):
    model, cores = machine()
    lines = [
        "# quarvel batch_forward against PyTorch CPU peers",
        "",
        f"- machine: {model}, {cores} cores; load average {info['load_before']:.1f} before the run, "
        f"{info['load_after']:.1f} after it",
        f"- PyTorch {torch.__version__}; each peer timed with {' and '.join(map(str, info['threads']))} "
        "threads, the faster kept",
        f"- copy bandwidth (1 GiB tensor copy): {info['bandwidth'] / 1e9:.1f} GB/s",
        f"- {info['date']}, median of up to {info['repeat']} runs after {WARMUP} warm-up runs, "
        f"quarvel memory checks off, {info['seconds']:.0f} s in all",
        "- ms: time of one call until its result is ready; GB/s: weight bytes the call reads "
        "(the format's bytes; fp16: the plain weight in the activations' dtype; peers: 4, 2, 1 "
        "bytes a weight) per second; vs peer: time of the "
        "fastest peer over quarvel's time (above 1: quarvel is faster)",
        "",
        "## quarvel",
        "",
        "| N x K | batch | format | fp16 ms | fp16 GB/s | fp16 vs peer | fp32 ms | fp32 GB/s "
        "| fp32 vs peer |",
        "|---|---:|---|---:|---:|---:|---:|---:|---:|",
    ]
    for n, k in shapes:
        for batch in batches:
            fastest = min(t for t, _ in peers[(n, k, batch)].values())
            for name in formats:
                cells = []
                for dname, _ in DTYPES:
                    s = results[(n, k, batch, name, dname)]
                    if timed(s):
                        cells += [f"{s * 1e3:.3f}", f"{gbps(n, k, name, s, dname):.1f}",
                                  f"{fastest / s:.2f}"]
                    else:
                        cells += [s, "", ""]
                lines.append(f"| {n} x {k} | {batch} | {name} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "## peers (float32 activations)",
        "",
        "| N x K | batch | fp32 ms | fp32 GB/s | bf16 ms | bf16 GB/s | int8 ms | int8 GB/s | fastest |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for n, k in shapes:
        for batch in batches:
            t = peers[(n, k, batch)]
            cells = []
            for peer in PEERS:
                cells += [f"{t[peer][0] * 1e3:.3f}", f"{gbps(n, k, peer, t[peer][0]):.1f}"]
            best = min(t, key=lambda p: t[p][0])
            lines.append(f"| {n} x {k} | {batch} | " + " | ".join(cells) +
                         f" | {best} ({t[best][1]} threads) |")
    lines += ["", "## targets", ""]
    lines += targets(shapes, batches, formats, peers, results, info["bandwidth"])
    if info["errors"]:
        lines += ["", "## errors", ""] + [f"- {e}" for e in info["errors"]]
    return "\n".join(lines) + "\n"


def targets(shapes, batches, formats, peers, results, bandwidth):
    """The benchmark's goals, as far as this run measured them."""
    if "q4_0" not in formats:
        return ["(q4_0 not measured)"]
    out = []
    for n, k in ((4096, 4096), (11008, 4096)):
        for batch in (1, 8):
            if (n, k) not in shapes or batch not in batches:
                continue
            s = results[(n, k, batch, "q4_0", "fp16")]
            t = peers[(n, k, batch)]
            best = min(t, key=lambda p: t[p][0])
            met = timed(s) and s <= t[best][0]
            shown = f"{s * 1e3:.3f} ms" if timed(s) else s
            out.append(f"- q4_0 fp16 {n} x {k} batch {batch}: {shown} against {best} "
                       f"{t[best][0] * 1e3:.3f} ms: {'met' if met else 'not met'}")
    if (11008, 4096) in shapes and 1 in batches:
        s = results[(11008, 4096, 1, "q4_0", "fp16")]
        if timed(s):
            rate = gbps(11008, 4096, "q4_0", s)
            half = bandwidth / 2e9
            out.append(f"- q4_0 fp16 11008 x 4096 batch 1 weight bytes: {rate:.1f} GB/s against "
                       f"half the copy bandwidth {half:.1f} GB/s: {'met' if rate >= half else 'not met'}")
    return out


def plot(path, shapes, batches, formats, peers, results, bandwidth):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(shapes), figsize=(6.5 * len(shapes), 5.5), squeeze=False)
    for ax, (n, k) in zip(axes[0], shapes):
        for peer, style in zip(PEERS, ("o", "s", "^")):
            ax.plot(batches, [peers[(n, k, b)][peer][0] * 1e3 for b in batches], "k-" + style,
                    label=f"peer {peer}", alpha=0.6, linewidth=2)
        for i, name in enumerate(formats):
            for dname, line in zip((d for d, _ in DTYPES), ("-", "--")):
                pts = [(b, results[(n, k, b, name, dname)]) for b in batches]
                pts = [(b, s * 1e3) for b, s in pts if timed(s)]
                if pts:
                    ax.plot(*zip(*pts), line, marker=".", color=f"C{i % 10}",
                            label=f"{name} {dname}")
        if "q4_0" in formats:
            ax.axhline(weight_bytes(n, k, "q4_0") / bandwidth * 1e3,
                       color=f"C{formats.index('q4_0') % 10}", linestyle=":",
                       label="q4_0 weight at copy bandwidth")
        ax.set_title(f"{n} x {k}")
        ax.set_xlabel("batch size")
        ax.set_ylabel("ms per call")
        ax.set_yscale("log")
        ax.set_xticks(list(batches))
        ax.grid(True, which="both", alpha=0.3)
    axes[0][-1].legend(fontsize=6, ncol=2, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="one shape (4096 x 4096), batch sizes 1 and 8")
    parser.add_argument("--formats", default=",".join(FORMATS),
                        help="comma-separated formats (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=20, help="timed runs per figure (default 20)")
    args = parser.parse_args(argv)
    formats = [f.strip() for f in args.formats.split(",") if f.strip()]
    unknown = [f for f in formats if f not in FORMATS]
    if unknown or not formats:
        parser.error(f"unknown formats {unknown}; choose from {', '.join(FORMATS)}")
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    shapes = QUICK_SHAPES if args.quick else SHAPES
    batches = QUICK_BATCHES if args.quick else BATCHES

    # Peers: PyTorch's own thread count and one per core (quarvel's pool uses every core).
    thread_counts = sorted({torch.get_num_threads(), os.cpu_count()})
    hostxpu.memory_checks(False)
    started = time.perf_counter()
    info = {"load_before": os.getloadavg()[0], "threads": thread_counts, "repeat": args.repeat,
            "date": f"{datetime.datetime.now():%Y-%m-%d %H:%M}"}
    progress("== copy bandwidth")
    info["bandwidth"] = copy_bandwidth(args.repeat)
    progress(f"copy bandwidth {info['bandwidth'] / 1e9:.1f} GB/s")
    peers, results, info["errors"] = run(shapes, batches, formats, args.repeat, thread_counts)
    info["load_after"] = os.getloadavg()[0]
    info["seconds"] = time.perf_counter() - started

    out_dir = os.path.join(HERE, "results")
    os.makedirs(out_dir, exist_ok=True)
    text = markdown(shapes, batches, formats, peers, results, info)
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write(text)
    plot(os.path.join(out_dir, "results.png"), shapes, batches, formats, peers, results,
         info["bandwidth"])
    print(text)
    progress(f"== done in {info['seconds']:.0f} s; results in {out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
