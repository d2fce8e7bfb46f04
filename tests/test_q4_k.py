"""q4_k (qtype 27): the reference layout, and the vector kernels checked against the float16
model."""

import numpy as np
import pytest
import torch

from helpers import both_modes, halves
from reference import q4_k
from vector_kernels import check_beyond_2_gib, check_large_k

QTYPE = 27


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


# ---------------------------------------------------------------------------------------------
# Kernels.

@pytest.mark.parametrize("cls, batch", [(2, 4), (1, 4), (0, 12)])
@both_modes
def test_large_k_against_float64(device_class, cls, batch):
    # K 11008: 43 super-blocks.
    device_class(cls)
    check_large_k(QTYPE, cls + batch, batch, cls, n=32, spread=0.1, bias=0.05)


@both_modes
def test_planes_beyond_2_gib(device_class):
    # 2^24 + 32 rows of 256 weights: the quants of rows past 2^24 start beyond 2^31 bytes, and
    # so do both scale planes.
    def plant(weight, n, row, i):
        code, scale = [(0x11, 1), (0x22, 3)][i]
        sub_scales, super_scales = n * 128, n * 144
        weight[row * 128:(row + 1) * 128] = code
        weight[sub_scales + row * 16:sub_scales + (row + 1) * 16] = torch.tensor(
            [scale, 0] * 8, dtype=torch.uint8)
        weight[super_scales + row * 4:super_scales + (row + 1) * 4] = torch.from_numpy(
            halves(1.0, 0.0).view(np.uint8))

    device_class(1)
    n = 2 ** 24 + 32
    check_beyond_2_gib(QTYPE, n, 148, [2 ** 24 - 1, n - 1], plant, 1, [256.0, 1536.0])
