"""fp4 (qtype 16): the reference layout and model, and the vector kernels checked against them."""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import fp4, vector_model

DEVICE = "xpu:0"
QTYPE = 16


def half_of_bits(bits):
    return np.array([bits], np.uint16).view(np.float16)[0]


# ---------------------------------------------------------------------------------------------
# Reference: reader checked on hand-written bytes, writer checked against the reader.

def test_code_table():
    bits = [0x2800, 0x3800, 0x3C00, 0x3E00, 0x4000, 0x4200, 0x4400, 0x4600]
    bits += [b | 0x8000 for b in bits]
    np.testing.assert_array_equal(fp4.code_values().view(np.uint16), bits)


def test_decode_of_hand_written_blocks():
    # Row of two blocks: block 0 all codes 0 but byte 5 = 0x9A (weight 5: code 10, weight 37:
    # code 9), scale bytes 00 3C (1.0); block 1 all codes 2 (1.0), scale bytes 3C 00 (the
    # subnormal 0x003C).
    codes = np.zeros(64, np.uint8)
    codes[5] = 0x9A
    buf = np.concatenate([codes[:32], np.full(32, 0x22, np.uint8), [0x00, 0x3C, 0x3C, 0x00]])
    w = fp4.decode(buf.astype(np.uint8), 1, 128)[0]
    expected = np.full(128, 0.03125, np.float16)
    expected[5], expected[37] = -1.0, -0.5
    expected[64:] = half_of_bits(0x003C)
    np.testing.assert_array_equal(w, expected)


def test_planes_of_a_buffer():
    # K 256, N 32: code plane bytes 0-4095, scale plane 4096-4351; row 3, block 2 has its codes
    # at 3 * 128 + 64 and its scale at 4096 + (3 * 4 + 2) * 2.
    n, k = 32, 256
    buf = np.zeros(n * k // 64 * 34, np.uint8)
    assert buf.size == 4352
    buf[3 * 128 + 64 + 7] = 0x70          # weight 39 of block 2: code 7 (6.0)
    buf[4096 + 28:4096 + 30] = [0x00, 0xC0]  # its scale: -2.0
    w = fp4.decode(buf, n, k)
    expected = np.zeros((n, k), np.float16)
    expected[3, 128:192] = -0.0625
    expected[3, 128 + 39] = -12.0
    np.testing.assert_array_equal(w, expected)


def test_quantize_round_trip():
    rng = np.random.default_rng(1)
    w = rng.standard_normal((3, 256)).astype(np.float32)
    buf = fp4.quantize(w)
    assert buf.dtype == np.uint8 and buf.shape == (3 * 4 * 34,)
    codes, scales = fp4.unpack(buf, 3, 256)
    np.testing.assert_array_equal(fp4.pack(codes, scales), buf)
    # The widest gap between code values is 2 (from 4 to 6).
    step = np.repeat(scales.astype(np.float32), 64, axis=1)
    assert np.all(np.abs(fp4.decode(buf, 3, 256).astype(np.float32) - w) <= step * 1.0 + 1e-3)


# ---------------------------------------------------------------------------------------------
# Kernels.

def expected_launch(dtype, device_class, batch):
    """(instance, work-group size, local memory bytes) that a call must select."""
    t = "float" if dtype == torch.float32 else "sycl::half"
    if device_class == 2 and batch <= 8:
        gs = 8 if batch <= 2 else 16 if batch <= 4 else 32
        return f"vector_forward_kernel_fp4_mtl<{t}, {batch}, 4, {gs}>", gs, 512 * batch
    tail = (batch - 1) % 8 + 1
    return (f"vector_forward_kernel_fp4<{t}, {tail}, 8, 4>", 16 if device_class == 1 else 32,
            32768)


def is_exact_rows(instance):
    return "_mtl<" in instance


def run(x, w):
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, w, QTYPE)
    assert len(records) == 1
    return out.cpu(), records[0]


def assert_bits_equal(out, model, what):
    got = out.numpy()
    want = model.astype(got.dtype)
    assert got.shape == want.shape, what
    bad = np.flatnonzero(got.view(f"u{got.itemsize}") != want.view(f"u{got.itemsize}"))
    assert bad.size == 0, f"{what}: {bad.size} elements differ, first at {bad[0]}"


def model_of(instance, x, w):
    return (vector_model.exact_rows if is_exact_rows(instance) else vector_model.generic)(x, w)


@pytest.fixture(scope="module")
def table_case():
    # K 512: two steps, so the two forms round differently; N 64: two or four work-groups.
    rng = np.random.default_rng(2)
    x = rng.standard_normal((48, 512)).astype(np.float32)
    buf = fp4.quantize(rng.standard_normal((64, 512)).astype(np.float32) * 0.1)
    w = fp4.decode(buf, 64, 512)
    models = {}
    for dtype in (torch.float32, torch.float16):
        xs = x if dtype == torch.float32 else x.astype(np.float16)
        models[dtype] = (vector_model.generic(xs, w), vector_model.exact_rows(xs, w))
        # Every row of the exact-row range tells the forms apart.
        assert all(np.any(models[dtype][0][r] != models[dtype][1][r]) for r in range(8))
    return x, torch.from_numpy(buf).to(DEVICE), models


@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_dispatch_every_batch_size(table_case, device_class, dtype, cls):
    x, weight, models = table_case
    device_class(cls)
    xd = torch.from_numpy(x).to(dtype).to(DEVICE)
    generic, exact = models[dtype]
    for batch in range(1, 49):
        out, record = run(xd[:batch], weight)
        instance, gs, slm = expected_launch(dtype, cls, batch)
        kernel = record["kernel"].split("(", 1)[0]
        assert kernel == instance, f"batch {batch}"
        assert record["name"] == "batch forward kernel"
        assert (list(record["global_range"]), list(record["local_range"])) == ([64], [gs])
        assert record["slm_bytes"] == slm, kernel
        assert out.dtype == dtype and out.shape == (batch, 64)
        assert_bits_equal(out, (exact if is_exact_rows(instance) else generic)[:batch], kernel)


@pytest.mark.parametrize("x_dtype, w_dtype, batch, cls, message", [
    (torch.float64, torch.uint8, 1, 2, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.float64, torch.uint8, 9, 0, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.bfloat16, torch.uint8, 0, 1, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.float32, torch.uint8, 0, 2, "unsupported batch size: 0"),
    (torch.float16, torch.uint8, 0, 0, "unsupported batch size: 0"),
    (torch.float32, torch.uint8, 0, 1, "unsupported batch size: 0"),
    (torch.float64, torch.float32, 1, 0, "expected scalar type Byte but found Float"),
])
def test_dispatcher_refusals(device_class, x_dtype, w_dtype, batch, cls, message):
    device_class(cls)
    x = torch.ones(batch, 256, dtype=x_dtype, device=DEVICE)
    w = torch.zeros(32 * 4 * 34, dtype=w_dtype, device=DEVICE)
    before = hostxpu.live_allocations()
    with hostxpu.profile() as records:
        with pytest.raises(RuntimeError) as e:
            quarvel.batch_forward(x, w, QTYPE)
    assert message in str(e.value)
    assert records == []
    assert hostxpu.live_allocations() == before


def constant_weight(n, k, code_byte, scale_bits):
    codes = np.full(n * k // 2, code_byte, np.uint8)
    scales = np.full(n * k // 64, scale_bits, np.uint16).view(np.uint8)
    return np.concatenate([codes, scales])


# Hand-computed results on uniform weights, through each form: (activations of one row, code
# byte, scale, expected result of every weight row).
def ones(k):
    return np.ones(k, np.float32)


def spike(k, at_values):
    x = np.zeros(k, np.float32)
    for at, v in at_values:
        x[at] = v
    return x


HAND_CASES = [
    ("ones", ones(256), 0x22, 0x3C00, 256.0, 256.0),
    ("ones, two steps", ones(512), 0x22, 0x3C00, 512.0, 512.0),
    ("code 0 is 2^-5", ones(512), 0x00, 0x3C00, 16.0, 16.0),
    ("scale 0 gives +0", ones(256), 0x77, 0x0000, 0.0, 0.0),
    # Generic: 2048 absorbs one 1 in the first halving level, later levels are exact. Exact
    # rows: the lane that holds 2048 absorbs the three 1s of the later blocks.
    ("one big product", spike(256, [(3, 2047.0)]) + 1, 0x22, 0x3C00, 2302.0, 2300.0),
    # The generic form sums 2048 and the next step's 2 as row sums; the exact-row form adds
    # each 1 to a lane that holds 2048 and loses it.
    ("big lane, next step", spike(512, [(0, 2048.0), (256, 1.0), (257, 1.0)]), 0x22, 0x3C00,
     2050.0, 2048.0),
    ("float 2049 rounds to 2048", spike(256, [(10, 2049.0)]), 0x22, 0x3C00, 2048.0, 2048.0),
    ("float 65520 is infinite", spike(256, [(10, 65520.0)]), 0x22, 0x3C00, np.inf, np.inf),
    ("product overflows", spike(256, [(0, 2.0)]), 0x77, 0x7000, np.inf, np.inf),  # 2 * 6 * 8192
]


@pytest.mark.parametrize("name, row, code_byte, scale_bits, generic, exact", HAND_CASES,
                         ids=[c[0] for c in HAND_CASES])
@pytest.mark.parametrize("cls, batch", [(2, 1), (2, 3), (2, 8), (0, 1), (1, 9), (3, 16)])
def test_hand_computed_results(device_class, name, row, code_byte, scale_bits, generic, exact,
                               cls, batch):
    device_class(cls)
    k, n = row.size, 32
    x = np.tile(row, (batch, 1))
    w = torch.from_numpy(constant_weight(n, k, code_byte, scale_bits)).to(DEVICE)
    out, record = run(torch.from_numpy(x).to(DEVICE), w)
    expected = exact if is_exact_rows(record["kernel"]) else generic
    assert out.numpy().tolist() == [[expected] * n] * batch


@pytest.mark.parametrize("cls, batch", [(2, 3), (2, 8), (0, 9), (1, 3), (5, 17)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("column, expected", [(37, -1.0), (5, -2.0), (64, 0.5)])
def test_weight_order(device_class, cls, batch, dtype, column, expected):
    # Weight row 21: codes 0 but byte 5 of block 0 = 0x9A, byte 0 of block 1 = 0x11; block 0
    # scaled by 2.0, the others by 1.0. Activation row `batch - 2` (or 0) has a single 1.0.
    device_class(cls)
    n, k, target, r = 32, 512, 21, max(batch - 2, 0)
    buf = constant_weight(n, k, 0x00, 0x3C00)
    buf[target * 256 + 5] = 0x9A
    buf[target * 256 + 32] = 0x11
    buf[n * k // 2 + target * 16:n * k // 2 + target * 16 + 2] = [0x00, 0x40]
    x = np.zeros((batch, k), np.float32)
    x[r, column] = 1.0
    out, _ = run(torch.from_numpy(x).to(dtype).to(DEVICE), torch.from_numpy(buf).to(DEVICE))
    want = np.zeros((batch, n), np.float32)
    want[r, :] = 0.03125
    want[r, target] = expected
    np.testing.assert_array_equal(out.numpy().astype(np.float32), want)


@pytest.mark.parametrize("cls, batch", [(2, 4), (0, 4), (2, 12), (1, 7)])
def test_large_k_against_float64(device_class, cls, batch):
    # K 11008: 43 steps. Products lean positive, so sums grow and the bound is a fraction of
    # the result.
    device_class(cls)
    k, n = 11008, 64
    rng = np.random.default_rng(cls + batch)
    x = np.abs(rng.standard_normal((batch, k)) * 0.5).astype(np.float32)
    buf = fp4.quantize((rng.standard_normal((n, k)) * 0.05 + 0.03).astype(np.float32))
    w = fp4.decode(buf, n, k)
    out, record = run(torch.from_numpy(x).to(DEVICE), torch.from_numpy(buf).to(DEVICE))
    instance = record["kernel"].split("(", 1)[0]
    assert_bits_equal(out, model_of(instance, x, w), instance)

    # First-order bound of half-precision accumulation in the form's order: one rounding
    # (unit 2^-11) per activation conversion and product, per add into the accumulator, and
    # per add of a halving reduction.
    u = 2.0 ** -11
    p = x.astype(np.float64)[:, None, :] * w.astype(np.float64)[None, :, :]
    bound = u * 2 * np.abs(p).sum(-1)

    def halving_bound(v):
        b = np.zeros(v.shape[:-1])
        while v.shape[-1] > 1:
            h = v.shape[-1] // 2
            v = v[..., :h] + v[..., h:]
            b += u * np.abs(v).sum(-1)
        return b, v[..., 0]

    if is_exact_rows(instance):
        partial = np.cumsum(p.reshape(batch, n, k // 64, 64), axis=2)
        bound += u * np.abs(partial).sum(axis=(2, 3))
        bound += halving_bound(partial[:, :, -1, :])[0]
    else:
        steps_bound, step_sums = halving_bound(p.reshape(batch, n, k // 256, 256))
        bound += steps_bound.sum(-1) + u * np.abs(np.cumsum(step_sums, axis=-1)).sum(-1)
    err = np.abs(out.numpy().astype(np.float64) - p.sum(-1))
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.25 * np.abs(p.sum(-1)))
