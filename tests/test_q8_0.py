"""q8_0 (qtype 8): the reference layout and model, and the vector kernels checked against them."""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from helpers import DEVICE, both_modes, launch
from reference import formats, q8_0, vector_model
from vector_kernels import check_beyond_2_gib, check_large_k, dispatch_table_case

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

@pytest.fixture(scope="module")
def table_case():
    # K 512: two steps; N 64: two work-groups of 32, four of 16, eight of 8.
    return dispatch_table_case(formats.of(QTYPE), 2)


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
        out, records = launch(x, weight, QTYPE)
        assert out.dtype == dtype and out.shape == (0, 64)
    assert records == []


# Worked sums, independent of the model: every product is exact, so the value shows the order.
@pytest.mark.parametrize("k, code, scale, expected", [
    (256, 2, 0.25, 128.0),     # each lane four terms of 0.5; 64 lanes of 2
    (4096, 1, 1.0, 4096.0),    # 16 step sums of 256
])
@pytest.mark.parametrize("cls, batch", [(2, 3), (2, 8), (0, 9), (1, 1)])
@both_modes
def test_uniform_weights(device_class, k, code, scale, expected, cls, batch):
    device_class(cls)
    buf = q8_0.pack(np.full((32, k), code, np.int8), np.full((32, k // 64), scale, np.float32))
    out, _ = launch(np.ones((batch, k), np.float32), buf, QTYPE)
    assert np.all(out.numpy() == expected)


@pytest.mark.parametrize("cls, batch, expected", [
    (2, 1, 2048), (2, 8, 2048),                  # exact-row form
    (2, 9, 2050), (0, 1, 2050), (1, 8, 2050),    # generic form
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@both_modes
def test_form_shows_in_rounding(device_class, cls, batch, expected, dtype):
    device_class(cls)
    x = np.repeat(form_fixture(), batch, axis=0)
    buf = q8_0.pack(np.ones((32, 512), np.int8), np.ones((32, 8), np.float32))
    out, _ = launch(torch.from_numpy(x).to(dtype).to(DEVICE), buf, QTYPE)
    assert out.tolist() == [[expected] * 32] * batch


@pytest.mark.parametrize("cls, batch", [(2, 4), (1, 4), (0, 12)])
@both_modes
def test_large_k_against_float64(device_class, cls, batch):
    device_class(cls)
    check_large_k(QTYPE, cls + batch, batch, cls, n=32)


@pytest.mark.parametrize("cls", [1, 2])
@both_modes
def test_code_plane_beyond_2_gib(device_class, cls):
    # 2^23 + 32 rows of 256 weights: the code rows past 2^23 start beyond 2^31 bytes.
    def plant(weight, n, row, i):
        code, d = [(1, 2.0), (3, 1.0)][i]
        weight[row * 256:(row + 1) * 256] = code
        scales = n * 256
        weight[scales + row * 16:scales + (row + 1) * 16] = torch.from_numpy(
            np.full(4, d, "<f4").view(np.uint8))

    device_class(cls)
    n = 2 ** 23 + 32
    check_beyond_2_gib(QTYPE, n, 272, [2 ** 23 - 1, n - 1], plant, cls, [512.0, 768.0])
