"""fp6 (qtype 29): the reference layout and model, and the vector kernels checked against them."""

import numpy as np
import pytest
import torch

from helpers import DEVICE, both_modes, spike
from reference import fp6
from vector_kernels import check_beyond_2_gib, check_large_k, is_exact_rows, run

QTYPE = 29
TINY = 2.0 ** -17          # code 0
LARGEST = 960 * 2.0 ** -17  # code 31


# ---------------------------------------------------------------------------------------------
# Reference: reader checked on hand-written bytes, writer checked against the reader.

def test_code_table():
    c = np.arange(32)
    e, m = c >> 2, c & 3
    magnitude = np.where(e == 0, 2 * m + 1, (9 + 2 * m) * 2.0 ** (e - 1)) * TINY
    values = fp6.code_values()
    np.testing.assert_array_equal(values[:32], magnitude)
    np.testing.assert_array_equal(values[32:], -magnitude)
    bits = values.view(np.uint16)
    assert (bits[0], bits[32], bits[31], bits[63]) == (0x0080, 0x8080, 0x1F80, 0x9F80)


# The position of the six bits of weight 16 l + r of a block: (r, plane4 byte, nibble,
# plane2 byte, shift of the bit pair (c5, c4)); add 8 l to the plane4 and 4 l to the plane2 byte.
POSITIONS = [
    (0, 1, "high", 1, 6), (1, 3, "high", 3, 6), (2, 0, "high", 0, 6), (3, 2, "high", 2, 6),
    (4, 1, "low", 1, 4), (5, 3, "low", 3, 4), (6, 0, "low", 0, 4), (7, 2, "low", 2, 4),
    (8, 5, "high", 1, 2), (9, 7, "high", 3, 2), (10, 4, "high", 0, 2), (11, 6, "high", 2, 2),
    (12, 5, "low", 1, 0), (13, 7, "low", 3, 0), (14, 4, "low", 0, 0), (15, 6, "low", 2, 0),
]


@pytest.mark.parametrize("r, p4, nibble, p2, shift", POSITIONS)
@pytest.mark.parametrize("group", [0, 3])
def test_bit_positions_of_a_block(r, p4, nibble, p2, shift, group):
    # Block 1 of a two-block row gets code 0b101101 (45) at weight 16 group + r, codes 0
    # elsewhere; scales 1.0.
    buf = np.zeros(2 * 50, np.uint8)
    buf[32 + 8 * group + p4] = 0xD0 if nibble == "high" else 0x0D
    buf[64 + 16 + 4 * group + p2] = 0b10 << shift
    buf[96:100] = [0x00, 0x3C, 0x00, 0x3C]
    w = fp6.decode(buf, 1, 128)[0]
    expected = np.full(128, TINY, np.float16)
    expected[64 + 16 * group + r] = fp6.code_values()[45]
    np.testing.assert_array_equal(w, expected)
    codes = np.zeros((1, 128), np.uint8)
    codes[0, 64 + 16 * group + r] = 45
    np.testing.assert_array_equal(fp6.pack(codes, np.ones((1, 2), np.float16)), buf)


def test_planes_of_a_buffer():
    # K 256, N 32: plane4 bytes 0-4095, plane2 4096-6143, scales 6144-6399. Row 5, block 3:
    # plane4 at 5 * 128 + 96, plane2 at 4096 + 5 * 64 + 48, scale at 6144 + (5 * 4 + 3) * 2.
    n, k = 32, 256
    buf = np.zeros(n * k // 64 * 50, np.uint8)
    assert buf.size == 6400
    buf[4096 + 5 * 64 + 48 + 1] = 0xC0    # weight 0 of the block: c5 c4 = 1 1
    buf[5 * 128 + 96 + 1] = 0xF0          # and c3..c0 = 1111: code 63
    buf[6144 + 46:6144 + 48] = [0x00, 0xC0]  # scale -2.0
    w = fp6.decode(buf, n, k)
    expected = np.zeros((n, k), np.float16)
    expected[5, 192:256] = -2 * TINY
    expected[5, 192] = 2 * LARGEST
    np.testing.assert_array_equal(w, expected)


# ---------------------------------------------------------------------------------------------
# Kernels.

def constant_weight(n, k, plane4_byte, plane2_byte, scale_bits):
    return np.concatenate([np.full(n * k // 2, plane4_byte, np.uint8),
                           np.full(n * k // 4, plane2_byte, np.uint8),
                           np.full(n * k // 64, scale_bits, np.uint16).view(np.uint8)])


# Hand-computed results on uniform weights: (activations of one row, plane4 byte, plane2 byte,
# scale, expected result of every weight row in the generic and the exact-row form).
# Bytes 0xCC / 0x55 make every code 28 (1.125 * 2^-8), 1.125 at scale 256; plane2 0xFF makes
# it code 60, -1.125. All bytes 0 at scale 32768 give weights of 0.25.
HAND_CASES = [
    ("code 28", spike(256, [], 1.0), 0xCC, 0x55, 0x5C00, 288.0, 288.0),
    ("code 28, two steps", spike(512, [], 1.0), 0xCC, 0x55, 0x5C00, 576.0, 576.0),
    ("code 60", spike(256, [], 1.0), 0xCC, 0xFF, 0x5C00, -288.0, -288.0),
    ("scale 0 gives 0", spike(256, [], 1.0), 0xFF, 0xFF, 0x0000, 0.0, 0.0),
    ("one big product", spike(256, [(3, 8188.0)], 4.0), 0x00, 0x00, 0x7800, 2302.0, 2300.0),
    ("big lane, next step", spike(512, [(0, 8192.0), (256, 4.0), (257, 4.0)]), 0x00, 0x00,
     0x7800, 2050.0, 2048.0),
    # 2048 * 1.125; without the rounding of the activation, 2305.125 would round to 2306.
    ("float 2049 rounds to 2048", spike(256, [(10, 2049.0)]), 0xCC, 0x55, 0x5C00, 2304.0,
     2304.0),
]


@pytest.mark.parametrize("name, row, p4, p2, scale_bits, generic, exact", HAND_CASES,
                         ids=[c[0] for c in HAND_CASES])
@pytest.mark.parametrize("cls, batch", [(2, 1), (2, 3), (2, 8), (0, 1), (1, 9), (3, 16)])
@both_modes
def test_hand_computed_results(device_class, name, row, p4, p2, scale_bits, generic, exact,
                               cls, batch):
    device_class(cls)
    k, n = row.size, 32
    x = np.tile(row, (batch, 1))
    w = torch.from_numpy(constant_weight(n, k, p4, p2, scale_bits)).to(DEVICE)
    out, record = run(torch.from_numpy(x).to(DEVICE), w, QTYPE)
    expected = exact if is_exact_rows(record["kernel"]) else generic
    assert out.numpy().tolist() == [[expected] * n] * batch


# (column, its plane4 byte and nibble shift, its plane2 byte and bit-pair shift)
ORDER_CASES = [(0, 1, 4, 1, 6), (1, 3, 4, 3, 6), (2, 0, 4, 0, 6), (4, 1, 0, 1, 4),
               (8, 5, 4, 1, 2), (63, 30, 0, 14, 0), (64 + 21, 32 + 11, 0, 16 + 7, 4)]


@pytest.mark.parametrize("cls, batch", [(2, 3), (2, 8), (0, 9), (1, 3), (5, 17)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("column, p4, p4_shift, p2, p2_shift", ORDER_CASES)
@both_modes
def test_weight_order(device_class, cls, batch, dtype, column, p4, p4_shift, p2, p2_shift):
    # Weight row 21: codes 0 but code 31 at `column`; its blocks scaled by 2.0, the other
    # rows' by 1.0. Activation row `batch - 2` (or 0) has a single 1.0 at `column`.
    device_class(cls)
    n, k, target, r = 32, 512, 21, max(batch - 2, 0)
    buf = constant_weight(n, k, 0x00, 0x00, 0x3C00)
    buf[target * 256 + p4] = 0xF << p4_shift
    buf[n * k // 2 + target * 128 + p2] = 0b01 << p2_shift
    scales = n * k // 64 * 48 + target * 16
    buf[scales:scales + 16] = np.tile([0x00, 0x40], 8)
    x = np.zeros((batch, k), np.float32)
    x[r, column] = 1.0
    xd, wd = torch.from_numpy(x).to(dtype).to(DEVICE), torch.from_numpy(buf).to(DEVICE)
    out, _ = run(xd, wd, QTYPE)
    want = np.zeros((batch, n), np.float32)
    want[r, :] = np.float16(TINY)
    want[r, target] = 2 * LARGEST
    np.testing.assert_array_equal(out.numpy().astype(np.float32), want)


@pytest.mark.parametrize("cls, batch", [(2, 4), (0, 4), (2, 12), (1, 7)])
@both_modes
def test_large_k_against_float64(device_class, cls, batch):
    device_class(cls)
    check_large_k(QTYPE, 10 + cls + batch, batch, cls)


@both_modes
def test_code_planes_beyond_2_gib(device_class):
    def plant(weight, n, row, i):
        # Code 28 (1.125 * 2^-8) at scale 256, then at scale 512.
        weight[row * 128:(row + 1) * 128] = 0xCC
        weight[n * 128 + row * 64:n * 128 + (row + 1) * 64] = 0x55
        scales = n * 192 + row * 8
        weight[scales:scales + 8] = torch.tensor([0x00, (0x5C, 0x60)[i]] * 4, dtype=torch.uint8)

    device_class(1)
    n = 2 ** 24 + 32
    check_beyond_2_gib(QTYPE, n, 200, [2 ** 24 - 1, n - 1], plant, 1, [288.0, 576.0])
