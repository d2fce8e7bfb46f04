"""fp4 (qtype 16): the reference layout and model, and the vector kernels checked against them."""

import numpy as np
import pytest
import torch

from helpers import DEVICE, both_modes, half_of_bits, spike
from reference import fp4
from vector_kernels import check_beyond_2_gib, check_large_k, is_exact_rows, run

QTYPE = 16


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


# ---------------------------------------------------------------------------------------------
# Kernels.

def constant_weight(n, k, code_byte, scale_bits):
    codes = np.full(n * k // 2, code_byte, np.uint8)
    scales = np.full(n * k // 64, scale_bits, np.uint16).view(np.uint8)
    return np.concatenate([codes, scales])


# Hand-computed results on uniform weights, through each form: (activations of one row, code
# byte, scale, expected result of every weight row).
def ones(k):
    return np.ones(k, np.float32)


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
    # 2048 * 1.5; without the rounding of the activation, 3073.5 would round to 3074.
    ("float 2049 rounds to 2048", spike(256, [(10, 2049.0)]), 0x33, 0x3C00, 3072.0, 3072.0),
    ("float 65520 is infinite", spike(256, [(10, 65520.0)]), 0x22, 0x3C00, np.inf, np.inf),
    ("product overflows", spike(256, [(0, 2.0)]), 0x77, 0x7000, np.inf, np.inf),  # 2 * 6 * 8192
]


@pytest.mark.parametrize("name, row, code_byte, scale_bits, generic, exact", HAND_CASES,
                         ids=[c[0] for c in HAND_CASES])
@pytest.mark.parametrize("cls, batch", [(2, 1), (2, 3), (2, 8), (0, 1), (1, 9), (3, 16)])
@both_modes
def test_hand_computed_results(device_class, name, row, code_byte, scale_bits, generic, exact,
                               cls, batch):
    device_class(cls)
    k, n = row.size, 32
    x = np.tile(row, (batch, 1))
    w = torch.from_numpy(constant_weight(n, k, code_byte, scale_bits)).to(DEVICE)
    out, record = run(torch.from_numpy(x).to(DEVICE), w, QTYPE)
    expected = exact if is_exact_rows(record["kernel"]) else generic
    assert out.numpy().tolist() == [[expected] * n] * batch


@pytest.mark.parametrize("cls, batch", [(2, 3), (2, 8), (0, 9), (1, 3), (5, 17)])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("column, expected", [(37, -1.0), (5, -2.0), (64, 0.5)])
@both_modes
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
    xd, wd = torch.from_numpy(x).to(dtype).to(DEVICE), torch.from_numpy(buf).to(DEVICE)
    out, _ = run(xd, wd, QTYPE)
    want = np.zeros((batch, n), np.float32)
    want[r, :] = 0.03125
    want[r, target] = expected
    np.testing.assert_array_equal(out.numpy().astype(np.float32), want)


@pytest.mark.parametrize("cls, batch", [(2, 4), (0, 4), (2, 12), (1, 7)])
@both_modes
def test_large_k_against_float64(device_class, cls, batch):
    device_class(cls)
    check_large_k(QTYPE, cls + batch, batch, cls)


@both_modes
def test_code_plane_beyond_2_gib(device_class):
    def plant(weight, n, row, i):
        weight[row * 128:(row + 1) * 128] = (0x22, 0x33)[i]     # 1.0, then 1.5
        scales = n * 128 + row * 8
        weight[scales:scales + 8] = torch.tensor([0x00, 0x3C] * 4, dtype=torch.uint8)

    device_class(2)
    n = 2 ** 24 + 32
    check_beyond_2_gib(QTYPE, n, 136, [2 ** 24 - 1, n - 1], plant, 2, [256.0, 384.0])
