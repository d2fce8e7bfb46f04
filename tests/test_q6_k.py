"""q6_k (qtype 26): the reference layout, and the vector kernels checked against the float16
model."""

import numpy as np
import pytest
import torch

from helpers import DEVICE, assert_bits_equal, bits_of, both_modes, launch
from reference import q6_k, vector_model
from vector_kernels import check_beyond_2_gib, check_large_k

QTYPE = 26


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


# ---------------------------------------------------------------------------------------------
# Kernels.

@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@both_modes
def test_planes_of_a_longer_buffer(device_class, dtype):
    # The bytes after the layout give no more rows and are never read (memory checks are on).
    device_class(0)
    buf = planes_case()
    x = np.random.default_rng(3).standard_normal((3, 1024)).astype(np.float32)
    out, _ = launch(torch.from_numpy(x).to(dtype).to(DEVICE), buf, QTYPE)
    xm = x if dtype == torch.float32 else x.astype(np.float16)
    assert_bits_equal(out, vector_model.generic(xm, q6_k.decode(buf, 32, 1024)), "planes")
    assert np.count_nonzero(out.numpy()) == 3


@pytest.mark.parametrize("cls, batch", [(2, 4), (1, 4), (0, 12)])
@both_modes
def test_large_k_against_float64(device_class, cls, batch):
    # K 11008: 43 super-blocks.
    device_class(cls)
    check_large_k(QTYPE, cls + batch, batch, cls, n=32, spread=0.1, bias=0.05)


@both_modes
def test_planes_beyond_2_gib(device_class):
    # 5 * 2^21 rows of 256 weights: the last rows' sub-scales and the whole super_scale plane
    # lie beyond 2^31 bytes. Every code is 33 (y 1): 256 weights of 2 sc.
    def plant(weight, n, row, i):
        plane4, sub_scales, super_scale = n * 64, n * 192, n * 208
        weight[row * 64:(row + 1) * 64] = 0xAA                # high bits 2: y = low bits
        weight[plane4 + row * 128:plane4 + (row + 1) * 128] = 0x11
        weight[sub_scales + row * 16:sub_scales + (row + 1) * 16] = (1, 3)[i]
        weight[super_scale + row * 2:super_scale + (row + 1) * 2] = torch.from_numpy(
            np.array([2.0], "<f2").view(np.uint8))

    device_class(1)
    n = 5 * 2 ** 21
    check_beyond_2_gib(QTYPE, n, 210, [0, n - 1], plant, 1, [512.0, 1536.0])
