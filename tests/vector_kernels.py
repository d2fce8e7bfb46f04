"""Checks shared by the tests of the vector kernels (fp4, fp6, q8_0, q4_k, q6_k): the instance a
call must select, a run under the profiler, bitwise comparison with the float16 model, the
case of the dispatch checks, a large-K comparison with float64 and weights beyond 2 GiB."""

import numpy as np
import torch

from reference import formats, vector_model
from helpers import DEVICE, assert_bits_equal, kernel_of, launch


def expected_launch(qtype, dtype, device_class, batch):
    """(instance, work-group size, local memory bytes) that a call of 1 or more rows must
    select."""
    v = formats.of(qtype).vector
    t = "float" if dtype == torch.float32 else "sycl::half"
    if v.exact_rows and device_class == 2 and batch <= 8:
        gs = 8 if batch <= 2 else 16 if batch <= 4 else 32
        return f"{v.kernel}_mtl<{t}, {batch}, 4, {gs}>", gs, 512 * batch
    tail = (batch - 1) % 8 + 1
    return f"{v.kernel}<{t}, {tail}, 8, {v.sbs}>", 16 if device_class == 1 else 32, 32768


def is_exact_rows(instance):
    return "_mtl<" in instance


def model_of(instance, x, w):
    return (vector_model.exact_rows if is_exact_rows(instance) else vector_model.generic)(x, w)


def run(x, w, qtype):
    """(output on the CPU, the one launch record) of a call."""
    out, records = launch(x, w, qtype)
    assert len(records) == 1
    return out, records[0]


def dispatch_table_case(fmt, seed):
    """48 rows of activations, a weight of K 512 (two steps, so the two forms round
    differently) and N 64 (two or four work-groups), and both forms' models per dtype (the
    exact-row model None for a family without that form). `fmt` is the format's record."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((48, 512)).astype(np.float32)
    buf = fmt.quantize(rng.standard_normal((64, 512)).astype(np.float32) * 0.1)
    w = fmt.decode(buf, 64, 512)
    models = {}
    for dtype in (torch.float32, torch.float16):
        xs = x if dtype == torch.float32 else x.astype(np.float16)
        if not fmt.vector.exact_rows:
            models[dtype] = (vector_model.generic(xs, w), None)
            continue
        models[dtype] = (vector_model.generic(xs, w), vector_model.exact_rows(xs, w))
        # Every row of the exact-row range tells the forms apart.
        assert all(np.any(models[dtype][0][r] != models[dtype][1][r]) for r in range(8))
    return x, torch.from_numpy(buf).to(DEVICE), models


def check_large_k(qtype, seed, batch, cls, n=64, spread=0.05, bias=0.03):
    """K 11008 (43 steps) against the model bit for bit and against float64 within a bound.
    Products lean positive (weights of mean `bias`), so sums grow and the bound is a fraction
    of the result."""
    k = 11008
    fmt = formats.of(qtype)
    rng = np.random.default_rng(seed)
    x = np.abs(rng.standard_normal((batch, k)) * 0.5).astype(np.float32)
    buf = fmt.quantize((rng.standard_normal((n, k)) * spread + bias).astype(np.float32))
    w = fmt.decode(buf, n, k)
    out, record = run(x, buf, qtype)
    instance = kernel_of(record)
    assert instance == expected_launch(qtype, torch.float32, cls, batch)[0]
    assert_bits_equal(out, model_of(instance, x, w), instance)
    exact, bound = vector_model.error_bound(x, w, "exact" if is_exact_rows(instance) else "generic")
    err = np.abs(out.numpy().astype(np.float64) - exact)
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.25 * np.abs(exact))


def check_beyond_2_gib(qtype, n, step_bytes, rows, plant, cls, expected):
    """K 256 and n weight rows of `step_bytes` bytes each, so that planes of the later rows lie
    beyond 2^31 bytes. `plant(weight, n, row, i)` writes weight row `row` as the i-th planted
    row; every other row has zero scales. `expected` are the planted rows' results for
    activations of 1."""
    k = 256
    weight = torch.zeros(n * step_bytes, dtype=torch.uint8, device=DEVICE)
    for i, row in enumerate(rows):
        plant(weight, n, row, i)
    out, record = run(torch.ones(1, k, device=DEVICE), weight, qtype)
    assert kernel_of(record) == expected_launch(qtype, torch.float32, cls, 1)[0]
    assert out.shape == (1, n)
    assert [out[0, row].item() for row in rows] == expected
    assert out.abs().sum().item() == sum(abs(e) for e in expected)
