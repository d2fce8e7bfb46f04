"""q4_0_woq (qtype 34): the reference layout, and the batch kernels checked against it."""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import batch_model, half_bound, q4_0_woq

DEVICE = "xpu:0"
QTYPE = 34


def halves(*values):
    return np.array(values, np.float16)


def half_of_bits(bits):
    return np.array([bits], np.uint16).view(np.float16)[0]


def expected_instance(dtype, device_class, batch):
    t = "float" if dtype == torch.float32 else "sycl::half"
    if device_class in (1, 3, 4):
        form = f"32, {batch}, 64, false, false" if 1 <= batch <= 4 else "32, 48, 64, true, false"
    elif device_class in (2, 5):
        form = f"16, {batch}, 64, false, true" if 1 <= batch <= 8 else "16, 48, 64, true, true"
    elif device_class == 0:
        form = "16, 48, 64, true, true"
    else:
        form = "16, 48, 64, true, false"
    return f"vec_q4_0_woq_batch_kernel<{t}, 8, 2, {form}>"


def lanes(instance):
    return int(instance.split(", ")[3])


def run(x, w):
    """batch_forward on the host arrays x and w (the weight bytes): output and kernel instance."""
    if isinstance(x, np.ndarray):
        x = torch.from_numpy(x).to(DEVICE)
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, torch.from_numpy(w).to(DEVICE), QTYPE)
    assert [r["name"] for r in records] == ["q4_0_woq batch forward kernel"]
    return out.cpu(), records[0]["kernel"].split("(", 1)[0]


def assert_bits_equal(out, model, what):
    got = out.numpy()
    want = model.astype(got.dtype)
    assert got.shape == want.shape, what
    bad = np.flatnonzero(got.view(f"u{got.itemsize}") != want.view(f"u{got.itemsize}"))
    assert bad.size == 0, f"{what}: {bad.size} elements differ, first at {bad[0]}"


def random_case(rng, rows, k, n):
    x = rng.standard_normal((rows, k)).astype(np.float32)
    buf = q4_0_woq.quantize(rng.standard_normal((n, k)).astype(np.float32) * 0.1)
    return x, buf, q4_0_woq.decode(buf, n, k)


# ---------------------------------------------------------------------------------------------
# Layout: the reader on hand-written bytes, and the kernels reading the same bytes.

@pytest.mark.parametrize("cls", [1, 2, 0, 6])
def test_layout_of_hand_written_buffer(device_class, cls):
    # in_features 128, output_size 2: codes in bytes 0-127, scales in 128-135.
    buf = np.zeros(136, np.uint8)
    buf[:128] = 0x88                         # code 8: zero
    buf[97] = 0x3A                           # row 1, block 1, byte 1: weight 66 code 10, 67 code 3
    buf[2] = 0xC8                            # row 0, block 0, byte 2: weight 5 code 12
    buf[128:136] = halves(0.25, 0, 0, 0.5).view(np.uint8)
    w = q4_0_woq.decode(buf, 2, 128)
    expected = np.zeros((2, 128), np.float16)
    expected[1, [66, 67]] = [1.0, -2.5]
    expected[0, 5] = 1.0
    np.testing.assert_array_equal(w, expected)
    codes, d = q4_0_woq.planes(buf, 2, 128)
    np.testing.assert_array_equal(q4_0_woq.pack(codes, d), buf)

    # One-hot activation rows pick single weights out of both weight rows.
    device_class(cls)
    x = np.zeros((3, 128), np.float32)
    x[0, 66] = x[1, 67] = x[2, 5] = 1
    out, _ = run(x, buf)
    np.testing.assert_array_equal(out.numpy(), [[0, 1.0], [0, -2.5], [1.0, 0]])


# Byte 13 of block 1 holds weights 90 (low nibble) and 91 (high nibble), each (q - 8) * d
# rounded once to half; both forms of the kernel multiply with exactly these values.
@pytest.mark.parametrize("byte, d, even, odd", [
    (0x00, 1.5, -12, -12),
    (0x88, 3.0, 0, 0),
    (0xF7, 0.5, -0.5, 3.5),
    (0xA3, 1.0, -5, 2),
    (0xF7, half_of_bits(0x3C01), -1.0009765625, 7.0078125),   # 7.0068359375 rounds up
    (0x80, 8188.0, -65504, 0),                                 # the largest finite half
    (0xF0, half_of_bits(0x0001), -2.0 ** -21, 7 * 2.0 ** -24),   # subnormal scale
])
@pytest.mark.parametrize("cls", [1, 2, 0, 6])
def test_decode_interleaves_nibbles(device_class, byte, d, even, odd, cls):
    buf = np.full(68, 0x88, np.uint8)
    buf[32 + 13] = byte
    buf[64:68] = halves(1, d).view(np.uint8)
    w = q4_0_woq.decode(buf, 1, 128)
    np.testing.assert_array_equal(w[0, 90:92], halves(even, odd))

    device_class(cls)
    x = np.zeros((2, 128), np.float32)
    x[0, 90] = x[1, 91] = 1
    out, _ = run(x, buf)
    np.testing.assert_array_equal(out.numpy(), np.array([[even], [odd]], np.float32))


def test_quantize_round_trip():
    rng = np.random.default_rng(1)
    w = rng.standard_normal((3, 192)).astype(np.float32)
    buf = q4_0_woq.quantize(w)
    assert buf.dtype == np.uint8 and buf.shape == (3 * 3 * 34,)
    codes, d = q4_0_woq.planes(buf, 3, 192)
    np.testing.assert_array_equal(q4_0_woq.pack(codes, d), buf)
    # Code 0 is the value of largest magnitude; its negation clips to code 15, one step short.
    step = np.repeat(np.abs(d.astype(np.float32)), 64, axis=1)
    assert np.all(np.abs(q4_0_woq.decode(buf, 3, 192).astype(np.float32) - w) <= step + 1e-3)


# ---------------------------------------------------------------------------------------------
# Kernels.

@pytest.fixture(scope="module")
def table_case():
    # K 640: one main step and one tail step, never the new path, and (nb 10) scale rows that
    # start off a 16-byte boundary; N 100: 28 spare work-items.
    rng = np.random.default_rng(3)
    x, buf, w = random_case(rng, 48, 640, 100)
    models = {(dt, vl): batch_model.batch_forward(x.astype(dt), w, vl)
              for dt in (np.float32, np.float16) for vl in (16, 32)}
    return x, buf, models


@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5, 6, 7])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_dispatch_every_batch_size(table_case, device_class, dtype, cls):
    x, buf, models = table_case
    device_class(cls)
    xd = torch.from_numpy(x).to(dtype).to(DEVICE)
    np_dtype = np.float32 if dtype == torch.float32 else np.float16
    for batch in range(0, 49):
        out, kernel = run(xd[:batch], buf)
        want = expected_instance(dtype, cls, batch)
        assert kernel == want, f"batch {batch}"
        assert out.dtype == dtype and out.shape == (batch, 100)
        assert_bits_equal(out, models[np_dtype, lanes(want)][:batch], f"batch {batch}, {kernel}")


@pytest.mark.parametrize("x_dtype, w_dtype, message", [
    (torch.float64, torch.uint8, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.int32, torch.uint8, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.float64, torch.int8, "expected scalar type Byte but found Char"),
    (torch.float16, torch.float32, "expected scalar type Byte but found Float"),
])
@pytest.mark.parametrize("cls, batch", [(0, 1), (2, 8), (1, 4), (6, 48), (3, 0)])
def test_dispatch_refuses_other_dtypes(device_class, x_dtype, w_dtype, message, cls, batch):
    device_class(cls)
    x = torch.ones(batch, 128, dtype=x_dtype, device=DEVICE)
    w = torch.zeros(34 * 2, dtype=w_dtype, device=DEVICE)
    with hostxpu.profile() as records:
        with pytest.raises(RuntimeError) as e:
            quarvel.batch_forward(x, w, QTYPE)
    assert message in str(e.value)
    assert records == []


# Every form on shapes with no main step (K 128, 384), no tail step (512, 1536), several of
# each (2944: five main and three tail steps), one output feature, and a work-group with one
# real work-item (N 65).
@pytest.mark.parametrize("k, n", [(128, 1), (384, 65), (512, 70), (1536, 3), (2944, 5)])
@pytest.mark.parametrize("cls, batch", [(1, 4), (2, 8), (3, 5), (0, 9), (6, 48)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_forms_on_loop_shapes(device_class, k, n, cls, batch, dtype):
    device_class(cls)
    rng = np.random.default_rng(k + n + batch)
    x, buf, w = random_case(rng, batch, k, n)
    xd = torch.from_numpy(x).to(dtype).to(DEVICE)
    out, kernel = run(xd, buf)
    want = expected_instance(dtype, cls, batch)
    assert kernel == want
    x_model = x if dtype == torch.float32 else x.astype(np.float16)
    assert_bits_equal(out, batch_model.batch_forward(x_model, w, lanes(want)), kernel)


@pytest.mark.parametrize("cls, batch", [(1, 4), (2, 7), (0, 3), (6, 16)])
def test_large_k_against_float64(device_class, cls, batch):
    # K 11008: 21 main steps and 2 tail steps, the second reading scales 4 bytes off an 8-byte
    # boundary. Products lean positive, so sums grow and the bound is a fraction of the result.
    device_class(cls)
    k, n = 11008, 72
    rng = np.random.default_rng(cls + batch)
    x = np.abs(rng.standard_normal((batch, k)) * 0.5).astype(np.float32)
    buf = q4_0_woq.quantize((rng.standard_normal((n, k)) * 0.05 + 0.03).astype(np.float32))
    w = q4_0_woq.decode(buf, n, k)
    out, kernel = run(x, buf)
    vl = lanes(kernel)
    assert_bits_equal(out, batch_model.batch_forward(x, w, vl), kernel)

    exact, bound = half_bound.exact_and_bound(x, w, vl)
    err = np.abs(out.numpy().astype(np.float64) - exact)
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.25 * np.abs(exact))


def test_planes_beyond_2_gib(device_class):
    # 2^25 + 64 rows of 128 weights: the scale plane starts past 2^31 bytes, and the code rows
    # past 2^25 do too.
    device_class(1)
    n, k = 2 ** 25 + 64, 128
    weight = torch.zeros(n * 68, dtype=torch.uint8, device=DEVICE)
    scales = n * 64
    for row, code, d in [(2 ** 25 - 1, 0x99, (1, 2)),      # 64 x 1, then 64 x 2
                         (n - 1, 0xAA, (1, 1))]:           # 128 x 2
        weight[row * 64:(row + 1) * 64] = code
        at = scales + row * 4
        weight[at:at + 4] = torch.from_numpy(halves(*d).view(np.uint8))
    x = torch.ones(1, k, device=DEVICE)
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, weight, QTYPE)
    kernels = [r["kernel"].split("(", 1)[0] for r in records]
    assert kernels == [expected_instance(torch.float32, 1, 1)]
    assert out.shape == (1, n)
    assert (out[0, 2 ** 25 - 1].item(), out[0, n - 1].item()) == (192.0, 256.0)
    assert out.abs().sum().item() == 448.0
