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

The formats are the records of the test suite's registry (tests/reference/formats.py): each
weight is written by its format's reference writer from normally distributed values.

The run is made of rounds. Each round times every cell and every peer once (the median of its
timed runs after warm-up runs), so a round is one snapshot of the machine. The table gives the
median over rounds, the spread over rounds ((max - min) / median), and the time of the fastest
peer (named in the cell) over quarvel's, taken per round and then the median (above 1: quarvel is
faster). The fast mode's float16 cells carry a check against the targets, and a summary gives
quarvel against each peer over all formats and shapes.

Once the weights are ready, the run prints an estimate of its duration, from a few calls per peer
and mode at each shape and end batch size; each progress line gives the time left at the pace of
the run so far. --quick times one shape in one round: 15 s to a minute on 15 processors, by
load.

The host engine (the instruction set of the host implementations) is chosen once, when hostxpu
is imported; HOSTXPU_ISA forces one. With --isa the cells run on each named engine that the CPU
runs, each engine in a subprocess of this script with HOSTXPU_ISA set, peers included, and the
results come together in one table with the engine as a column.

Prints the Markdown table to stdout and progress to stderr; with --out DIR it also writes
DIR/results.md and DIR/results.png (time against batch size, one panel per format and shape,
a line per mode and engine).

    bash run.sh bench [--quick] [--modes fast] [--formats q4_0,fp8_e4m3] [--rounds 3] [--isa all]
                      [--out DIR]
"""

import argparse
import collections
import datetime
import json
import math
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
from reference import formats as registry  # noqa: E402

SHAPES = ((4096, 4096), (11008, 4096), (4096, 11008))
BATCHES = (1, 8, 32)
DTYPES = (("float16", torch.float16), ("float32", torch.float32))
MODES = ("fast", "esimd")
ROUNDS = 3
# --quick: one shape and one round, every format, mode and batch size above; 15 s to a minute
# on 15 processors, by load.
QUICK_SHAPES = ((4096, 4096),)
QUICK_ROUNDS = 1
SETTLE = 0.1       # seconds of pause before a peer and before quarvel's first cell after peers
COPY_BYTES = 1 << 30
COPY_RUNS = 5      # timed copies after one warm-up copy
# The engine of a hostxpu that does not name its engine: the baseline.
BASELINE_ISA = "avx2"
# The host engines of the build, as HOSTXPU_ISA names them; hostxpu.host_isas() lists only
# those the CPU runs.
ENGINES = ("avx2", "avx512")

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
# Weight formats, all from the registry of tests/reference: a format's record gives its qtype,
# its writer (quantize), the parts of its layout (planes) and the writer of those parts (pack),
# its kernel family and its block size, so a format added to the registry is benchmarked too.
# ---------------------------------------------------------------------------------------------
# The registry's records by name, in qtype order.
FORMATS = {f.name: f for f in sorted(registry.FORMATS, key=lambda f: f.qtype)}
# Formats whose weight is a tensor of the activations' dtype rather than bytes.
PLAIN = {f.name for f in registry.FORMATS if f.family == "fp16"}
# Rows quantized per weight; the other rows repeat them (see make_weight).
SLAB_ROWS = 64


def make_weight(f, rng, n, k):
    """The uint8 buffer of an [n, k] weight of format `f`, written by the format's own writer
    from normally distributed values (standard deviation 0.02, as in a trained layer).

    Some reference writers take seconds a million weights, so only a slab of rows is quantized;
    its layout parts (planes) are repeated down the rows and packed into the whole layout. Where
    the first axis of a part is not the slab's rows, the whole weight is quantized instead."""
    rows = math.gcd(n, SLAB_ROWS)
    slab = rng.standard_normal((rows, k), dtype=np.float32) * 0.02
    parts = f.planes(f.quantize(slab), rows, k)
    if all(p.shape[0] == rows for p in parts):
        return f.pack(*(np.tile(p, (n // rows,) + (1,) * (p.ndim - 1)) for p in parts))
    progress(f"   {f.name}: quantizing every row of {n} x {k}")
    return f.quantize(np.tile(slab, (n // rows, 1)))


def weight_tensors(name, buf, n, k):
    """The weight of `buf` as batch_forward takes it, on the xpu device, by activation dtype: the
    bytes (one tensor for every dtype), or for a plain format its halves (feature tiles or rows,
    as the format's writer laid them out) converted to each activation dtype."""
    if name in PLAIN:
        halves = torch.from_numpy(buf.view(np.float16).reshape(n, k))
        return {dname: halves.to(dtype).to("xpu") for dname, dtype in DTYPES}
    w = torch.from_numpy(buf).to("xpu")
    return {dname: w for dname, _ in DTYPES}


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
# The run's duration: an estimate at its start, the time left as it goes
# ---------------------------------------------------------------------------------------------
def figure_seconds(t, timing):
    """Seconds median_seconds takes for a call of `t` seconds: its warm-up runs (stopping after
    the one that passes the budget) and its timed runs (see Timing)."""
    warmup = min(timing.warmup, math.floor(timing.budget / t) + 1)
    timed = min(timing.repeat, max(timing.min_runs, math.ceil(timing.budget / t)))
    return (warmup + timed) * t


def once_seconds(call, runs=3):
    """The median time of one call over `runs` calls after a first one."""
    call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def probe(cases, batches, formats, modes):
    """A call's time, in seconds, of every peer (PyTorch's thread count) and of each mode (the
    first format that the build takes, float16 activations) at the smallest and the largest
    batch size of every shape: {(what, n, k, batch): seconds}, what a peer or a mode. The peers
    go first and quarvel after a pause, as in a round, so that PyTorch's idle threads do not
    spin on the cores quarvel's calls need."""
    times = {}
    ends = sorted({batches[0], batches[-1]})
    for (n, k), (calls, _, inputs) in cases.items():
        for batch in ends:
            for peer in PEERS:
                times[(peer, n, k, batch)] = once_seconds(lambda: calls[peer](inputs[batch][0]))
    time.sleep(SETTLE)
    for mode in modes:
        hostxpu.set_host_kernels(mode)
        for (n, k), (_, weights, inputs) in cases.items():
            for batch in ends:
                for name in formats:
                    call = quarvel_call(inputs[batch][1]["float16"],
                                        weights[(name, "float16")], FORMATS[name].qtype)
                    try:
                        times[(mode, n, k, batch)] = once_seconds(call)
                        break
                    except RuntimeError:
                        continue
    hostxpu.set_host_kernels("fast")
    return times


def call_seconds(probes, what, n, k, batch, batches):
    """A call's time at `batch` from the probes: linear in the batch size between the smallest
    and the largest one (a refused call: none)."""
    lo, hi = batches[0], batches[-1]
    if (what, n, k, lo) not in probes or (what, n, k, hi) not in probes:
        return 0.0
    t_lo, t_hi = probes[(what, n, k, lo)], probes[(what, n, k, hi)]
    return t_lo if hi == lo else t_lo + (t_hi - t_lo) * (batch - lo) / (hi - lo)


def predict(shapes, batches, formats, modes, timings, thread_counts, probes):
    """Seconds each step of a round takes, by the step's key in run(): (n, k, batch, peer) or
    (mode, n, k, batch, format, dtype), and (n, k, batch) for the pause before the cells."""
    steps = {}
    for n, k in shapes:
        for batch in batches:
            for peer in PEERS:
                t = call_seconds(probes, peer, n, k, batch, batches)
                steps[(n, k, batch, peer)] = len(thread_counts) * (
                    SETTLE + (figure_seconds(t, timings["fast"]) if t > 0 else 0.0))
            steps[(n, k, batch)] = SETTLE
            for mode in modes:
                t = call_seconds(probes, mode, n, k, batch, batches)
                for name in formats:
                    for dname, _ in DTYPES:
                        steps[(mode, n, k, batch, name, dname)] = (
                            figure_seconds(t, timings[mode]) if t > 0 else 0.0)
    return steps


def duration(seconds):
    """A duration as a reader takes it in: seconds up to two minutes, minutes beyond."""
    return f"{seconds:.0f} s" if seconds < 120 else f"{seconds / 60:.1f} min"


class Pace:
    """The time left of a run: the predicted seconds of the steps still to come, scaled by how
    long the steps done so far took against their prediction."""

    def __init__(self, predicted_total):
        self.start = time.perf_counter()
        self.total = predicted_total
        self.done = 0.0

    def step(self, predicted):
        self.done += predicted

    def left(self):
        elapsed = time.perf_counter() - self.start
        scale = elapsed / self.done if self.done > 0 else 1.0
        return scale * max(self.total - self.done, 0.0)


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
            tensors = weight_tensors(name, make_weight(FORMATS[name], rng, n, k), n, k)
            weights.update(((name, dname), w) for dname, w in tensors.items())
        inputs = {}
        for batch in batches:
            x = torch.from_numpy(rng.standard_normal((batch, k), dtype=np.float32))
            inputs[batch] = (x, {dname: x.to(dtype).to("xpu") for dname, dtype in DTYPES})
        cases[(n, k)] = (peer_calls(n, k, rng), weights, inputs)
    return cases


def run(isa, cases, batches, formats, modes, rounds, timings, thread_counts, steps):
    """The figures of every round on the host engine in use, which is `isa`; `steps`: the
    predicted seconds of each step of a round (see predict), for the time left."""
    res = Results()
    res.isas.append(isa)
    per_round = len(cases) * len(batches) * (len(PEERS) + len(modes) * len(formats) * len(DTYPES))
    total = rounds * per_round
    done = 0
    pace = Pace(rounds * sum(steps.values()))

    def report(text):
        progress(f"[{done}/{total}] {text}; {duration(pace.left())} left")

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
                    pace.step(steps[(n, k, batch, peer)])
                    report(f"{where} peer {peer}: {seconds * 1e3:.3f} ms ({threads} threads)")
                time.sleep(SETTLE)
                pace.step(steps[(n, k, batch)])
                for mode in modes:
                    hostxpu.set_host_kernels(mode)
                    for name in formats:
                        for dname, _ in DTYPES:
                            done += 1
                            pace.step(steps[(mode, n, k, batch, name, dname)])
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
                                refused = "nsupported" in str(e)
                                res.failed[key] = "unsupported" if refused else "error"
                                if res.failed[key] == "error":
                                    res.errors.append(f"{isa} {mode} {n} x {k} batch {batch} "
                                                      f"{name} {dname}: {e}")
                                report(f"{where} {mode} {name} {dname}: {res.failed[key]}: {e}")
                                continue
                            res.cells[key].append(seconds)
                            report(f"{where} {mode} {name} {dname}: {seconds * 1e3:.3f} ms")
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


def spread_text(times):
    """The spread of a table cell; "-" for a single round, which has none."""
    return "-" if len(times) < 2 else f"{spread(times):.0f} %"


def fastest_peer(res, isa, n, k, batch, peers):
    """The one of `peers` with the shortest median time over the rounds of the run of `isa` (the
    first of them on a tie)."""
    def median(peer):
        return statistics.median(s for s, _ in res.peers[(isa, n, k, batch, peer)])
    return min(peers, key=median)


def ratio(res, key, peers, factor=1.0):
    """(peer, ratio) of a cell: the fastest of `peers` in the run of the cell's engine (see
    fastest_peer), and the median over rounds of factor x that peer's time / quarvel's, each
    round on its own."""
    isa, _, n, k, batch, _, _ = key
    peer = fastest_peer(res, isa, n, k, batch, peers)
    return peer, statistics.median(round_ratios(res, key, peer, factor))


def round_ratios(res, key, peer, factor=1.0):
    """factor x the time of `peer` over the cell's, round by round, with the peer's figures of
    the run of the cell's engine."""
    isa, _, n, k, batch, _, _ = key
    times = res.peers[(isa, n, k, batch, peer)]
    return [factor * times[r][0] / s for r, s in enumerate(res.cells[key])]


def target(res, key):
    """(met, ratio, peer) of a fast float16 cell against its batch size's target, or None."""
    _, mode, _, _, batch, _, dname = key
    if mode != "fast" or dname != "float16" or batch not in TARGETS or key in res.failed:
        return None
    peers, factor, _ = TARGETS[batch]
    peer, r = ratio(res, key, peers, factor)
    return r >= 1.0, r, peer


def target_text(batch, met, r, peer):
    """A target cell: "met (1.86 vs fp32)", with the factor where the target allows one."""
    factor = TARGETS[batch][1]
    against = peer if factor == 1.0 else f"{factor:g}x {peer}"
    return f"{'met' if met else 'missed'} ({r:.2f} vs {against})"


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
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = os.cpu_count()
    return model, os.cpu_count(), usable


def markdown(shapes, batches, formats, modes, res, info):
    model, cores, usable = machine()
    runs = "; ".join(f"{mode}: up to {t.repeat} runs after {t.warmup} warm-up, "
                     f"{t.budget:g} s budget a figure" for mode, t in info["timings"].items()
                     if mode in modes)
    lines = [
        "# quarvel batch_forward against PyTorch CPU peers",
        "",
        f"- machine: {model}, {cores} processors, {usable} of them for this process (nproc); "
        f"load average {info['load_before']:.1f} before the run, {info['load_after']:.1f} after it",
        f"- PyTorch {torch.__version__}; each peer timed with "
        f"{' and '.join(map(str, info['threads']))} threads, the faster kept",
        f"- host engine{'s' if len(res.isas) > 1 else ''}: {info['engines']}",
        f"- copy bandwidth (a 1 GiB tensor copied into another, median of {COPY_RUNS} copies): "
        f"{info['bandwidth'] / 1e9:.1f} GB/s, spread {info['bandwidth_spread']:.0f} %; "
        "weight read: the time to read the weight's bytes once at that pace",
        f"- {info['date']}, {info['rounds']} round{'s' if info['rounds'] > 1 else ''}, "
        f"{info['seconds']:.0f} s in all; each round "
        f"times every cell and peer once, the median of its runs ({runs}); quarvel memory checks "
        "off",
        "- ms: median over rounds of the time of one call until its result is ready; spread: "
        "(max - min) / median over rounds (- for a single round)",
        "- vs fastest peer: the time of the peer named in the cell, the fastest of "
        f"{', '.join(PEERS)} at that shape and batch size (by median over rounds), over "
        "quarvel's, per round, then the median over rounds (above 1: quarvel is faster)",
        "- target (fast mode, float16): " +
        "; ".join(f"batch {b} {text}" for b, (_, _, text) in TARGETS.items()) +
        "; the cell gives the time of the peer it names (the faster of the two at batch 1), "
        "times the factor the target allows, over quarvel's, per round, then the median "
        "(met at 1 or above)",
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
        head += f" {mode} ms | {mode} spread | {mode} vs fastest peer |"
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
                            peer, r = ratio(res, key, PEERS)
                            row += (f" {statistics.median(times) * 1e3:.3f} |"
                                    f" {spread_text(times)} | {r:.2f} {peer} |")
                        if "fast" in modes:
                            t = target(res, (isa, "fast", n, k, batch, name, dname))
                            if t is not None:
                                row += " " + target_text(batch, *t)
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
                row += f" {medians[peer] * 1e3:.3f} | {spread_text(times)} |"
            best = min(medians, key=medians.get)
            threads = statistics.mode(t for isa in res.isas
                                      for _, t in res.peers[(isa, n, k, batch, best)])
            lines.append(row + f" {best} ({threads} threads) |")
    lines += summary(shapes, batches, formats, modes, res, engine_column)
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


def summary(shapes, batches, formats, modes, res, engine_column):
    """Lines of the table of quarvel against each peer with float16 activations, a row per mode,
    engine and batch size: per peer, the median of the cells' ratios (see ratio) over formats
    and shapes and their range; and the median over those cells of the spread over rounds of a
    cell's ratio."""
    lines = ["", "## quarvel over each peer (float16 activations)", "",
             "Per peer: the peer's time over quarvel's (above 1: quarvel is faster), the median "
             "over every format and shape of the cells' medians over rounds, with the smallest and "
             "the largest of them; spread: the median over those cells of (max - min) / median "
             "of a cell's ratio over rounds.", ""]
    head = "| mode |" + (" engine |" if engine_column else "") + " batch |"
    rule = "|---|" + ("---|" if engine_column else "") + "---:|"
    head += "".join(f" vs {peer} |" for peer in PEERS) + " spread |"
    rule += "---:|" * (len(PEERS) + 1)
    lines += [head, rule]
    for mode in modes:
        for isa in res.isas:
            for batch in batches:
                keys = [(isa, mode, n, k, batch, name, "float16") for n, k in shapes
                        for name in formats]
                keys = [key for key in keys if key not in res.failed and res.cells[key]]
                if not keys:
                    continue
                row = f"| {mode} |" + (f" {isa} |" if engine_column else "") + f" {batch} |"
                spreads = []
                for peer in PEERS:
                    per_cell = [round_ratios(res, key, peer) for key in keys]
                    medians = [statistics.median(r) for r in per_cell]
                    spreads += [spread(r) for r in per_cell]
                    row += (f" {statistics.median(medians):.2f} ({min(medians):.2f} to "
                            f"{max(medians):.2f}) |")
                one_round = all(len(res.cells[key]) < 2 for key in keys)
                lines.append(row + (" - |" if one_round else
                                    f" {statistics.median(spreads):.0f} % |"))
    return lines


# The plot: colours of quarvel's series (an engine and mode each), one hue apart, and the peers'
# styles; float16 activations draw solid lines with filled markers, float32 dashed lines with
# open ones.
SERIES_COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:cyan", "tab:pink")
PEER_STYLES = {"fp32": ("black", "o"), "bf16": ("tab:brown", "s"), "int8": ("tab:purple", "^")}
DTYPE_STYLES = {"float16": ("-", True), "float32": ("--", False)}
FAMILY_TITLES = {"batch": "batch kernels", "vector": "vector kernels", "fp16": "fp16 kernels"}


def plot(path, shapes, batches, formats, modes, res, bandwidth, engine_column):
    """Time against batch size, a panel per format and shape: the peers, quarvel's calls in each
    mode (and engine) with float16 and float32 activations, and the time to read the weight
    once at copy bandwidth."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter

    series = [(isa, mode) for isa in res.isas for mode in modes]
    colour = {s: SERIES_COLOURS[i % len(SERIES_COLOURS)] for i, s in enumerate(series)}

    def series_name(isa, mode):
        return f"quarvel {mode}" + (f" {isa}" if engine_column else "")

    # Every figure of a shape, for one y range a shape: panels of a shape compare at a glance.
    values = collections.defaultdict(list)
    for n, k in shapes:
        for b in batches:
            values[(n, k)] += [statistics.median(peer_times(res, n, k, b, p)) * 1e3 for p in PEERS]
            for name in formats:
                for dname, _ in DTYPES:
                    values[(n, k)].append(read_bytes(name, dname, n, k) / bandwidth * 1e3)
                    values[(n, k)] += [statistics.median(res.cells[key]) * 1e3
                                       for isa, mode in series
                                       for key in [(isa, mode, n, k, b, name, dname)]
                                       if key not in res.failed and res.cells[key]]

    panels = [(name, shape) for name in formats for shape in shapes]
    columns = len(shapes) * math.ceil(3 / len(shapes))
    rows = math.ceil(len(panels) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.8 * columns, 3.4 * rows + 1.4),
                             squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax, (name, (n, k)) in zip(axes.flat, panels):
        for peer in PEERS:
            c, marker = PEER_STYLES[peer]
            ax.plot(batches,
                    [statistics.median(peer_times(res, n, k, b, peer)) * 1e3 for b in batches],
                    color=c, marker=marker, markersize=5, linewidth=1.3, alpha=0.9)
        drawn = False
        for isa, mode in series:
            for dname, _ in DTYPES:
                line, filled = DTYPE_STYLES[dname]
                pts = [(b, statistics.median(res.cells[key]) * 1e3) for b in batches
                       for key in [(isa, mode, n, k, b, name, dname)]
                       if key not in res.failed and res.cells[key]]
                if pts:
                    drawn = True
                    ax.plot(*zip(*pts), line, color=colour[(isa, mode)], marker="o",
                            markersize=6, linewidth=2.2,
                            markerfacecolor=colour[(isa, mode)] if filled else "white")
        reads = {dname: read_bytes(name, dname, n, k) / bandwidth * 1e3 for dname, _ in DTYPES}
        for dname, ms in reads.items():
            ax.axhline(ms, color="0.45", linestyle=":", linewidth=1.8)
            if len(set(reads.values())) > 1:  # a plain weight: one read time per dtype
                ax.annotate(dname, (1.0, ms), xycoords=("axes fraction", "data"),
                            xytext=(-3, 3), textcoords="offset points", ha="right",
                            fontsize=9, color="0.35")
        if not drawn:
            ax.text(0.5, 0.5, "every call refused", transform=ax.transAxes, ha="center",
                    fontsize=11, color="0.35")
        family = FAMILY_TITLES.get(FORMATS[name].family, f"{FORMATS[name].family} kernels")
        ax.set_title(f"{name} ({family}), {n} x {k}", fontsize=12)
        ax.set_xscale("log", base=2)
        ax.xaxis.set_major_locator(FixedLocator(list(batches)))
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        low, high = min(values[(n, k)]), max(values[(n, k)])
        ax.set_ylim(low / 1.3, high * 1.3)
        ax.tick_params(labelsize=10)
        ax.grid(True, which="major", alpha=0.35)
        ax.grid(True, which="minor", axis="y", alpha=0.12)
    for ax in axes[:, 0]:
        ax.set_ylabel("ms per call", fontsize=11)
    for ax in axes.flat[max(0, len(panels) - columns):len(panels)]:
        ax.set_xlabel("batch size (rows)", fontsize=11)

    handles = []
    for isa, mode in series:
        for dname, _ in DTYPES:
            line, filled = DTYPE_STYLES[dname]
            c = colour[(isa, mode)]
            handles.append(Line2D([], [], color=c, linestyle=line, linewidth=2.2, marker="o",
                                  markersize=7, markerfacecolor=c if filled else "white",
                                  label=f"{series_name(isa, mode)}, {dname}"))
    for peer in PEERS:
        c, marker = PEER_STYLES[peer]
        handles.append(Line2D([], [], color=c, marker=marker, linewidth=1.2, markersize=6,
                              label=f"PyTorch {peer}"))
    handles.append(Line2D([], [], color="0.45", linestyle=":", linewidth=1.8,
                          label="weight read once at copy bandwidth"))
    # The legend fills column by column: a series a column (its float16 and float32 lines) up
    # to two series, two series a column beyond; then the peers and the read time.
    legend_rows = 2 if len(series) <= 2 else 4
    legend_columns = math.ceil(len(handles) / legend_rows)
    height = fig.get_figheight()
    fig.suptitle("quarvel.batch_forward against PyTorch's CPU layers: ms per call, median over "
                 "rounds (lower is faster)\nfloat16, float32: quarvel's activations; the PyTorch "
                 "layers take float32 activations", fontsize=13, y=1 - 0.1 / height, va="top")
    fig.legend(handles=handles, loc="upper center", ncol=legend_columns, fontsize=12,
               frameon=False, handlelength=3.5, bbox_to_anchor=(0.5, 1 - 0.6 / height))
    fig.tight_layout(rect=(0, 0, 1, 1 - (0.55 + 0.22 * legend_rows) / height))
    fig.savefig(path, dpi=100)
    plt.close(fig)


def _names(text, known, what, parser):
    names = [t.strip() for t in text.split(",") if t.strip()]
    unknown = [t for t in names if t not in known]
    if unknown or not names:
        parser.error(f"unknown {what} {unknown}; choose from {', '.join(known)}")
    return names


def parse_engines(text, available, engines=ENGINES):
    """(engines to run, engines named but not on this CPU) for the value of --isa: "all" or a
    comma-separated list of host engines. `available`: the engines this CPU runs; `engines`:
    the engines of the build (those the CPU runs count as well). ValueError names what is wrong:
    a name that is no engine, or a list of engines none of which this CPU runs."""
    known = list(dict.fromkeys([*engines, *available]))
    if text.strip() == "all":
        return list(available), []
    names = list(dict.fromkeys(t.strip() for t in text.split(",") if t.strip()))
    if not names:
        raise ValueError("--isa takes a comma-separated list of host engines, or all")
    unknown = [isa for isa in names if isa not in known]
    if unknown:
        what = "is no host engine" if len(unknown) == 1 else "are no host engines"
        raise ValueError(f"{', '.join(map(repr, unknown))} {what}; the engines are "
                         f"{', '.join(known)} (this CPU runs {', '.join(available)})")
    run = [isa for isa in names if isa in available]
    missing = [isa for isa in names if isa not in available]
    if not run:
        raise ValueError(f"this CPU runs none of the engines {', '.join(names)}; it runs "
                         f"{', '.join(available)}")
    return run, missing


def engines_to_run(text, parser):
    """parse_engines for this CPU, as parser errors; reports the engines left out."""
    available = cpu_isas()
    try:
        run, missing = parse_engines(text, available)
    except ValueError as e:
        parser.error(f"--isa: {e}")
    for isa in missing:
        progress(f"== engine {isa}: not on this CPU (it runs {', '.join(available)}), left out")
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
                        help=f"one shape ({' and '.join(f'{n} x {k}' for n, k in QUICK_SHAPES)}) "
                             f"and {QUICK_ROUNDS} round unless --rounds says otherwise")
    parser.add_argument("--formats", default=",".join(FORMATS),
                        help="comma-separated formats (default: %(default)s)")
    parser.add_argument("--modes", default=",".join(MODES),
                        help="comma-separated host-kernel modes (default: %(default)s)")
    parser.add_argument("--batches", default=",".join(map(str, BATCHES)),
                        help="comma-separated batch sizes (default: %(default)s)")
    parser.add_argument("--rounds", type=int,
                        help=f"rounds; each times every cell and peer once (default: {ROUNDS}, "
                             f"with --quick {QUICK_ROUNDS})")
    parser.add_argument("--repeat", type=int, default=DEFAULT_TIMING["fast"].repeat,
                        help="timed runs per figure in fast mode and for peers "
                             "(default: %(default)s)")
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
    if args.rounds is None:
        args.rounds = QUICK_ROUNDS if args.quick else ROUNDS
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
        steps = predict(shapes, batches, formats, modes, timings, thread_counts,
                        probe(cases, batches, formats, modes))
        per_round = sum(steps.values())
        so_far = time.perf_counter() - started
        progress(f"== estimate: about {duration(so_far + args.rounds * per_round)} in all, "
                 f"{duration(so_far)} of it spent; {args.rounds} round"
                 f"{'s' if args.rounds > 1 else ''} of about {duration(per_round)} (from a few "
                 "calls per peer and mode at each shape and end batch size, at the current "
                 "load); each progress line gives the time left at the pace of the run")
        res = run(host_isa(), cases, batches, formats, modes, args.rounds, timings, thread_counts,
                  steps)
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
        progress(f"== {len(isas)} engine{'s' if len(isas) > 1 else ''}, a run of "
                 f"{'its' if len(isas) == 1 else 'their'} own each: each run gives its estimate "
                 "once its weights are ready")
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
