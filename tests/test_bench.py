"""The benchmark's own logic, without timing anything for real: the engines --isa takes, the
booking of refused and failed calls, the peers its tables name, the weights and read bytes it
takes from the format registry, its figure of a call, quarvel's and a peer's alike, the peers'
thread counts and its model of a figure's time."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import formats as registry

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench import engines, peers, report, results, rounds, timing, weights  # noqa: E402

# Engine records as hostxpu.host_engines() gives them.
AVX2 = {"name": "avx2", "cpu": [], "os": [], "runs": True}
WIDE = {"name": "avx512", "cpu": ["AVX512F", "AVX512BW"], "os": ["ZMM state"], "runs": True}
BOTH = [AVX2, WIDE]
BASELINE_ONLY = [AVX2, dict(WIDE, runs=False)]


@pytest.mark.parametrize("text, engine_list, expected", [
    ("all", BOTH, (["avx2", "avx512"], [])),
    ("all", BASELINE_ONLY, (["avx2"], [])),
    ("avx2,avx512", BOTH, (["avx2", "avx512"], [])),
    (" avx512 , avx2,avx512,", BOTH, (["avx512", "avx2"], [])),
    ("avx2,avx512", BASELINE_ONLY, (["avx2"], ["avx512"])),
])
def test_isa_lists_taken(text, engine_list, expected):
    run, missing = engines.parse_engines(text, engine_list)
    assert (run, [e["name"] for e in missing]) == expected


@pytest.mark.parametrize("text, engine_list, says, never", [
    # A name that is no engine is called so, not an engine the machine lacks.
    ("avx2,foo", BOTH, "'foo' is no host engine; the engines are avx2, avx512", "runs none"),
    ("foo,avx512fp16", BOTH, "'foo', 'avx512fp16' are no host engines", "runs none"),
    ("avx512", BASELINE_ONLY, "this machine runs none of the engines avx512; it runs avx2",
     "no host"),
    (" , ", BOTH, "comma-separated list", "no host"),
])
def test_isa_lists_refused(text, engine_list, says, never):
    with pytest.raises(ValueError) as refused:
        engines.parse_engines(text, engine_list)
    assert says in str(refused.value)
    assert never not in str(refused.value)


def test_an_engine_left_out_says_what_it_needs():
    assert engines.needs(WIDE) == "AVX512F, AVX512BW of the CPU; ZMM state of the OS"
    assert engines.needs(dict(WIDE, os=[])) == "AVX512F, AVX512BW of the CPU"


def _results(peers, cells):
    """Results of one engine and shape: peers {(batch, peer): [seconds a round]}, cells
    {(batch, format): [seconds a round]} (float16 activations; float32 refused)."""
    res = results.Results()
    res.isas.append("avx2")
    for (batch, peer), times in peers.items():
        res.peers[("avx2", 64, 256, batch, peer)] = [(t, 4) for t in times]
    for (batch, name), times in cells.items():
        res.cells[("avx2", "fast", 64, 256, batch, name, "float16")] = list(times)
        res.failed[("avx2", "fast", 64, 256, batch, name, "float32")] = "unsupported"
    return res


def _info():
    return {"load_before": 0.0, "load_after": 0.0, "threads": [4], "rounds": 2,
            "run_times": {"fast": 0.05, "esimd": 0.1, "peers": 0.05}, "date": "today",
            "engine_column": False, "bandwidth": 1e10, "bandwidth_spread": 0.0, "copies": 5,
            "engines": "avx2", "seconds": 1.0}


def _row(lines, *start):
    """The cells of the table row whose first cells are `start`."""
    rows = [[c.strip() for c in line.strip().strip("|").split("|")] for line in lines
            if line.startswith("|")]
    return next(r for r in rows if tuple(r[:len(start)]) == start)


def test_each_ratio_names_the_peer_it_is_taken_against():
    # bf16 is the fastest peer at batch 1 by median over rounds, int8 the faster of the two the
    # target names; at batch 32 the target allows 1.5 times fp32's time. The fastest peer of
    # each round is another one in round 2, so a ratio against it would give 2.0, not 2.8.
    res = _results({(1, "fp32"): [4.0, 4.0], (1, "bf16"): [1.0, 1.8], (1, "int8"): [2.0, 1.0],
                    (32, "fp32"): [3.0, 3.0], (32, "bf16"): [9.0, 9.0], (32, "int8"): [6.0, 6.0]},
                   {(1, "q4_0"): [0.5, 0.5], (32, "q4_0"): [2.0, 2.0]})
    key1 = ("avx2", "fast", 64, 256, 1, "q4_0", "float16")
    key32 = ("avx2", "fast", 64, 256, 32, "q4_0", "float16")
    peer, r = results.ratio(res, key1, ("fp32", "bf16", "int8"))
    assert (peer, r) == ("bf16", pytest.approx(2.8))
    assert results.target(res, key1) == (True, pytest.approx(3.0), "int8")
    assert results.ratio(res, key32, ("fp32", "bf16", "int8")) == ("fp32", pytest.approx(1.5))
    assert results.target(res, key32) == (True, pytest.approx(2.25), "fp32")
    assert report.target_text(1, *results.target(res, key1)) == "met (3.00 vs int8)"
    assert report.target_text(32, False, 0.9, "fp32") == "missed (0.90 vs 1.5x fp32)"

    lines = report.markdown([(64, 256)], [1, 32], ["q4_0"], ["fast"], res, _info()).splitlines()
    assert _row(lines, "64 x 256", "1", "q4_0", "float16")[-2:] == ["2.80 bf16",
                                                                    "met (3.00 vs int8)"]
    assert _row(lines, "64 x 256", "32", "q4_0", "float16")[-2:] == ["1.50 fp32",
                                                                     "met (2.25 vs 1.5x fp32)"]
    assert _row(lines, "64 x 256", "1", "q4_0", "float32")[-4:] == ["unsupported", "", "", ""]
    # The tables keep Markdown's alignment row: text left-aligned, numbers right-aligned.
    head = next(i for i, line in enumerate(lines) if line.startswith("| N x K"))
    rule = lines[head + 1].strip("|").split("|")
    assert rule[0].startswith(":-") and rule[1].endswith("-:"), lines[head + 1]


def _refusals():
    """The module's refusals, each raised by a call it has no kernel for: (what, the error)."""
    def error_of(x, w, qtype):
        with pytest.raises(RuntimeError) as e:
            quarvel.batch_forward(x.to("xpu"), w.to("xpu"), qtype)
        return e.value

    q4_0, fp4 = registry.BY_NAME["q4_0"], registry.BY_NAME["fp4"]
    w4_0 = torch.from_numpy(q4_0.quantize(np.zeros((64, 512), np.float32)))
    wfp4 = torch.from_numpy(fp4.quantize(np.zeros((64, 512), np.float32)))
    return [
        ("unknown qtype", error_of(torch.zeros(1, 512), torch.zeros(64, dtype=torch.uint8), 99)),
        ("float64 activations", error_of(torch.zeros(1, 512, dtype=torch.float64), w4_0, 2)),
        ("bfloat16 on the tiled path", error_of(torch.zeros(32, 512, dtype=torch.bfloat16), w4_0,
                                                2)),
        ("batch 0 of a vector format", error_of(torch.zeros(0, 512), wfp4, fp4.qtype)),
        ("fp16 width", error_of(torch.zeros(1, 512, dtype=torch.float16),
                                torch.zeros(64, 512, dtype=torch.float16),
                                registry.BY_NAME["fp16"].qtype)),
    ]


def _errors():
    """Failures that are no refusal, some of them in a refusal's words."""
    def bad_weight():
        with pytest.raises(RuntimeError) as e:
            quarvel.batch_forward(torch.zeros(1, 512).to("xpu"),
                                  torch.zeros(8, 8, dtype=torch.uint8).to("xpu"), 2)
        return e.value

    return [
        ("a caller's error of the module", bad_weight()),
        ("the word alone", RuntimeError("kernel q4_0: unsupported access at 0x10")),
        ("a refusal's words further in", RuntimeError(
            "host engine failed: Unsupported condition for batch forward, qtype: 2")),
        ("another exception type", ValueError("unsupported dtype, only fp32 and fp16 are "
                                              "supported")),
    ]


def test_only_the_modules_refusals_are_booked_unsupported():
    key = ("avx2", "fast", 64, 256, 1, "q4_0", "float16")
    for what, error in _refusals():
        res = results.Results()
        assert rounds.book_failure(res, key, error) == "unsupported", (what, str(error))
        assert res.errors == [], what
    for what, error in _errors():
        res = results.Results()
        assert rounds.book_failure(res, key, error) == "error", what
        assert len(res.errors) == 1 and str(error) in res.errors[0], what


def test_an_error_reaches_the_errors_section_of_the_report():
    res = _results({(1, "fp32"): [4.0], (1, "bf16"): [1.0], (1, "int8"): [2.0]},
                   {(1, "q4_0"): [0.5]})
    key = ("avx2", "fast", 64, 256, 1, "fp4", "float16")
    rounds.book_failure(res, key, RuntimeError("kernel fp4: unsupported access at 0x10"))
    rounds.book_failure(res, key[:-1] + ("float32",), RuntimeError(
        "unsupported dtype, only fp32 and fp16 are supported"))
    text = report.markdown([(64, 256)], [1], ["q4_0", "fp4"], ["fast"], res, _info())
    assert _row(text.splitlines(), "64 x 256", "1", "fp4", "float16")[5] == "error"
    assert _row(text.splitlines(), "64 x 256", "1", "fp4", "float32")[5] == "unsupported"
    assert text.split("## errors\n", 1)[1].strip().splitlines() == [
        "- avx2 fast 64 x 256 batch 1 fp4 float16: RuntimeError: kernel fp4: unsupported access "
        "at 0x10"]


@pytest.mark.parametrize("f", registry.FORMATS, ids=lambda f: f.name)
@pytest.mark.parametrize("k", [512, 4096])
def test_weights_are_the_writers_slab_repeated(f, k):
    n = 2 * weights.SLAB_ROWS
    buf = weights.make_weight(f, np.random.default_rng(7), n, k)
    assert buf.dtype == np.uint8 and buf.size == registry.weight_bytes(f.qtype, n, k)
    slab = np.random.default_rng(7).standard_normal((weights.SLAB_ROWS, k), dtype=np.float32)
    once = f.decode(f.quantize(slab * 0.02), weights.SLAB_ROWS, k)
    assert np.array_equal(f.decode(buf, n, k).view(np.uint16),
                          np.tile(once, (2, 1)).view(np.uint16))


def test_weights_of_a_layout_without_row_parts_are_quantized_whole():
    q4_0 = registry.BY_NAME["q4_0"]
    flat = q4_0._replace(planes=lambda buf, n, k: (buf,))
    n, k = 2 * weights.SLAB_ROWS, 256
    slab = np.random.default_rng(3).standard_normal((weights.SLAB_ROWS, k), dtype=np.float32)
    assert np.array_equal(weights.make_weight(flat, np.random.default_rng(3), n, k),
                          q4_0.quantize(np.tile(slab * 0.02, (2, 1))))


@pytest.mark.parametrize("f", registry.FORMATS, ids=lambda f: f.name)
def test_read_bytes_are_the_bytes_behind_the_layouts_parts(f):
    # Of fp8_e5m2 the kernels read the code plane alone, not the 4 bytes per 64 weights behind
    # it; of a plain weight its elements in the activations' dtype; of the others every byte.
    n, k = 128, 4096
    for dname, size in (("float16", 2), ("float32", 4)):
        expected = {"fp8_e5m2": n * k, "fp16": n * k * size}.get(
            f.name, registry.weight_bytes(f.qtype, n, k))
        assert weights.read_bytes(f, dname, n, k) == expected, dname


def test_read_bytes_leave_out_a_tail_no_part_holds():
    # A layout of q4_0's blocks with 2 bytes a block behind them that its parts do not hold.
    q4_0 = registry.BY_NAME["q4_0"]
    tail = 2

    def quantize(w):
        buf = q4_0.quantize(w)
        return np.concatenate([buf, np.full(buf.size // q4_0.block_bytes * tail, 7, np.uint8)])

    padded = q4_0._replace(quantize=quantize, qtype=-1, block_bytes=q4_0.block_bytes + tail)
    assert weights.read_share(padded) == (q4_0.block_bytes, q4_0.block_bytes + tail)


class FakeClock:
    """A clock that only the timed calls move: a call that ends with the clock's step() has
    taken the next of `durations` seconds. Its readings and steps go to `events` with the
    thread count PyTorch has at that moment."""

    def __init__(self, durations, events=None):
        self.now = 0.0
        self.durations = iter(durations)
        self.events = [] if events is None else events

    def __call__(self):
        self.events.append(("read", torch.get_num_threads()))
        return self.now

    def step(self):
        self.events.append(("call", torch.get_num_threads()))
        self.now += next(self.durations)


@pytest.mark.parametrize("run_time", [0.05, 0.5])
@pytest.mark.parametrize("t", [0.00002, 0.0004, 0.03, 0.7])
def test_figure_time_model_follows_its_timing(monkeypatch, run_time, t):
    # Calls of t seconds each: the figure is t, and it takes what the model says.
    clock = FakeClock(iter(lambda: t, None))
    monkeypatch.setattr(timing, "clock", clock)
    assert timing.median_seconds(clock.step, run_time) == pytest.approx(t)
    assert timing.figure_duration(t, run_time) == pytest.approx(clock.now)


# Three warm-up calls, the fastest of which (2 ms) sizes the figure at 10 ms / 2 ms = 5 calls;
# their median is 3 ms, where their mean is 4.6 ms and the fastest 1 ms.
DURATIONS = [0.004, 0.003, 0.002, 0.001, 0.003, 0.002, 0.009, 0.008]
RUN_TIME = 0.01


class Quiet:
    """A progress that says nothing."""

    def line(self, text):
        pass


def test_a_quarvel_call_and_a_peers_call_get_one_figure(monkeypatch):
    # The same durations through the round's path of a quarvel cell and of a peer: one
    # statistic, the median of single calls. A quarvel call's time runs until its result is
    # ready: the clock moves in hostxpu.synchronize(), which ends the call.
    q4_0 = registry.BY_NAME["q4_0"]
    rng = np.random.default_rng(1)
    w = torch.from_numpy(q4_0.quantize(rng.standard_normal((64, 512), dtype=np.float32)))
    x = torch.from_numpy(rng.standard_normal((1, 512), dtype=np.float32))
    clock = FakeClock(DURATIONS)
    monkeypatch.setattr(timing, "clock", clock)
    synchronize = hostxpu.synchronize

    def synchronize_and_step():
        synchronize()
        clock.step()

    monkeypatch.setattr(hostxpu, "synchronize", synchronize_and_step)
    res = results.Results()
    key = ("avx2", "fast", 64, 512, 1, "q4_0", "float16")
    rounds.time_cell(res, key, rounds.quarvel_call(x.half().to("xpu"), w.to("xpu"), q4_0.qtype),
                     RUN_TIME, Quiet())
    assert res.failed == {} and res.cells[key] == [pytest.approx(0.003)]
    assert next(clock.durations, None) is None

    fp32 = peers.peer_calls(64, 512, rng)["fp32"]
    clock = FakeClock(DURATIONS)
    monkeypatch.setattr(timing, "clock", clock)
    monkeypatch.setattr(peers.time, "sleep", lambda seconds: None)
    threads = torch.get_num_threads()
    seconds, used = peers.peer_seconds(lambda: (fp32(x), clock.step()), RUN_TIME, [threads])
    assert (seconds, used) == (pytest.approx(0.003), threads)
    assert next(clock.durations, None) is None


def test_a_thread_count_is_set_and_settled_outside_the_timed_calls(monkeypatch):
    # Each figure of a peer: the count set (where it changes) and a pause before the figure,
    # none inside it, and every call of the figure at its count; PyTorch's count as it was at
    # the end. quarvel's figures and the estimate's calls leave the count alone.
    events = []
    clock = FakeClock(iter(lambda: 0.001, None), events)
    monkeypatch.setattr(timing, "clock", clock)
    set_num_threads = torch.set_num_threads

    def setting(threads):
        events.append(("set", (torch.get_num_threads(), threads)))
        set_num_threads(threads)

    monkeypatch.setattr(torch, "set_num_threads", setting)
    monkeypatch.setattr(peers.time, "sleep", lambda seconds: events.append(("sleep", seconds)))
    median_seconds = timing.median_seconds

    def figure(call, run_time):
        events.append(("figure", torch.get_num_threads()))
        seconds = median_seconds(call, run_time)
        events.append(("end", None))
        return seconds

    monkeypatch.setattr(timing, "median_seconds", figure)
    before = torch.get_num_threads()
    counts = sorted({1, 2, before})
    assert peers.peer_seconds(clock.step, 0.005, counts) == (pytest.approx(0.001), counts[0])
    assert torch.get_num_threads() == before

    figures = [i for i, (what, _) in enumerate(events) if what == "figure"]
    assert [events[i][1] for i in figures] == counts
    for i in figures:
        end = events.index(("end", None), i)
        inside = events[i + 1:end]
        assert all(what in ("read", "call") and t == events[i][1] for what, t in inside), inside
        last_set = max((j for j in range(i) if events[j][0] == "set"), default=-1)
        assert any(what == "sleep" and s >= peers.SETTLE for what, s in events[last_set + 1:i])
    # Setting the count it has would wake PyTorch's threads for nothing.
    sets = [value for what, value in events if what == "set"]
    assert sets and all(old != new for old, new in sets), sets

    del events[:]
    median_seconds(clock.step, 0.005)
    timing.quick_seconds(clock.step)
    assert not any(what == "set" for what, _ in events)


def test_the_peers_thread_counts_follow_the_processors_the_process_may_use():
    # Fewer processors for a child process than the machine has: the peers' thread counts and
    # the report's processors for the process are those, not the machine's.
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("one processor for this process: no fewer to set")
    few = allowed[:max(1, len(allowed) // 4)]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = ("import json, os, sys; os.sched_setaffinity(0, %r); sys.path.insert(0, %r); "
            "import torch; from bench import peers, report; "
            "print(json.dumps([peers.thread_counts(), report.machine()[1:], "
            "torch.get_num_threads()]))" % (few, root))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    counts, (cores, usable), pytorchs = json.loads(done.stdout.splitlines()[-1])
    # The machine has more processors than the child may use, and PyTorch's own count does not
    # follow the affinity: the largest count is the affinity's size all the same.
    assert cores == os.cpu_count() > len(few) == usable
    assert max(counts) == len(few), (counts, pytorchs)
    assert all(1 <= c <= len(few) for c in counts), counts
