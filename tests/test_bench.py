"""The benchmark's own logic, without timing anything: the engines --isa takes, the peers its
table names, the weights it writes from the format registry and its model of a figure's time."""

import importlib.util
import os

import numpy as np
import pytest

from reference import formats as registry

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench",
                     "bench.py")
_spec = importlib.util.spec_from_file_location("quarvel_bench", _PATH)
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

BOTH = ["avx2", "avx512"]


@pytest.mark.parametrize("text, available, expected", [
    ("all", BOTH, (BOTH, [])),
    ("avx2,avx512", BOTH, (BOTH, [])),
    (" avx512 , avx2,avx512,", BOTH, (["avx512", "avx2"], [])),
    ("avx2,avx512", ["avx2"], (["avx2"], ["avx512"])),
    # An engine the CPU lists is an engine, also where the build's list does not name it yet.
    ("avx2,avx512fp16", ["avx2", "avx512", "avx512fp16"], (["avx2", "avx512fp16"], [])),
])
def test_isa_lists_taken(text, available, expected):
    assert bench.parse_engines(text, available) == expected


@pytest.mark.parametrize("text, available, says, never", [
    # A name that is no engine is called so, not an engine the CPU lacks.
    ("avx2,foo", BOTH, "'foo' is no host engine; the engines are avx2, avx512", "CPU runs none"),
    ("foo,avx512fp16", BOTH, "'foo', 'avx512fp16' are no host engines", "CPU runs none"),
    ("avx512", ["avx2"], "this CPU runs none of the engines avx512; it runs avx2", "no host"),
    (" , ", BOTH, "comma-separated list", "no host"),
])
def test_isa_lists_refused(text, available, says, never):
    with pytest.raises(ValueError) as refused:
        bench.parse_engines(text, available)
    assert says in str(refused.value)
    assert never not in str(refused.value)


def _results(peers, cells):
    """Results of one engine and shape: peers {(batch, peer): [seconds a round]}, cells
    {(batch, format): [seconds a round]} (float16 activations; float32 refused)."""
    res = bench.Results()
    res.isas.append("avx2")
    for (batch, peer), times in peers.items():
        res.peers[("avx2", 64, 256, batch, peer)] = [(t, 4) for t in times]
    for (batch, name), times in cells.items():
        res.cells[("avx2", "fast", 64, 256, batch, name, "float16")] = list(times)
        res.failed[("avx2", "fast", 64, 256, batch, name, "float32")] = "unsupported"
    return res


def test_each_ratio_names_the_peer_it_is_taken_against():
    # bf16 is the fastest peer at batch 1 by median over rounds, int8 the faster of the two the
    # target names; at batch 32 the target allows 1.5 times fp32's time. The fastest peer of
    # each round is another one in round 2, so a ratio against it would give 2.0, not 2.8.
    res = _results({(1, "fp32"): [4.0, 4.0], (1, "bf16"): [1.0, 1.8], (1, "int8"): [2.0, 1.0],
                    (32, "fp32"): [3.0, 3.0], (32, "bf16"): [9.0, 9.0], (32, "int8"): [6.0, 6.0]},
                   {(1, "q4_0"): [0.5, 0.5], (32, "q4_0"): [2.0, 2.0]})
    key1 = ("avx2", "fast", 64, 256, 1, "q4_0", "float16")
    key32 = ("avx2", "fast", 64, 256, 32, "q4_0", "float16")
    peer, r = bench.ratio(res, key1, bench.PEERS)
    assert (peer, r) == ("bf16", pytest.approx(2.8))
    assert bench.target(res, key1) == (True, pytest.approx(3.0), "int8")
    assert bench.ratio(res, key32, bench.PEERS) == ("fp32", pytest.approx(1.5))
    assert bench.target(res, key32) == (True, pytest.approx(2.25), "fp32")
    assert bench.target_text(1, *bench.target(res, key1)) == "met (3.00 vs int8)"
    assert bench.target_text(32, False, 0.9, "fp32") == "missed (0.90 vs 1.5x fp32)"

    info = {"load_before": 0.0, "load_after": 0.0, "threads": [4], "rounds": 2,
            "timings": bench.DEFAULT_TIMING, "date": "today", "engine_column": False,
            "bandwidth": 1e10, "bandwidth_spread": 0.0, "engines": "avx2", "seconds": 1.0}
    lines = bench.markdown([(64, 256)], [1, 32], ["q4_0"], ["fast"], res, info).splitlines()
    row1 = next(line for line in lines if line.startswith("| 64 x 256 | 1 | q4_0 |"))
    assert row1.endswith("| 2.80 bf16 | met (3.00 vs int8) |"), row1
    row32 = next(line for line in lines if line.startswith("| 64 x 256 | 32 | q4_0 |"))
    assert row32.endswith("| 1.50 fp32 | met (2.25 vs 1.5x fp32) |"), row32


@pytest.mark.parametrize("f", registry.FORMATS, ids=lambda f: f.name)
@pytest.mark.parametrize("k", [512, 4096])
def test_weights_are_the_writers_slab_repeated(f, k):
    n = 2 * bench.SLAB_ROWS
    buf = bench.make_weight(f, np.random.default_rng(7), n, k)
    assert buf.dtype == np.uint8 and buf.size == registry.weight_bytes(f.qtype, n, k)
    slab = np.random.default_rng(7).standard_normal((bench.SLAB_ROWS, k), dtype=np.float32)
    once = f.decode(f.quantize(slab * 0.02), bench.SLAB_ROWS, k)
    assert np.array_equal(f.decode(buf, n, k).view(np.uint16),
                          np.tile(once, (2, 1)).view(np.uint16))


def test_weights_of_a_layout_without_row_parts_are_quantized_whole():
    q4_0 = registry.BY_NAME["q4_0"]
    flat = q4_0._replace(planes=lambda buf, n, k: (buf,))
    n, k = 2 * bench.SLAB_ROWS, 256
    slab = np.random.default_rng(3).standard_normal((bench.SLAB_ROWS, k), dtype=np.float32)
    assert np.array_equal(bench.make_weight(flat, np.random.default_rng(3), n, k),
                          q4_0.quantize(np.tile(slab * 0.02, (2, 1))))


@pytest.mark.parametrize("timing", [bench.Timing(20, 3, 3.0, 3), bench.Timing(5, 1, 1.5, 1)],
                         ids=["peer_timing", "esimd_timing"])
@pytest.mark.parametrize("t", [0.0004, 0.05, 0.7, 1.5, 4.0])
def test_figure_time_model_follows_the_timing_loop(monkeypatch, timing, t):
    # A clock that calls advance by t: median_seconds takes exactly the seconds it counts.
    clock = [0.0]

    def call():
        clock[0] += t

    monkeypatch.setattr(bench.time, "perf_counter", lambda: clock[0])
    bench.median_seconds(call, timing)
    assert bench.figure_seconds(t, timing) == pytest.approx(clock[0])
