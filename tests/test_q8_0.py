"""q8_0 (qtype 8): the reference layout and model, and the vector kernels checked against them."""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import q8_0, vector_model

DEVICE = "xpu:0"
# No exception object is kept: its traceback would hold the test's tensors past the test.
DTYPE_MESSAGE = "^unsupported dtype, only fp32 and fp16 are supported$"
QTYPE = 8


# ---------------------------------------------------------------------------------------------
# Reference: reader checked on hand-written bytes, writer checked against the reader.

def test_decode_places_codes_and_scales_in_their_planes():
    # in_features 256, output_size 32: code plane bytes 0-8191, scale plane 8192-8703.
    buf = np.zeros(8704 + 67, np.uint8)        # 67 bytes more than the layout, never read
    buf[5 * 256 + 70] = 0x80                   # row 5, weight 70: code -128
    buf[5 * 256 + 200] = 0x05                  # row 5, weight 200: code 5
    scale_at = 8192 + (5 * 4 + 1) * 4          # row 5, block 1
    buf[scale_at:scale_at + 4] = np.array([0.5], "<f4").view(np.uint8)
    scale_at = 8192 + (5 * 4 + 3) * 4          # row 5, block 3
    buf[scale_at:scale_at + 4] = np.array([-2.0], "<f4").view(np.uint8)
    w = q8_0.decode(buf, 32, 256)
    expected = np.zeros((32, 256), np.float16)
    expected[5, 70] = -64                      # no symmetric clamp of -128
    expected[5, 200] = -10                     # a negative scale negates its block
    np.testing.assert_array_equal(w, expected)
    codes, scales = q8_0.unpack(buf, 32, 256)
    np.testing.assert_array_equal(q8_0.pack(codes, scales), buf[:8704])


# The scale is rounded to half before the product: 0.1 * 3 would round to 0.300048828125.
@pytest.mark.parametrize("scale, code, bits", [
    (0.1, 3, 0x34CC),             # 0.2998046875
    (1 / 3, -77, 0xCE6A),         # -25.65625
    (1e-5, -128, 0x9540),         # a subnormal half scale
    (-0.5, -128, 0x5400),         # 64
    (0.0, 127, 0x0000),
    (70000.0, 1, 0x7C00),         # beyond the half range: infinity
])
def test_decode_rounds_scale_then_product(scale, code, bits):
    codes = np.zeros((1, 64), np.int8)
    codes[0, 9] = code
    w = q8_0.decode(q8_0.pack(codes, np.array([[scale]], np.float32)), 1, 64)
    assert int(w[0, 9:10].view(np.uint16)[0]) == bits


def test_quantize_round_trip():
    rng = np.random.default_rng(1)
    w = rng.standard_normal((3, 192)).astype(np.float32)
    buf = q8_0.quantize(w)
    assert buf.dtype == np.uint8 and buf.shape == (3 * 3 * 68,)
    codes, scales = q8_0.unpack(buf, 3, 192)
    np.testing.assert_array_equal(q8_0.pack(codes, scales), buf)
    step = np.repeat(scales.astype(np.float32), 64, axis=1)
    assert np.all(np.abs(q8_0.decode(buf, 3, 192).astype(np.float32) - w) <= step * 0.51 + 1e-3)


def form_fixture(k=512):
    """2048 at column 0 and ones at columns 64 and 192 against weights of 1: the generic form
    pairs the ones before they meet 2048 (2050); the exact-row form adds each one to 2048 in
    lane 0, where it rounds away (2048)."""
    x = np.zeros((1, k), np.float32)
    x[0, [0, 64, 192]] = [2048, 1, 1]
    return x


def test_model_forms_sum_in_their_own_order():
    x = form_fixture()
    w = np.ones((1, 512), np.float16)
    assert vector_model.generic(x, w)[0, 0] == 2050
    assert vector_model.exact_rows(x, w)[0, 0] == 2048


# ---------------------------------------------------------------------------------------------
# Kernels.

def exact_rows_form(device_class, batch):
    return device_class == 2 and 1 <= batch <= 8


def expected_launch(dtype, device_class, batch):
    """(instance, work-group size, local memory bytes) of a non-empty batch."""
    t = "float" if dtype == torch.float32 else "sycl::half"
    if exact_rows_form(device_class, batch):
        gs = 8 if batch <= 2 else 16 if batch <= 4 else 32
        return f"vector_forward_kernel_q8_0_mtl<{t}, {batch}, 4, {gs}>", gs, batch * 512
    tail = batch % 8 or 8
    gs = 16 if device_class == 1 else 32
    return f"vector_forward_kernel_q8_0<{t}, {tail}, 8, 4>", gs, 32768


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


def random_case(rng, rows, k, n):
    x = rng.standard_normal((rows, k)).astype(np.float32)
    buf = q8_0.quantize(rng.standard_normal((n, k)).astype(np.float32) * 0.1)
    return x, buf, q8_0.decode(buf, n, k)


@pytest.fixture(scope="module")
def table_case():
    # K 512: two steps; N 64: two work-groups of 32, four of 16, eight of 8.
    rng = np.random.default_rng(2)
    x, buf, w = random_case(rng, 48, 512, 64)
    models = {}
    for dtype in (torch.float32, torch.float16):
        xm = x if dtype == torch.float32 else x.astype(np.float16)
        models[dtype] = {"generic": vector_model.generic(xm, w),
                         "exact": vector_model.exact_rows(xm, w)}
    return x, torch.from_numpy(buf).to(DEVICE), models


@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_dispatch_every_batch_size(table_case, device_class, dtype, cls):
    x, weight, models = table_case
    device_class(cls)
    for batch in range(1, 49):
        # Each batch in an allocation of its own, so a read past its rows is caught.
        out, records = run(torch.from_numpy(x[:batch]).to(dtype).to(DEVICE), weight)
        instance, gs, slm = expected_launch(dtype, cls, batch)
        assert [(kernel_of(r), r["local_range"], r["global_range"], r["slm_bytes"], r["name"])
                for r in records] == [(instance, (gs,), (64,), slm, "batch forward kernel")]
        assert out.dtype == dtype and out.shape == (batch, 64)
        form = "exact" if exact_rows_form(cls, batch) else "generic"
        assert_bits_equal(out, models[dtype][form][:batch], f"batch {batch}, {instance}")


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


@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_empty_batch(table_case, device_class, dtype, cls):
    # Device class 2 refuses it; elsewhere the output has no rows and nothing is launched.
    _, weight, _ = table_case
    device_class(cls)
    x = torch.zeros(0, 512, dtype=dtype, device=DEVICE)
    if cls == 2:
        with hostxpu.profile() as records:
            with pytest.raises(RuntimeError, match="^unsupported batch size: 0$"):
                quarvel.batch_forward(x, weight, QTYPE)
    else:
        out, records = run(x, weight)
        assert out.dtype == dtype and out.shape == (0, 64)
    assert records == []


@pytest.mark.parametrize("cls, batch", [(0, 1), (2, 1), (2, 0), (2, 9), (1, 48)])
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


# Worked sums, independent of the model: every product is exact, so the value shows the order.
@pytest.mark.parametrize("k, code, scale, expected", [
    (256, 2, 0.25, 128.0),     # each lane four terms of 0.5; 64 lanes of 2
    (4096, 1, 1.0, 4096.0),    # 16 step sums of 256
])
@pytest.mark.parametrize("cls, batch", [(2, 3), (2, 8), (0, 9), (1, 1)])
def test_uniform_weights(device_class, k, code, scale, expected, cls, batch):
    device_class(cls)
    buf = q8_0.pack(np.full((32, k), code, np.int8), np.full((32, k // 64), scale, np.float32))
    out, _ = run(np.ones((batch, k), np.float32), buf)
    assert np.all(out.numpy() == expected)


@pytest.mark.parametrize("cls, batch, expected", [
    (2, 1, 2048), (2, 8, 2048),                  # exact-row form
    (2, 9, 2050), (0, 1, 2050), (1, 8, 2050),    # generic form
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_form_shows_in_rounding(device_class, cls, batch, expected, dtype):
    device_class(cls)
    x = np.repeat(form_fixture(), batch, axis=0)
    buf = q8_0.pack(np.ones((32, 512), np.int8), np.ones((32, 8), np.float32))
    out, _ = run(torch.from_numpy(x).to(dtype).to(DEVICE), buf)
    assert out.tolist() == [[expected] * 32] * batch


@pytest.mark.parametrize("cls, batch", [(2, 4), (1, 4), (0, 12)])
def test_large_k_against_float64(device_class, cls, batch):
    # K 11008: 43 steps. Products lean positive, so sums grow and the bound is a fraction of
    # the result.
    device_class(cls)
    k, n = 11008, 32
    rng = np.random.default_rng(cls + batch)
    x = np.abs(rng.standard_normal((batch, k)) * 0.5).astype(np.float32)
    buf = q8_0.quantize((rng.standard_normal((n, k)) * 0.05 + 0.03).astype(np.float32))
    w = q8_0.decode(buf, n, k)
    out, records = run(x, buf)
    form = "exact" if exact_rows_form(cls, batch) else "generic"
    model = vector_model.exact_rows if form == "exact" else vector_model.generic
    assert_bits_equal(out, model(x, w), kernel_of(records[0]))

    exact, bound = vector_model.error_bound(x, w, form)
    err = np.abs(out.numpy().astype(np.float64) - exact)
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.25 * np.abs(exact))


@pytest.mark.parametrize("cls", [1, 2])
def test_code_plane_beyond_2_gib(device_class, cls):
    # 2^23 + 32 rows of 256 weights: the code rows past 2^23 start beyond 2^31 bytes.
    device_class(cls)
    n, k = 2 ** 23 + 32, 256
    weight = torch.zeros(n * 272, dtype=torch.uint8, device=DEVICE)
    scales = n * 256
    for row, code, d in [(2 ** 23 - 1, 1, 2.0), (n - 1, 3, 1.0)]:
        weight[row * 256:(row + 1) * 256] = code
        weight[scales + row * 16:scales + (row + 1) * 16] = torch.from_numpy(
            np.full(4, d, "<f4").view(np.uint8))
    out, records = run(torch.ones(1, k, device=DEVICE), weight)
    assert [kernel_of(r) for r in records] == [expected_launch(torch.float32, cls, 1)[0]]
    assert out.shape == (1, n)
    assert (out[0, 2 ** 23 - 1].item(), out[0, n - 1].item()) == (512.0, 768.0)
    assert out.abs().sum().item() == 1280.0
