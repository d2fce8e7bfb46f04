"""q4_0 (qtype 2): the reference layout and model, and the batch kernels checked against them."""

import numpy as np
import pytest
import torch

import batch_kernels as bk
from helpers import DEVICE, assert_bits_equal, both_modes, halves
from reference import batch_model, q4_0

QTYPE = 2


# ---------------------------------------------------------------------------------------------
# Reference: reader checked on hand-written bytes, writer checked against the reader.

def test_decode_block_of_hand_written_bytes():
    codes = np.full(32, 0x88, np.uint8)
    codes[0], codes[1], codes[31] = 0x8F, 0x10, 0x7A
    buf = np.concatenate([codes, np.array([0x00, 0x38], np.uint8)])  # scale 0.5
    w = q4_0.decode(buf, 1, 64)[0]
    expected = np.zeros(64, np.float16)
    expected[[0, 32, 1, 33, 31, 63]] = [3.5, 0, -4, -3.5, 1, -0.5]
    np.testing.assert_array_equal(w, expected)
    c, d = q4_0.unpack(buf, 1, 64)
    np.testing.assert_array_equal(q4_0.pack(c, d), buf)


@pytest.mark.parametrize("scale_bits, code, value", [
    (0x3C01, 15, 7.0078125),     # 7.0068359375 rounds up
    (0x3C01, 13, 5.00390625),    # 5.0048828125 rounds down
    (0x3C01, 11, 3.00390625),    # tie, to even
    (0x3C01, 14, 6.0078125),     # tie, to even
    (0x3C01, 9, 1.0009765625),
    (0x3C01, 10, 2.001953125),
    (0x3C01, 12, 4.00390625),
    (0x7000, 0, -np.inf),        # -65536 is beyond the half range
    (0x7000, 15, 57344.0),
    (0x7000, 8, 0.0),
])
def test_decode_rounds_each_weight_once(scale_bits, code, value):
    scale = np.array([scale_bits], np.uint16).view(np.float16)
    codes = np.full((1, 64), 8, np.uint8)
    codes[0, 5] = code
    w = q4_0.decode(q4_0.pack(codes, scale), 1, 64)
    assert w[0, 5] == np.float16(value)


def test_decode_places_codes_and_scales_in_their_planes():
    # in_features 1024, output_size 4: code plane bytes 0-2047, scale plane 2048-2175.
    buf = np.zeros(2176 + 33, np.uint8)   # 33 bytes more than the layout, never read
    buf[:2048] = 0x88
    buf[1372] = 0xF8                      # high nibble of row 2, block 10, byte 28: code 15
    buf[2132:2134] = [0x00, 0x3C]         # scale of row 2, block 10: 1.0
    w = q4_0.decode(buf, 4, 1024)
    expected = np.zeros((4, 1024), np.float16)
    expected[2, 700] = 7
    np.testing.assert_array_equal(w, expected)


def test_model_sums_lanes_by_halves():
    assert batch_model.pairwise_halves(halves(1, 1, 2048, 0)) == 2048  # (1+2048)+(1+0)
    # 2048 at k 0, ones at k 16 and 48: 32 lanes keep the ones together (2048 + 2), 16 lanes
    # add each to 2048 alone, where it rounds away.
    x = np.zeros((1, 64), np.float32)
    x[0, [0, 16, 48]] = [2048, 1, 1]
    w = np.ones((1, 64), np.float16)
    assert batch_model.batch_forward(x, w, 32)[0, 0] == 2050
    assert batch_model.batch_forward(x, w, 16)[0, 0] == 2048


# ---------------------------------------------------------------------------------------------
# Kernels.

# 2048 at k 0 and ones at k 16 and 48 against weights of 1: 2050 with 32 lanes, 2048 with 16.
@pytest.mark.parametrize("cls, batch, expected", [
    (1, 1, 2050), (3, 8, 2050), (1, 9, 2050),
    (2, 1, 2048), (5, 8, 2048), (0, 1, 2048), (6, 9, 2048),
])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@both_modes
def test_lane_count_shows_in_rounding(device_class, cls, batch, expected, dtype):
    device_class(cls)
    x = np.zeros((batch, 128), np.float32)
    x[:, [0, 16, 48]] = [2048, 1, 1]
    buf = q4_0.pack(np.full((1, 128), 9, np.uint8), np.ones((1, 2), np.float16))
    out, _ = bk.run(torch.from_numpy(x).to(dtype).to(DEVICE), buf, QTYPE)
    assert out.tolist() == [[expected]] * batch


@pytest.mark.parametrize("layout", ["transposed", "offset"])
@both_modes
def test_activations_made_dense(device_class, layout):
    device_class(1)
    rng = np.random.default_rng(5)
    x, buf, w = bk.random_case(QTYPE, rng, 4, 256, 30)
    if layout == "transposed":
        xd = torch.from_numpy(np.ascontiguousarray(x.T)).to(DEVICE).t()
    else:   # contiguous, but starting 4 bytes into its storage
        xd = torch.from_numpy(np.concatenate([np.zeros(1, np.float32), x.reshape(-1)])).to(DEVICE)[1:].view(4, 256)
    assert not xd.is_contiguous() or xd.storage_offset() == 1
    out, _ = bk.run(xd, torch.from_numpy(buf).to(DEVICE), QTYPE)
    assert_bits_equal(out, batch_model.batch_forward(x, w, 32), layout)
