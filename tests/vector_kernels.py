"""Checks shared by the tests of the fp4 and fp6 vector kernels: the instance a call must select,
a run under the profiler, bitwise comparison with the float16 model, the refusals of a
dispatcher and a large-K comparison with float64."""

import gc
import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import vector_model

DEVICE = "xpu:0"
FAMILIES = {16: "fp4", 29: "fp6"}


def expected_launch(qtype, dtype, device_class, batch):
    """(instance, work-group size, local memory bytes) that a call must select."""
    name = f"vector_forward_kernel_{FAMILIES[qtype]}"
    t = "float" if dtype == torch.float32 else "sycl::half"
    if device_class == 2 and batch <= 8:
        gs = 8 if batch <= 2 else 16 if batch <= 4 else 32
        return f"{name}_mtl<{t}, {batch}, 4, {gs}>", gs, 512 * batch
    tail = (batch - 1) % 8 + 1
    return f"{name}<{t}, {tail}, 8, 4>", 16 if device_class == 1 else 32, 32768


def is_exact_rows(instance):
    return "_mtl<" in instance


def model_of(instance, x, w):
    return (vector_model.exact_rows if is_exact_rows(instance) else vector_model.generic)(x, w)


def run(x, w, qtype):
    """(output on the CPU, the one launch record) of a call."""
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, w, qtype)
    assert len(records) == 1
    return out.cpu(), records[0]


def assert_bits_equal(out, model, what):
    got = out.numpy()
    want = model.astype(got.dtype)
    assert got.shape == want.shape, what
    bad = np.flatnonzero(got.view(f"u{got.itemsize}") != want.view(f"u{got.itemsize}"))
    assert bad.size == 0, f"{what}: {bad.size} elements differ, first at {bad[0]}"


def dispatch_table_case(fmt, seed):
    """48 rows of activations, a weight of K 512 (two steps, so the two forms round
    differently) and N 64 (two or four work-groups), and both forms' models per dtype."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((48, 512)).astype(np.float32)
    buf = fmt.quantize(rng.standard_normal((64, 512)).astype(np.float32) * 0.1)
    w = fmt.decode(buf, 64, 512)
    models = {}
    for dtype in (torch.float32, torch.float16):
        xs = x if dtype == torch.float32 else x.astype(np.float16)
        models[dtype] = (vector_model.generic(xs, w), vector_model.exact_rows(xs, w))
        # Every row of the exact-row range tells the forms apart.
        assert all(np.any(models[dtype][0][r] != models[dtype][1][r]) for r in range(8))
    return x, torch.from_numpy(buf).to(DEVICE), models


def check_every_batch_size(qtype, case, dtype, cls):
    """Every batch size 1 to 48 selects its instance and matches its form's model."""
    x, weight, models = case
    xd = torch.from_numpy(x).to(dtype).to(DEVICE)
    generic, exact = models[dtype]
    for batch in range(1, 49):
        out, record = run(xd[:batch], weight, qtype)
        instance, gs, slm = expected_launch(qtype, dtype, cls, batch)
        kernel = record["kernel"].split("(", 1)[0]
        assert kernel == instance, f"batch {batch}"
        assert record["name"] == "batch forward kernel"
        assert (list(record["global_range"]), list(record["local_range"])) == ([64], [gs])
        assert record["slm_bytes"] == slm, kernel
        assert out.dtype == dtype and out.shape == (batch, 64)
        assert_bits_equal(out, (exact if is_exact_rows(instance) else generic)[:batch], kernel)


# (activation dtype, weight dtype, batch size, device class, message)
REFUSALS = [
    (torch.float64, torch.uint8, 1, 2, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.float64, torch.uint8, 9, 0, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.bfloat16, torch.uint8, 0, 1, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.float32, torch.uint8, 0, 2, "unsupported batch size: 0"),
    (torch.float16, torch.uint8, 0, 0, "unsupported batch size: 0"),
    (torch.float32, torch.uint8, 0, 1, "unsupported batch size: 0"),
    (torch.float64, torch.float32, 1, 0, "expected scalar type Byte but found Float"),
]


def check_refusal(qtype, block_bytes, x_dtype, w_dtype, batch, message):
    """A K 256, N 32 call is refused with `message`, submitting and keeping nothing."""
    x = torch.ones(batch, 256, dtype=x_dtype, device=DEVICE)
    w = torch.zeros(32 * 4 * block_bytes, dtype=w_dtype, device=DEVICE)
    gc.collect()   # garbage of earlier tests must not be freed during the call
    before = hostxpu.live_allocations()
    with hostxpu.profile() as records:
        with pytest.raises(RuntimeError) as e:
            quarvel.batch_forward(x, w, qtype)
    assert message in str(e.value)
    assert records == []
    assert hostxpu.live_allocations() == before


def check_large_k(fmt, qtype, seed, batch):
    """K 11008 (43 steps) against the model bit for bit and against float64 within a bound.
    Products lean positive, so sums grow and the bound is a fraction of the result."""
    k, n = 11008, 64
    rng = np.random.default_rng(seed)
    x = np.abs(rng.standard_normal((batch, k)) * 0.5).astype(np.float32)
    buf = fmt.quantize((rng.standard_normal((n, k)) * 0.05 + 0.03).astype(np.float32))
    w = fmt.decode(buf, n, k)
    out, record = run(torch.from_numpy(x).to(DEVICE), torch.from_numpy(buf).to(DEVICE), qtype)
    instance = record["kernel"].split("(", 1)[0]
    assert_bits_equal(out, model_of(instance, x, w), instance)

    # First-order bound of half-precision accumulation in the form's order: one rounding
    # (unit 2^-11) per activation conversion and product, per add into the accumulator, and
    # per add of a halving reduction.
    u = 2.0 ** -11
    p = x.astype(np.float64)[:, None, :] * w.astype(np.float64)[None, :, :]
    bound = u * 2 * np.abs(p).sum(-1)

    def halving(v):
        b = np.zeros(v.shape[:-1])
        while v.shape[-1] > 1:
            h = v.shape[-1] // 2
            v = v[..., :h] + v[..., h:]
            b += u * np.abs(v).sum(-1)
        return b, v[..., 0]

    if is_exact_rows(instance):
        partial = np.cumsum(p.reshape(batch, n, k // 64, 64), axis=2)
        bound += u * np.abs(partial).sum(axis=(2, 3)) + halving(partial[:, :, -1, :])[0]
    else:
        steps_bound, step_sums = halving(p.reshape(batch, n, k // 256, 256))
        bound += steps_bound.sum(-1) + u * np.abs(np.cumsum(step_sums, axis=-1)).sum(-1)
    err = np.abs(out.numpy().astype(np.float64) - p.sum(-1))
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.25 * np.abs(p.sum(-1)))


def check_beyond_2_gib(qtype, block_bytes, plant, cls, expected):
    """K 256 and 2^24 + 32 weight rows: the code rows past 2^24 start beyond 2^31 bytes.
    `plant(weight, n, row, i)` writes weight row `row` as the i-th planted row; every other row
    has zero scales. `expected` are the planted rows' results for activations of 1."""
    n, k = 2 ** 24 + 32, 256
    weight = torch.zeros(n * k // 64 * block_bytes, dtype=torch.uint8, device=DEVICE)
    rows = [2 ** 24 - 1, n - 1]
    for i, row in enumerate(rows):
        plant(weight, n, row, i)
    out, record = run(torch.ones(1, k, device=DEVICE), weight, qtype)
    assert record["kernel"].split("(", 1)[0] == expected_launch(qtype, torch.float32, cls, 1)[0]
    assert out.shape == (1, n)
    assert [out[0, row].item() for row in rows] == expected
    assert out.abs().sum().item() == sum(abs(e) for e in expected)
