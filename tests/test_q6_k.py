"""q6_k (qtype 26): the reference layout, and the vector kernels checked against the float16
model."""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import q6_k, vector_model

DEVICE = "xpu:0"
# No exception object is kept: its traceback would hold the test's tensors past the test.
DTYPE_MESSAGE = "^unsupported dtype, only fp32 and fp16 are supported$"
QTYPE = 26


def bits_of(w):
    return np.asarray(w, np.float16).view(np.uint16)


# ---------------------------------------------------------------------------------------------
# Reference: reader checked on hand-written bytes, writer checked against the reader.

def test_decode_of_a_hand_written_super_block():
    buf = np.zeros(210, np.uint8)
    plane2, plane4, sub_scales, d = buf[:64], buf[64:192], buf[192:208], buf[208:]
    plane2[[0, 5, 63]] = [0xE4, 0x1B, 0xFF]
    plane4[[0, 4, 9, 13, 127]] = [0x5A, 0xF0, 0x7C, 0x21, 0xFF]
    sub_scales[:] = np.array([3, -2] + [1] * 13 + [-128], np.int8).view(np.uint8)
    d[:] = [0x66, 0x2E]                                   # 0.0999755859375
    # Every weight not listed has code 0 (y = -32): the sub-block's scale times -3.19921875.
    expected = np.repeat(np.array([0xC8CC, 0x4666] + [0xC266] * 13 + [0x5E66], np.uint16), 16)
    listed = {0: 0x464C, 4: 0x4200, 8: 0xB4CC, 12: 0xC8CC,     # sub-block 0 (sc 3)
              17: 0x4500, 21: 0x3A66, 25: 0xB666, 29: 0xC2CC,  # sub-block 1 (sc -2)
              243: 0xDA66, 247: 0xDA66, 251: 0xDE33, 255: 0xDE33}  # sub-block 15 (sc -128)
    for j, b in listed.items():
        expected[j] = b
    np.testing.assert_array_equal(bits_of(q6_k.decode(buf, 1, 256)[0]), expected)
    codes, sc, dd = q6_k.unpack(buf, 1, 256)
    np.testing.assert_array_equal(q6_k.pack(codes, sc, dd), buf)


def test_codes_spread_over_both_planes():
    # plane2 byte 0 0x1B, plane4 bytes 0 and 4 0xA5 and 0x3C: weights 0, 4, 8, 12 get the codes
    # 10, 21, 35 and 60; with d 0.5 and sub-scale -3 they are 33, 16.5, -4.5 and -42.
    buf = np.zeros(210, np.uint8)
    buf[0], buf[64], buf[68] = 0x1B, 0xA5, 0x3C
    buf[192] = np.array([-3], np.int8).view(np.uint8)[0]
    buf[208:210] = np.array([0.5], "<f2").view(np.uint8)
    codes, _, _ = q6_k.unpack(buf, 1, 256)
    assert codes[0, [0, 4, 8, 12]].tolist() == [10, 21, 35, 60]
    w = q6_k.decode(buf, 1, 256)[0]
    assert w[[0, 4, 8, 12]].tolist() == [33, 16.5, -4.5, -42]


@pytest.mark.parametrize("d_bits, sc, code, bits", [
    (0x3801, 3, 35, 0x4481),      # 4.50439453125 rounded once; d * sc rounded first: 4.5078125
    (0x4BFF, -128, 0, 0x7BFF),    # 15.9921875 * -128 * -32 = 65504
    (0x4C00, -128, 0, 0x7C00),    # 16 * -128 * -32 is beyond the half range: infinity
    (0x3C00, 0, 0, 0x8000),       # a zero sub-scale zeroes its sub-block (-0 for y < 0)
    (0x4C00, 5, 32, 0x0000),      # code 32 is y 0
])
def test_decode_rounds_once_to_half(d_bits, sc, code, bits):
    codes = np.full((1, 256), 32, np.uint8)
    codes[0, 200] = code                   # sub-block 12
    sub_scales = np.zeros((1, 16), np.int8)
    sub_scales[0, 12] = sc
    d = np.array([[d_bits]], np.uint16).view(np.float16)
    w = q6_k.decode(q6_k.pack(codes, sub_scales, d), 1, 256)
    assert int(bits_of(w[0, 200])) == bits


def planes_case():
    """in_features 1024, output_size 32: plane4 from byte 8192, sub_scales from 24576,
    super_scale from 26624, 26880 bytes in all; 209 more bytes are never read. Super-block
    (1, 2), index 6, lies at bytes 384-447, 8960-9087, 24672-24687 and 26636-26637."""
    buf = np.zeros(26880 + 209, np.uint8)
    buf[384:448] = 0xFF                    # high bits 3 for all 256 weights
    buf[8960:9088] = 0x21                  # low bits 2 and 1
    buf[24672:24688] = np.arange(1, 17, dtype=np.uint8)
    buf[26636:26638] = np.array([0.25], "<f2").view(np.uint8)
    return buf


def test_decode_places_slices_in_their_planes():
    w = q6_k.decode(planes_case(), 32, 1024)
    expected = np.zeros((32, 1024), np.float16)
    # The codes of sub-block j alternate (high nibble first) 50 and 49 in runs of four, that is
    # y 18 and 17, times 0.25 * (j + 1).
    y = np.tile(np.repeat([18, 17], 4), 32)
    expected[1, 512:768] = y * 0.25 * np.repeat(np.arange(1, 17), 16)
    np.testing.assert_array_equal(w, expected)


def test_quantize_round_trip():
    rng = np.random.default_rng(1)
    w = rng.standard_normal((3, 512)).astype(np.float32)
    buf = q6_k.quantize(w)
    assert buf.dtype == np.uint8 and buf.shape == (3 * 2 * 210,)
    codes, sc, d = q6_k.unpack(buf, 3, 512)
    np.testing.assert_array_equal(q6_k.pack(codes, sc, d), buf)
    err = np.abs(q6_k.decode(buf, 3, 512).astype(np.float32) - w)
    step = np.repeat(d.astype(np.float32), 256, axis=1) * np.abs(np.repeat(sc, 16, axis=1))
    assert np.all(err <= step)
    assert err.mean() < 0.05


# ---------------------------------------------------------------------------------------------
# Kernels.

def expected_launch(dtype, device_class, batch):
    """(instance, work-group size) of a non-empty batch."""
    t = "float" if dtype == torch.float32 else "sycl::half"
    return (f"vector_forward_kernel_q6_k<{t}, {batch % 8 or 8}, 8, 1>",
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
    buf = q6_k.quantize((rng.standard_normal((n, k)) * 0.1 + bias).astype(np.float32))
    return x, buf, q6_k.decode(buf, n, k)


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


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_planes_of_a_longer_buffer(device_class, dtype):
    # The bytes after the layout give no more rows and are never read (memory checks are on).
    device_class(0)
    buf = planes_case()
    x = np.random.default_rng(3).standard_normal((3, 1024)).astype(np.float32)
    out, _ = run(torch.from_numpy(x).to(dtype).to(DEVICE), buf)
    xm = x if dtype == torch.float32 else x.astype(np.float16)
    assert_bits_equal(out, vector_model.generic(xm, q6_k.decode(buf, 32, 1024)), "planes")
    assert np.count_nonzero(out.numpy()) == 3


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
    # 5 * 2^21 rows of 256 weights: the last rows' sub-scales and the whole super_scale plane
    # lie beyond 2^31 bytes.
    device_class(1)
    n, k = 5 * 2 ** 21, 256
    weight = torch.zeros(n * 210, dtype=torch.uint8, device=DEVICE)
    plane4, sub_scales, super_scale = n * 64, n * 192, n * 208
    for row, sc in [(0, 1), (n - 1, 3)]:
        weight[row * 64:(row + 1) * 64] = 0xAA                # high bits 2: y = low bits
        weight[plane4 + row * 128:plane4 + (row + 1) * 128] = 0x11
        weight[sub_scales + row * 16:sub_scales + (row + 1) * 16] = sc
        weight[super_scale + row * 2:super_scale + (row + 1) * 2] = torch.from_numpy(
            np.array([2.0], "<f2").view(np.uint8))
    out, records = run(torch.ones(1, k, device=DEVICE), weight)
    assert [kernel_of(r) for r in records] == [expected_launch(torch.float32, 1, 1)[0]]
    assert out.shape == (1, n)
    # Every code is 33 (y 1): 256 weights of 2 sc.
    assert (out[0, 0].item(), out[0, n - 1].item()) == (512.0, 1536.0)
    assert out.abs().sum().item() == 2048.0
