"""q4_k (qtype 27): the reference layout, and the vector kernels checked against the float16
model."""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import q4_k, vector_model

DEVICE = "xpu:0"
# No exception object is kept: its traceback would hold the test's tensors past the test.
DTYPE_MESSAGE = "^unsupported dtype, only fp32 and fp16 are supported$"
QTYPE = 27


def halves(*values):
    return np.array(values, np.float16)


# ---------------------------------------------------------------------------------------------
# Reference: reader checked on hand-written bytes, writer checked against the reader.

def test_decode_places_records_in_their_planes():
    # in_features 256, output_size 32: sub_scales from byte 4096, super_scales from 4608, 4736
    # bytes in all; 147 more bytes are never read.
    buf = np.zeros(4736 + 147, np.uint8)
    row = 3
    buf[128 * row + 0] = 0x21                   # weight 0: code 1, weight 16: code 2
    buf[128 * row + 15] = 0x4F                  # weight 15: code 15, weight 31: code 4
    buf[128 * row + 16] = 0x03                  # weight 32: code 3 (sub-block 1)
    buf[128 * row + 127] = 0x60                 # weight 255: code 6 (sub-block 7)
    buf[4096 + 16 * row:4096 + 16 * row + 16] = [1, 0, 2, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0, 0, 3, 1]
    buf[4608 + 4 * row:4608 + 4 * row + 4] = halves(1.0, 0.5).view(np.uint8)
    w = q4_k.decode(buf, 32, 256)
    expected = np.zeros((32, 256), np.float16)
    expected[row, :224] = 0
    expected[row, 224:256] = -0.5                # sub-block 7: min 1 times dmin 0.5
    expected[row, [0, 16, 15, 31]] = [1, 2, 15, 4]
    expected[row, 32] = 6                        # code 3 times scale 2
    expected[row, 255] = 6 * 3 - 0.5
    np.testing.assert_array_equal(w, expected)
    codes, scales, mins, d, dmin = q4_k.unpack(buf, 32, 256)
    np.testing.assert_array_equal(q4_k.pack(codes, scales, mins, d, dmin), buf[:4736])


@pytest.mark.parametrize("d, dmin, scale, low, code, bits", [
    (0.5, 0.25, 3, 8, 10, 0x4A80),        # 13.0
    (0.5, 0.25, 3, 8, 0, 0xC000),         # code 0: -(dmin * min) = -2
    (1.0, 1.0, 200, 255, 2, 0x5888),      # unsigned bytes: 400 - 255 = 145
    (1.0, 2.0 ** -12, 1, 1, 1, 0x3C00),   # fp32 1 - 2^-12, a half tie, to even: 1.0
    (65504.0, 0.0, 255, 0, 15, 0x7C00),   # beyond the half range: infinity
])
def test_decode_rounds_once_to_half(d, dmin, scale, low, code, bits):
    codes = np.zeros((1, 256), np.uint8)
    codes[0, 70] = code                   # sub-block 2
    scales = np.zeros((1, 8), np.uint8)
    mins = np.zeros((1, 8), np.uint8)
    scales[0, 2], mins[0, 2] = scale, low
    buf = q4_k.pack(codes, scales, mins, halves(d), halves(dmin))
    w = q4_k.decode(buf, 1, 256)
    assert int(w[0, 70:71].view(np.uint16)[0]) == bits


def test_quantize_round_trip():
    rng = np.random.default_rng(1)
    w = rng.standard_normal((3, 512)).astype(np.float32)
    buf = q4_k.quantize(w)
    assert buf.dtype == np.uint8 and buf.shape == (3 * 2 * 148,)
    codes, scales, mins, d, dmin = q4_k.unpack(buf, 3, 512)
    np.testing.assert_array_equal(q4_k.pack(codes, scales, mins, d, dmin), buf)
    err = np.abs(q4_k.decode(buf, 3, 512).astype(np.float32) - w)
    step = np.repeat(d.astype(np.float32), 256, axis=1) * np.repeat(scales, 32, axis=1)
    lows = np.repeat(dmin.astype(np.float32), 256, axis=1)
    assert np.all(err <= step + lows)
    assert err.mean() < 0.1


# ---------------------------------------------------------------------------------------------
# Kernels.

def expected_launch(dtype, device_class, batch):
    """(instance, work-group size) of a non-empty batch."""
    t = "float" if dtype == torch.float32 else "sycl::half"
    return (f"vector_forward_kernel_q4_k<{t}, {batch % 8 or 8}, 8, 1>",
            16 if device_class == 1 else 32)


def kernel_of(record):
    return record["kernel"].split("(", 1)[0]


def run(x, w):
    """Output (on the host) and launch records of one call; x, w numpy arrays or tensors."""
    if isinstance(x, np.ndarray):
        x = torch.from_numpy(x).to(DEVICE)
    if isinstance(w, np.ndarray):
        w = torch.from_numpy(w).to(DEVICE)
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, w, QTYPE)
    return out.cpu(), records


def assert_bits_equal(out, model, what):
    got = out.numpy()
    want = model.astype(got.dtype)
    assert got.shape == want.shape, what
    bad = np.flatnonzero(got.view(f"u{got.itemsize}") != want.view(f"u{got.itemsize}"))
    assert bad.size == 0, f"{what}: {bad.size} elements differ, first at {bad[0]}"


def random_case(rng, rows, k, n, bias=0.0):
    x = rng.standard_normal((rows, k)).astype(np.float32)
    buf = q4_k.quantize((rng.standard_normal((n, k)) * 0.1 + bias).astype(np.float32))
    return x, buf, q4_k.decode(buf, n, k)


@pytest.fixture(scope="module")
def table_case():
    # K 512: two super-blocks per row; N 64: two work-groups of 32 or four of 16.
    rng = np.random.default_rng(2)
    x, buf, w = random_case(rng, 48, 512, 64)
    models = {torch.float32: vector_model.generic(x, w),
              torch.float16: vector_model.generic(x.astype(np.float16), w)}
    return x, torch.from_numpy(buf).to(DEVICE), models


@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_dispatch_every_batch_size(table_case, device_class, dtype, cls):
    x, weight, models = table_case
    device_class(cls)
    for batch in range(1, 49):
        # Each batch in an allocation of its own, so a read past its rows is caught.
        out, records = run(torch.from_numpy(x[:batch]).to(dtype).to(DEVICE), weight)
        instance, gs = expected_launch(dtype, cls, batch)
        assert [(kernel_of(r), r["local_range"], r["global_range"], r["slm_bytes"], r["name"])
                for r in records] == [(instance, (gs,), (64,), 32768, "batch forward kernel")]
        assert out.dtype == dtype and out.shape == (batch, 64)
        assert_bits_equal(out, models[dtype][:batch], f"batch {batch}, {instance}")


@pytest.mark.parametrize("cls", [6, 7])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_no_common_path_on_classes_6_and_7(table_case, device_class, dtype, cls):
    x, weight, _ = table_case
    device_class(cls)
    for batch in (0, 1, 8, 9, 48):
        xd = torch.from_numpy(x[:batch]).to(dtype).to(DEVICE)
        message = f"^Unsupported condition for batch forward, qtype: {QTYPE}, batch size: {batch}$"
        with hostxpu.profile() as records:
            with pytest.raises(RuntimeError, match=message):
                quarvel.batch_forward(xd, weight, QTYPE)
        assert records == []


@pytest.mark.parametrize("cls", [0, 1, 2])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_empty_batch_launches_nothing(table_case, device_class, dtype, cls):
    _, weight, _ = table_case
    device_class(cls)
    out, records = run(torch.zeros(0, 512, dtype=dtype, device=DEVICE), weight)
    assert out.dtype == dtype and out.shape == (0, 64)
    assert records == []


@pytest.mark.parametrize("cls, batch", [(0, 1), (1, 0), (2, 9), (3, 48)])
def test_refuses_other_activation_dtypes(table_case, device_class, cls, batch):
    x, weight, _ = table_case
    device_class(cls)
    xd = torch.from_numpy(x[:batch]).to(torch.float64).to(DEVICE)
    with hostxpu.profile() as records:
        with pytest.raises(RuntimeError, match=DTYPE_MESSAGE):
            quarvel.batch_forward(xd, weight, QTYPE)
    # A weight that is not uint8 fails in PyTorch's typed accessor before the dtype test.
    with pytest.raises(RuntimeError, match="expected scalar type Byte"):
        quarvel.batch_forward(xd, weight.view(torch.int8), QTYPE)
    assert records == []


@pytest.mark.parametrize("cls, batch", [(2, 4), (1, 4), (0, 12)])
def test_large_k_against_float64(device_class, cls, batch):
    # K 11008: 43 super-blocks. Products lean positive, so sums grow and the bound is a
    # fraction of the result.
    device_class(cls)
    k, n = 11008, 32
    rng = np.random.default_rng(cls + batch)
    x = np.abs(rng.standard_normal((batch, k)) * 0.5).astype(np.float32)
    _, buf, w = random_case(rng, 0, k, n, bias=0.05)
    out, records = run(x, buf)
    assert_bits_equal(out, vector_model.generic(x, w), kernel_of(records[0]))
    exact, bound = vector_model.error_bound(x, w, "generic")
    err = np.abs(out.numpy().astype(np.float64) - exact)
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.25 * np.abs(exact))


def test_planes_beyond_2_gib(device_class):
    # 2^24 + 32 rows of 256 weights: the quants of rows past 2^24 start beyond 2^31 bytes, and
    # so do both scale planes.
    device_class(1)
    n, k = 2 ** 24 + 32, 256
    weight = torch.zeros(n * 148, dtype=torch.uint8, device=DEVICE)
    sub_scales, super_scales = n * 128, n * 144
    for row, code, scale in [(2 ** 24 - 1, 0x11, 1), (n - 1, 0x22, 3)]:
        weight[row * 128:(row + 1) * 128] = code
        weight[sub_scales + row * 16:sub_scales + (row + 1) * 16] = torch.tensor(
            [scale, 0] * 8, dtype=torch.uint8)
        weight[super_scales + row * 4:super_scales + (row + 1) * 4] = torch.from_numpy(
            halves(1.0, 0.0).view(np.uint8))
    out, records = run(torch.ones(1, k, device=DEVICE), weight)
    assert [kernel_of(r) for r in records] == [expected_launch(torch.float32, 1, 1)[0]]
    assert out.shape == (1, n)
    assert (out[0, 2 ** 24 - 1].item(), out[0, n - 1].item()) == (256.0, 1536.0)
    assert out.abs().sum().item() == 1792.0
