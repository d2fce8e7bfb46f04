"""Benchmark of quarvel.batch_forward on the host xpu device against PyTorch's CPU linear layers.

For every layer shape (N output features x K input features), batch size, activation dtype and
weight format, times batch_forward as a user calls it, in each host-kernel mode ("fast", the
default, and "esimd"): activations and weight bytes on the xpu device, the call, then
hostxpu.synchronize(). Memory checks are off. In the same run it times the peers a user without
quarvel would pick, on CPU tensors with float32 activations:

  fp32   torch.nn.functional.linear with float32 weights (OpenBLAS)
  bf16   x.bfloat16() @ W_bf16 (oneDNN where the CPU has bf16 support, else PyTorch's own kernel)
  int8   torch.ao.nn.quantized.dynamic.Linear (int8 weights, dynamically quantised activations)

and, once a run, the copy bandwidth of the machine (a 1 GiB tensor copied into another), with
which each cell gets the time it takes to read the weight's bytes once at that pace.

The run is made of rounds. Each round times every cell and every peer once (the median of its
timed runs after warm-up runs), so a round is one snapshot of the machine. The table gives the
median over rounds, the spread over rounds ((max - min) / median), and the time of the fastest
peer over quarvel's, taken per round and then the median (above 1: quarvel is faster). The fast
mode's float16 cells carry a check against the targets.

The host engine (the instruction set of the host implementations) is chosen once, when hostxpu
is imported; HOSTXPU_ISA forces one. With --isa the cells run on each named engine that the CPU
has, each engine in a subprocess of this script with HOSTXPU_ISA set, peers included, and the
results come together in one table with the engine as a column.

Prints the Markdown table to stdout and progress to stderr; with --out DIR it also writes
DIR/results.md and DIR/results.png (time against batch size, one panel per shape, mode and engine).

    bash run.sh bench [--quick] [--modes fast] [--formats q4_0,fp8_e4m3] [--rounds 3] [--isa all]
                      [--out DIR]
"""

import argparse
import collections
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

try:
    import torch
    import hostxpu
    import quarvel
except ImportError as e:  # pragma: no cover - message for a wrong environment
    sys.exit(f"bench: {e}; run it as `bash run.sh bench`, with PYTHONPATH=<build>/python, "
             "or with quarvel installed")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from reference import fp16, formats as registry  # noqa: E402

SHAPES = ((4096, 4096), (11008, 4096), (4096, 11008))
QUICK_SHAPES = ((4096, 4096), (11008, 4096), (4096, 11008))
BATCHES = (1, 8, 32)
DTYPES = (("float16", torch.float16), ("float32", torch.float32))
MODES = ("fast", "esimd")
ROUNDS = 3
SETTLE = 0.1       # seconds of pause before a peer and before quarvel's first cell after peers
COPY_BYTES = 1 << 30
COPY_RUNS = 5      # timed copies after one warm-up copy
# The engine of a hostxpu that does not name its engine: the baseline.
BASELINE_ISA = "avx2"

# How a figure is taken: up to `repeat` timed runs after `warmup` runs, stopping early once the
# timed runs have taken `budget` seconds and at least `min_runs` of them were made.
Timing = collections.namedtuple("Timing", "repeat warmup budget min_runs")
# The esimd mode is the slow one: fewer runs and a tighter budget.
DEFAULT_TIMING = {"fast": Timing(20, 3, 3.0, 3), "esimd": Timing(5, 1, 1.5, 1)}

# Targets for the fast mode with float16 activations, by batch size: the peers the cell is
# compared with and the factor it may take longer than the fastest of them.
TARGETS = {
    1: (("fp32", "int8"), 1.0, "no slower than the fastest of fp32 and int8"),
    8: (("fp32",), 1.0, "no slower than fp32"),
    32: (("fp32",), 1.5, "within 1.5x of fp32"),
}


# ---------------------------------------------------------------------------------------------
# Weight formats: random codes of the right layout with sane scales (cheap for large shapes),
# laid out by the reference writers. The formats and their layouts come from the registry of
# tests/reference; each writer gets its format's record and returns the weight as the module
# takes it.
# ---------------------------------------------------------------------------------------------
WRITERS = {}


def writer(name):
    """Registers the decorated function as the weight writer of the format `name`."""
    def register(make):
        WRITERS[name] = make
        return make
    return register


def _codes(rng, n, k, top):
    return rng.integers(0, top, (n, k), dtype=np.uint8)


def _scales(rng, n, k, block=64):
    return rng.random((n, k // block), dtype=np.float32) * 0.004 + 0.001


def _xpu(buf):
    return torch.from_numpy(buf).to("xpu")


@writer("q4_0")
def make_q4_0(f, rng, n, k):
    return _xpu(f.pack(_codes(rng, n, k, 16), _scales(rng, n, k)))


@writer("q4_1")
def make_q4_1(f, rng, n, k):
    d = _scales(rng, n, k)
    return _xpu(f.pack(_codes(rng, n, k, 16), d, -8 * d))


@writer("q8_0")
def make_q8_0(f, rng, n, k):
    codes = _codes(rng, n, k, 256).view(np.int8)
    return _xpu(f.pack(codes, _scales(rng, n, k) / 16))


@writer("fp16")
def make_fp16(f, rng, n, k):
    # Plain weights in the activations' dtype: the half weights here, as float32 for float32
    # activations (see prepare).
    w = (rng.standard_normal((n, k), dtype=np.float32) * 0.02).astype(np.float16)
    if k == fp16.WIDTH:
        w = fp16.to_tiles(w).reshape(n, k)  # the 4096-wide kernel reads feature tiles
    return _xpu(w)


@writer("fp8_e4m3")
def make_fp8_e4m3(f, rng, n, k):
    # Every e4m3 code decodes to a finite value; scales keep the weights small.
    return _xpu(f.pack(_codes(rng, n, k, 256), _scales(rng, n, k) * 4))


@writer("fp4")
def make_fp4(f, rng, n, k):
    return _xpu(f.pack(_codes(rng, n, k, 16), _scales(rng, n, k)))


@writer("fp8_e5m2")
def make_fp8_e5m2(f, rng, n, k):
    # Sign, exponent 9 to 15 (magnitudes 2^-6 to 1) and mantissa: finite, small weights.
    sign = _codes(rng, n, k, 2) << 7
    exponent = rng.integers(9, 16, (n, k), dtype=np.uint8) << 2
    return _xpu(f.pack(sign | exponent | _codes(rng, n, k, 4)))


@writer("q6_k")
def make_q6_k(f, rng, n, k):
    sub_scales = rng.integers(-64, 64, (n, k // 16), dtype=np.int8)
    d = (_scales(rng, n, k, 256) / 64).astype(np.float16)
    return _xpu(f.pack(_codes(rng, n, k, 64), sub_scales, d))


@writer("q4_k")
def make_q4_k(f, rng, n, k):
    scales, mins = _codes(rng, n, k // 32, 64), _codes(rng, n, k // 32, 64)
    d = (_scales(rng, n, k, 256) / 16).astype(np.float16)
    return _xpu(f.pack(_codes(rng, n, k, 16), scales, mins, d, d))


@writer("fp6")
def make_fp6(f, rng, n, k):
    return _xpu(f.pack(_codes(rng, n, k, 64), _scales(rng, n, k) / 4))


@writer("q4_0_woq")
def make_q4_0_woq(f, rng, n, k):
    return _xpu(f.pack(_codes(rng, n, k, 16), _scales(rng, n, k)))


# The registry's records by name, in qtype order; every format has its writer.
FORMATS = {f.name: f for f in sorted(registry.FORMATS, key=lambda f: f.qtype)}
assert sorted(WRITERS) == sorted(FORMATS), sorted(set(WRITERS) ^ set(FORMATS))
# Formats whose weight is a tensor of the activations' dtype rather than bytes.
PLAIN = {f.name for f in registry.family("fp16")}


def read_bytes(name, dname, n, k):
    """Bytes of an [n, k] weight of format `name` that one call with `dname` activations reads:
    the whole layout (a plain weight: in the activations' dtype), but of fp8_e5m2 only the code
    plane, since the 4 bytes per 64 weights behind it are never read."""
    if name in PLAIN:
        return n * k * torch.finfo(dict(DTYPES)[dname]).bits // 8
    if name == "fp8_e5m2":
        return n * k
    return registry.weight_bytes(FORMATS[name].qtype, n, k)


PEERS = ("fp32", "bf16", "int8")


# ---------------------------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------------------------
def progress(text):
    print(text, file=sys.stderr, flush=True)


def median_seconds(call, timing):
    """Median wall time of `call` over its timed runs after warm-up runs (see Timing)."""
    spent = 0.0
    for _ in range(timing.warmup):
        start = time.perf_counter()
        call()
        spent += time.perf_counter() - start
        if spent > timing.budget:
            break
    times = []
    spent = 0.0
    while len(times) < timing.repeat and (len(times) < timing.min_runs or spent < timing.budget):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
        spent += times[-1]
    return statistics.median(times)


def copy_bandwidth():
    """(bytes per second, spread in percent) of copying a 1 GiB float32 tensor into another one
    with PyTorch's threads: the median over COPY_RUNS copies after a warm-up copy (which also
    puts the destination's pages in place), and (max - min) / median of their times."""
    src = torch.ones(COPY_BYTES // 4)
    dst = torch.empty_like(src)
    dst.copy_(src)
    times = []
    for _ in range(COPY_RUNS):
        start = time.perf_counter()
        dst.copy_(src)
        times.append(time.perf_counter() - start)
    del src, dst
    return COPY_BYTES / statistics.median(times), spread(times)


# ---------------------------------------------------------------------------------------------
# Host engines
# ---------------------------------------------------------------------------------------------
def host_isa():
    """The host engine hostxpu chose at import; the baseline where hostxpu does not name it."""
    named = getattr(hostxpu, "host_isa", None)
    return str(named()) if callable(named) else BASELINE_ISA


def host_isas():
    """The engines this CPU can run, as hostxpu lists them; only the engine in use where
    hostxpu gives no list."""
    listed = getattr(hostxpu, "host_isas", None)
    return [str(isa) for isa in listed()] if callable(listed) else [host_isa()]


def cpu_isas():
    """host_isas() of a fresh interpreter without HOSTXPU_ISA: the engines of the CPU, whatever
    engine this process was made to take."""
    env = {name: value for name, value in os.environ.items() if name != "HOSTXPU_ISA"}
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--list-isas"], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"bench: asking for the CPU's engines failed:\n{out.stderr}")
    return json.loads(out.stdout)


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


def peer_seconds(call, timing, thread_counts):
    """The best median of a peer over PyTorch's thread counts to try, and that count."""
    default = torch.get_num_threads()
    best = None
    for threads in thread_counts:
        torch.set_num_threads(threads)
        time.sleep(SETTLE)
        seconds = median_seconds(call, timing)
        if best is None or seconds < best[0]:
            best = (seconds, threads)
    torch.set_num_threads(default)
    return best


# ---------------------------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------------------------
class Results:
    """Figures of every round of the runs of each host engine (isa): peers[(isa, n, k, batch,
    peer)] is a list of (seconds, threads) and cells[(isa, mode, n, k, batch, format, dtype)] a
    list of seconds, one entry a round; failed[cell] is "unsupported" (a call the build refuses)
    or "error", and such a cell is not timed again. isas: the engines, in the order they ran."""

    def __init__(self):
        self.isas = []
        self.peers = collections.defaultdict(list)
        self.cells = collections.defaultdict(list)
        self.failed = {}
        self.errors = []

    def to_json(self):
        return {"isas": self.isas,
                "peers": [[list(key), value] for key, value in self.peers.items()],
                "cells": [[list(key), value] for key, value in self.cells.items()],
                "failed": [[list(key), value] for key, value in self.failed.items()],
                "errors": self.errors}

    def merge(self, data):
        """Adds the figures of another run, as its to_json() gave them."""
        self.isas += [isa for isa in data["isas"] if isa not in self.isas]
        for key, value in data["peers"]:
            self.peers[tuple(key)] += [tuple(v) for v in value]
        for key, value in data["cells"]:
            self.cells[tuple(key)] += value
        self.failed.update((tuple(key), value) for key, value in data["failed"])
        self.errors += data["errors"]


def prepare(shapes, batches, formats, rng):
    """Weights and activations of every shape, made once for all rounds."""
    cases = {}
    for n, k in shapes:
        progress(f"== {n} x {k}: preparing weights")
        weights = {}
        for name in formats:
            w = WRITERS[name](FORMATS[name], rng, n, k)
            for dname, dtype in DTYPES:
                # The plain fp16 weight is a tensor of the activations' dtype.
                weights[(name, dname)] = w.to(dtype) if name in PLAIN and w.dtype != dtype else w
        inputs = {}
        for batch in batches:
            x = torch.from_numpy(rng.standard_normal((batch, k), dtype=np.float32))
            inputs[batch] = (x, {dname: x.to(dtype).to("xpu") for dname, dtype in DTYPES})
        cases[(n, k)] = (peer_calls(n, k, rng), weights, inputs)
    return cases


def run(isa, cases, batches, formats, modes, rounds, timings, thread_counts):
    """The figures of every round on the host engine in use, which is `isa`."""
    res = Results()
    res.isas.append(isa)
    per_round = len(cases) * len(batches) * (len(PEERS) + len(modes) * len(formats) * len(DTYPES))
    total = rounds * per_round
    done = 0
    for r in range(rounds):
        progress(f"== engine {isa}: round {r + 1} of {rounds}")
        for (n, k), (calls, weights, inputs) in cases.items():
            for batch in batches:
                x, xd = inputs[batch]
                where = f"round {r + 1} {n} x {k} batch {batch:2d}"
                for peer in PEERS:
                    seconds, threads = peer_seconds(lambda: calls[peer](x), timings["fast"],
                                                    thread_counts)
                    res.peers[(isa, n, k, batch, peer)].append((seconds, threads))
                    done += 1
                    progress(f"[{done}/{total}] {where} peer {peer}: {seconds * 1e3:.3f} ms "
                             f"({threads} threads)")
                time.sleep(SETTLE)
                for mode in modes:
                    hostxpu.set_host_kernels(mode)
                    for name in formats:
                        for dname, _ in DTYPES:
                            done += 1
                            key = (isa, mode, n, k, batch, name, dname)
                            if key in res.failed:
                                continue
                            call = quarvel_call(xd[dname], weights[(name, dname)],
                                                FORMATS[name].qtype)
                            try:
                                seconds = median_seconds(call, timings[mode])
                            except RuntimeError as e:
                                # A refused call is a result of its own; any other error is
                                # reported too, and the run goes on.
                                res.failed[key] = "unsupported" if "nsupported" in str(e) else "error"
                                if res.failed[key] == "error":
                                    res.errors.append(f"{isa} {mode} {n} x {k} batch {batch} "
                                                      f"{name} {dname}: {e}")
                                progress(f"[{done}/{total}] {where} {mode} {name} {dname}: "
                                         f"{res.failed[key]}: {e}")
                                continue
                            res.cells[key].append(seconds)
                            progress(f"[{done}/{total}] {where} {mode} {name} {dname}: "
                                     f"{seconds * 1e3:.3f} ms")
    hostxpu.set_host_kernels("fast")
    return res


# ---------------------------------------------------------------------------------------------
# Figures over rounds
# ---------------------------------------------------------------------------------------------
def peer_times(res, n, k, batch, peer):
    """A peer's times of every round of every engine's run."""
    return [s for isa in res.isas for s, _ in res.peers[(isa, n, k, batch, peer)]]


def spread(times):
    """(max - min) / median over the rounds, in percent."""
    return (max(times) - min(times)) / statistics.median(times) * 100


def ratio(res, key, peers, factor=1.0):
    """Median over rounds of factor x (fastest of `peers`) / quarvel, each round on its own, with
    the peers of the same run."""
    isa, _, n, k, batch, _, _ = key
    per_round = [factor * min(res.peers[(isa, n, k, batch, p)][r][0] for p in peers) / s
                 for r, s in enumerate(res.cells[key])]
    return statistics.median(per_round)


def target(res, key):
    """(met, ratio) of a fast float16 cell against its batch size's target, or None."""
    _, mode, _, _, batch, _, dname = key
    if mode != "fast" or dname != "float16" or batch not in TARGETS or key in res.failed:
        return None
    peers, factor, _ = TARGETS[batch]
    r = ratio(res, key, peers, factor)
    return r >= 1.0, r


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


def markdown(shapes, batches, formats, modes, res, info):
    model, cores = machine()
    runs = "; ".join(f"{mode}: up to {t.repeat} runs after {t.warmup} warm-up, "
                     f"{t.budget:g} s budget a figure" for mode, t in info["timings"].items()
                     if mode in modes)
    lines = [
        "# quarvel batch_forward against PyTorch CPU peers",
        "",
        f"- machine: {model}, {cores} cores; load average {info['load_before']:.1f} before the run, "
        f"{info['load_after']:.1f} after it",
        f"- PyTorch {torch.__version__}; each peer timed with {' and '.join(map(str, info['threads']))} "
        "threads, the faster kept",
        f"- host engine{'s' if len(res.isas) > 1 else ''}: {info['engines']}",
        f"- copy bandwidth (a 1 GiB tensor copied into another, median of {COPY_RUNS} copies): "
        f"{info['bandwidth'] / 1e9:.1f} GB/s, spread {info['bandwidth_spread']:.0f} %; "
        "weight read: the time to read the weight's bytes once at that pace",
        f"- {info['date']}, {info['rounds']} rounds, {info['seconds']:.0f} s in all; each round "
        f"times every cell and peer once, the median of its runs ({runs}); quarvel memory checks off",
        "- ms: median over rounds of the time of one call until its result is ready; spread: "
        "(max - min) / median over rounds; vs peer: fastest peer's time over quarvel's, per round, "
        "median over rounds (above 1: quarvel is faster)",
        "- target (fast mode, float16): " +
        "; ".join(f"batch {b} {text}" for b, (_, _, text) in TARGETS.items()) +
        ", as the same kind of ratio (met at 1 or above)",
        "",
        "## quarvel",
        "",
    ]
    engine_column = info["engine_column"]
    head = "| N x K | batch | format | activations | weight read ms |"
    rule = "|---|---:|---|---|---:|"
    if engine_column:
        head += " engine |"
        rule += "---|"
    for mode in modes:
        head += f" {mode} ms | {mode} spread | {mode} vs peer |"
        rule += "---:|---:|---:|"
    if "fast" in modes:
        head += " target |"
        rule += "---|"
    lines += [head, rule]
    for n, k in shapes:
        for batch in batches:
            for name in formats:
                for dname, _ in DTYPES:
                    read = read_bytes(name, dname, n, k) / info["bandwidth"]
                    for isa in res.isas:
                        row = f"| {n} x {k} | {batch} | {name} | {dname} | {read * 1e3:.3f} |"
                        if engine_column:
                            row += f" {isa} |"
                        for mode in modes:
                            key = (isa, mode, n, k, batch, name, dname)
                            if key in res.failed:
                                row += f" {res.failed[key]} | | |"
                                continue
                            times = res.cells[key]
                            row += (f" {statistics.median(times) * 1e3:.3f} |"
                                    f" {spread(times):.0f} % | {ratio(res, key, PEERS):.2f} |")
                        if "fast" in modes:
                            t = target(res, (isa, "fast", n, k, batch, name, dname))
                            if t is not None:
                                row += f" {'met' if t[0] else 'missed'} ({t[1]:.2f})"
                            row += " |"
                        lines.append(row)
    lines += [
        "",
        "## peers (float32 activations)",
        "",
        "| N x K | batch | fp32 ms | fp32 spread | bf16 ms | bf16 spread | int8 ms | int8 spread "
        "| fastest |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for n, k in shapes:
        for batch in batches:
            row = f"| {n} x {k} | {batch} |"
            medians = {}
            for peer in PEERS:
                times = peer_times(res, n, k, batch, peer)
                medians[peer] = statistics.median(times)
                row += f" {medians[peer] * 1e3:.3f} | {spread(times):.0f} % |"
            best = min(medians, key=medians.get)
            threads = statistics.mode(t for isa in res.isas
                                      for _, t in res.peers[(isa, n, k, batch, best)])
            lines.append(row + f" {best} ({threads} threads) |")
    if "fast" in modes:
        lines += ["", "## targets (fast mode, float16 activations)", ""]
        for batch, (_, _, text) in TARGETS.items():
            if batch not in batches:
                continue
            for isa in res.isas:
                checks = [(name, (n, k), target(res, (isa, "fast", n, k, batch, name, "float16")))
                          for n, k in shapes for name in formats]
                checks = [c for c in checks if c[2] is not None]
                everywhere = [name for name in formats
                              if all(t[0] for f, _, t in checks if f == name)
                              and any(f == name for f, _, _ in checks)]
                on = f" on {isa}" if engine_column else ""
                lines.append(f"- batch {batch}, {text}{on}: met in "
                             f"{sum(t[0] for _, _, t in checks)} of {len(checks)} cells; in every "
                             f"shape by {', '.join(everywhere) or 'no format'}")
    if res.errors:
        lines += ["", "## errors", ""] + [f"- {e}" for e in res.errors]
    return "\n".join(lines) + "\n"


def plot(path, shapes, batches, formats, modes, res, bandwidth, engine_column):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = plt.get_cmap("tab20")
    panels = [(isa, mode) for isa in res.isas for mode in modes]
    fig, axes = plt.subplots(len(panels), len(shapes),
                             figsize=(6.5 * len(shapes), 5 * len(panels)), squeeze=False,
                             sharey="col")
    for row, (isa, mode) in zip(axes, panels):
        for ax, (n, k) in zip(row, shapes):
            for peer, style in zip(PEERS, ("o", "s", "^")):
                ax.plot(batches,
                        [statistics.median(peer_times(res, n, k, b, peer)) * 1e3 for b in batches],
                        "k-" + style, label=f"peer {peer}", alpha=0.6, linewidth=2)
            for i, name in enumerate(formats):
                for (dname, _), line in zip(DTYPES, ("-", "--")):
                    pts = [(b, statistics.median(res.cells[key]) * 1e3) for b in batches
                           for key in [(isa, mode, n, k, b, name, dname)]
                           if key not in res.failed]
                    if pts:
                        ax.plot(*zip(*pts), line, marker=".", color=colours(i % 20),
                                label=f"{name} {dname}")
            if "q4_0" in formats:
                ax.axhline(read_bytes("q4_0", "float16", n, k) / bandwidth * 1e3,
                           color=colours(formats.index("q4_0") % 20), linestyle=":",
                           label="q4_0 weight at copy bandwidth")
            ax.set_title(f"{n} x {k}, {mode} mode" + (f", engine {isa}" if engine_column else ""))
            ax.set_xlabel("batch size")
            ax.set_ylabel("ms per call (median over rounds)")
            ax.set_yscale("log")
            ax.set_xticks(list(batches))
            ax.grid(True, which="both", alpha=0.3)
    axes[0][-1].legend(fontsize=6, ncol=2, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _names(text, known, what, parser):
    names = [t.strip() for t in text.split(",") if t.strip()]
    unknown = [t for t in names if t not in known]
    if unknown or not names:
        parser.error(f"unknown {what} {unknown}; choose from {', '.join(known)}")
    return names


def engines_to_run(text, parser):
    """(engines to run, engines named but not on this CPU) for the value of --isa."""
    available = cpu_isas()
    if text.strip() == "all":
        return available, []
    names = list(dict.fromkeys(t.strip() for t in text.split(",") if t.strip()))
    if not names:
        parser.error("--isa takes a comma-separated list of engines, or all")
    run = [isa for isa in names if isa in available]
    missing = [isa for isa in names if isa not in available]
    if not run:
        parser.error(f"none of the engines {', '.join(names)} runs on this CPU; it has "
                     f"{', '.join(available)}")
    for isa in missing:
        progress(f"== engine {isa}: not on this CPU (it has {', '.join(available)}), left out")
    return run, missing


def run_engine(isa, argv):
    """(figures as Results.to_json() gives them, None) of a run of this script with
    HOSTXPU_ISA=isa and the arguments `argv`, or (None, what went wrong)."""
    with tempfile.TemporaryDirectory(prefix="quarvel-bench-") as tmp:
        path = os.path.join(tmp, "results.json")
        progress(f"== engine {isa}: a run of its own with HOSTXPU_ISA={isa}")
        done = subprocess.run([sys.executable, os.path.abspath(__file__), *argv,
                               "--results-json", path],
                              env=dict(os.environ, HOSTXPU_ISA=isa), stdout=subprocess.DEVNULL)
        if done.returncode != 0 or not os.path.exists(path):
            return None, f"engine {isa}: its run failed (exit status {done.returncode})"
        with open(path) as f:
            data = json.load(f)
    if data["isas"] != [isa]:
        return None, (f"engine {isa}: HOSTXPU_ISA={isa} ran engine {', '.join(data['isas'])}; "
                      "its figures are left out")
    return data, None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="the shapes 4096 x 4096, 11008 x 4096 and 4096 x 11008")
    parser.add_argument("--formats", default=",".join(FORMATS),
                        help="comma-separated formats (default: %(default)s)")
    parser.add_argument("--modes", default=",".join(MODES),
                        help="comma-separated host-kernel modes (default: %(default)s)")
    parser.add_argument("--batches", default=",".join(map(str, BATCHES)),
                        help="comma-separated batch sizes (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=ROUNDS,
                        help="rounds; each times every cell and peer once (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=DEFAULT_TIMING["fast"].repeat,
                        help="timed runs per figure in fast mode and for peers (default: %(default)s)")
    parser.add_argument("--esimd-repeat", type=int, default=DEFAULT_TIMING["esimd"].repeat,
                        help="timed runs per figure in esimd mode (default: %(default)s)")
    parser.add_argument("--isa", metavar="LIST",
                        help="comma-separated host engines (for example avx2,avx512), or all: the "
                             "cells run on each of them that the CPU has, each engine in a "
                             "subprocess with HOSTXPU_ISA set (default: the engine chosen at "
                             "import)")
    parser.add_argument("--out", metavar="DIR",
                        help="also write DIR/results.md and DIR/results.png")
    # Between this script and its runs of one engine each (--isa).
    parser.add_argument("--list-isas", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--results-json", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.list_isas:
        print(json.dumps(host_isas()))
        return 0
    formats = _names(args.formats, list(FORMATS), "formats", parser)
    modes = _names(args.modes, MODES, "modes", parser)
    try:
        batches = sorted({int(b) for b in args.batches.split(",") if b.strip()})
    except ValueError:
        parser.error(f"batch sizes must be integers, got {args.batches!r}")
    if not batches or not all(0 < b <= 64 for b in batches):
        parser.error("batch sizes must be 1 to 64")
    if min(args.rounds, args.repeat, args.esimd_repeat) < 1:
        parser.error("--rounds, --repeat and --esimd-repeat must be at least 1")
    if args.isa is not None and args.results_json:
        parser.error("--isa runs other processes; it does not go with --results-json")
    shapes = QUICK_SHAPES if args.quick else SHAPES
    timings = {"fast": DEFAULT_TIMING["fast"]._replace(repeat=args.repeat),
               "esimd": DEFAULT_TIMING["esimd"]._replace(repeat=args.esimd_repeat)}
    if args.isa is not None:
        isas, missing = engines_to_run(args.isa, parser)

    # Peers: PyTorch's own thread count and one per core (quarvel's pool uses every core).
    thread_counts = sorted({torch.get_num_threads(), os.cpu_count()})
    hostxpu.memory_checks(False)
    started = time.perf_counter()
    info = {"load_before": os.getloadavg()[0], "threads": thread_counts, "rounds": args.rounds,
            "timings": timings, "date": f"{datetime.datetime.now():%Y-%m-%d %H:%M}",
            "engine_column": args.isa is not None}
    if not args.results_json:  # a run of one engine for --isa leaves the bandwidth to its caller
        progress("== copy bandwidth")
        info["bandwidth"], info["bandwidth_spread"] = copy_bandwidth()
        progress(f"copy bandwidth {info['bandwidth'] / 1e9:.1f} GB/s, spread "
                 f"{info['bandwidth_spread']:.0f} %")
    if args.isa is None:
        cases = prepare(shapes, batches, formats, np.random.default_rng(0))
        res = run(host_isa(), cases, batches, formats, modes, args.rounds, timings, thread_counts)
        del cases
        if args.results_json:
            with open(args.results_json, "w") as f:
                json.dump(res.to_json(), f)
            return 0
        forced = os.environ.get("HOSTXPU_ISA")
        info["engines"] = res.isas[0] + (f" (HOSTXPU_ISA={forced})" if forced else "")
        if not callable(getattr(hostxpu, "host_isa", None)):
            info["engines"] += ", taken for granted: this hostxpu does not name its engine"
    else:
        res = Results()
        argv = ["--formats", ",".join(formats), "--modes", ",".join(modes),
                "--batches", ",".join(map(str, batches)), "--rounds", str(args.rounds),
                "--repeat", str(args.repeat), "--esimd-repeat", str(args.esimd_repeat)]
        argv += ["--quick"] if args.quick else []
        for isa in isas:
            data, error = run_engine(isa, argv)
            if error:
                progress(f"== {error}")
                res.errors.append(error)
            else:
                res.merge(data)
        if not res.isas:
            sys.exit("bench: no engine's run gave figures:\n" + "\n".join(res.errors))
        info["engines"] = (f"{', '.join(res.isas)}, each in a run of its own (a subprocess with "
                           "HOSTXPU_ISA set) with its own peer figures; each cell is compared "
                           "with the peers of its own run")
        if missing:
            info["engines"] += f"; not on this CPU: {', '.join(missing)}"
    info["load_after"] = os.getloadavg()[0]
    info["seconds"] = time.perf_counter() - started

    text = markdown(shapes, batches, formats, modes, res, info)
    print(text)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "results.md"), "w") as f:
            f.write(text)
        plot(os.path.join(args.out, "results.png"), shapes, batches, formats, modes, res,
             info["bandwidth"], info["engine_column"])
        progress(f"== results in {args.out}")
    progress(f"== done in {info['seconds']:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
