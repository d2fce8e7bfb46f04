"""Checks shared by the tests of the vector kernels (fp4, fp6, q8_0, q4_k, q6_k): the instance a
call must select, a run under the profiler, bitwise comparison with the float16 model, the
refusals of a dispatcher, a large-K comparison with float64 and weights beyond 2 GiB."""

import gc
import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import vector_model

DEVICE = "xpu:0"
FAMILIES = {16: "fp4", 29: "fp6", 8: "q8_0", 27: "q4_k", 26: "q6_k"}
# The families of 64-weight blocks, which have the exact-row form; the others step by
# super-blocks and have only the generic form.
EXACT_ROW_QTYPES = {16, 29, 8}
# No exception object is kept: its traceback would hold the test's tensors past the test.
DTYPE_MESSAGE = "^unsupported dtype, only fp32 and fp16 are supported$"


def expected_launch(qtype, dtype, device_class, batch):
    """(instance, work-group size, local memory bytes) that a call of 1 or more rows must
    select."""
    name = f"vector_forward_kernel_{FAMILIES[qtype]}"
    t = "float" if dtype == torch.float32 else "sycl::half"
    if qtype in EXACT_ROW_QTYPES and device_class == 2 and batch <= 8:
        gs = 8 if batch <= 2 else 16 if batch <= 4 else 32
        return f"{name}_mtl<{t}, {batch}, 4, {gs}>", gs, 512 * batch
    tail = (batch - 1) % 8 + 1
    sbs = 4 if qtype in EXACT_ROW_QTYPES else 1
    return f"{name}<{t}, {tail}, 8, {sbs}>", 16 if device_class == 1 else 32, 32768


def is_exact_rows(instance):
    return "_mtl<" in instance


def kernel_of(record):
    return record["kernel"].split("(", 1)[0]


def model_of(instance, x, w):
    return (vector_model.exact_rows if is_exact_rows(instance) else vector_model.generic)(x, w)


def launch(x, w, qtype):
    """(output on the CPU, launch records) of a call; x, w numpy arrays or tensors."""
    if isinstance(x, np.ndarray):
        x = torch.from_numpy(x).to(DEVICE)
    if isinstance(w, np.ndarray):
        w = torch.from_numpy(w).to(DEVICE)
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, w, qtype)
    return out.cpu(), records


def run(x, w, qtype):
    """(output on the CPU, the one launch record) of a call."""
    out, records = launch(x, w, qtype)
    assert len(records) == 1
    return out, records[0]


def assert_bits_equal(out, model, what):
    got = out.numpy()
    want = model.astype(got.dtype)
    assert got.shape == want.shape, what
    bad = np.flatnonzero(got.view(f"u{got.itemsize}") != want.view(f"u{got.itemsize}"))
    assert bad.size == 0, f"{what}: {bad.size} elements differ, first at {bad[0]}"


def dispatch_table_case(fmt, seed, exact_rows=True):
    """48 rows of activations, a weight of K 512 (two steps, so the two forms round
    differently) and N 64 (two or four work-groups), and both forms' models per dtype (the
    exact-row model None for a family without that form)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((48, 512)).astype(np.float32)
    buf = fmt.quantize(rng.standard_normal((64, 512)).astype(np.float32) * 0.1)
    w = fmt.decode(buf, 64, 512)
    models = {}
    for dtype in (torch.float32, torch.float16):
        xs = x if dtype == torch.float32 else x.astype(np.float16)
        if not exact_rows:
            models[dtype] = (vector_model.generic(xs, w), None)
            continue
        models[dtype] = (vector_model.generic(xs, w), vector_model.exact_rows(xs, w))
        # Every row of the exact-row range tells the forms apart.
        assert all(np.any(models[dtype][0][r] != models[dtype][1][r]) for r in range(8))
    return x, torch.from_numpy(buf).to(DEVICE), models


def check_every_batch_size(qtype, case, dtype, cls):
    """Every batch size 1 to 48 selects its instance and matches its form's model."""
    x, weight, models = case
    generic, exact = models[dtype]
    for batch in range(1, 49):
        # Each batch in an allocation of its own, so a read past its rows is caught.
        out, record = run(torch.from_numpy(x[:batch]).to(dtype).to(DEVICE), weight, qtype)
        instance, gs, slm = expected_launch(qtype, dtype, cls, batch)
        kernel = kernel_of(record)
        assert kernel == instance, f"batch {batch}"
        assert record["name"] == "batch forward kernel"
        assert (list(record["global_range"]), list(record["local_range"])) == ([64], [gs])
        assert record["slm_bytes"] == slm, kernel
        assert out.dtype == dtype and out.shape == (batch, 64)
        assert_bits_equal(out, (exact if is_exact_rows(instance) else generic)[:batch], kernel)


def check_no_common_path(qtype, case, dtype):
    """On a device class without the common path every batch size is refused unlaunched."""
    x, weight, _ = case
    for batch in (0, 1, 8, 9, 48):
        xd = torch.from_numpy(x[:batch]).to(dtype).to(DEVICE)
        message = f"^Unsupported condition for batch forward, qtype: {qtype}, batch size: {batch}$"
        with hostxpu.profile() as records:
            with pytest.raises(RuntimeError, match=message):
                quarvel.batch_forward(xd, weight, qtype)
        assert records == []


def check_dtype_refusal(qtype, case, batch):
    """float64 activations are refused, and a weight that is not uint8 before that."""
    x, weight, _ = case
    xd = torch.from_numpy(x[:batch]).to(torch.float64).to(DEVICE)
    with hostxpu.profile() as records:
        with pytest.raises(RuntimeError, match=DTYPE_MESSAGE):
            quarvel.batch_forward(xd, weight, qtype)
    # A weight that is not uint8 fails in PyTorch's typed accessor before the dtype test.
    with pytest.raises(RuntimeError, match="expected scalar type Byte"):
        quarvel.batch_forward(xd, weight.view(torch.int8), qtype)
    assert records == []


def check_empty_batch_launches_nothing(qtype, case, dtype):
    """0 rows give an empty output and no launch."""
    _, weight, _ = case
    out, records = launch(torch.zeros(0, 512, dtype=dtype, device=DEVICE), weight, qtype)
    assert out.dtype == dtype and out.shape == (0, 64)
    assert records == []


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


def check_large_k(fmt, qtype, seed, batch, cls, n=64, spread=0.05, bias=0.03):
    """K 11008 (43 steps) against the model bit for bit and against float64 within a bound.
    Products lean positive (weights of mean `bias`), so sums grow and the bound is a fraction
    of the result."""
    k = 11008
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
