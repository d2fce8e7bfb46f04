"""q4_1 (qtype 3): the reference layout, and the batch kernels checked against it."""

import numpy as np
import pytest

import batch_kernels as bk
from helpers import both_modes, half_of_bits, halves
from reference import q4_1

QTYPE = 3


# ---------------------------------------------------------------------------------------------
# Layout: the reader on hand-written bytes, and the kernels reading the same bytes.

@pytest.mark.parametrize("cls", [1, 0])
@both_modes
def test_layout_of_hand_written_buffer(device_class, cls):
    # in_features 128, output_size 2: codes in bytes 0-127, (d, m) pairs in 128-143.
    buf = np.zeros(144, np.uint8)
    buf[72] = 0xB3                           # row 1, block 0, byte 8: weight 8 code 3, 40 code 11
    buf[38] = 0x05                           # row 0, block 1, byte 6: weight 70 code 5
    buf[136:140] = halves(0.5, -2).view(np.uint8)     # row 1, block 0
    buf[132:136] = halves(0.25, 1).view(np.uint8)     # row 0, block 1
    w = q4_1.decode(buf, 2, 128)
    expected = np.zeros((2, 128), np.float16)
    expected[1, :64] = -2                    # code 0 is m
    expected[1, [8, 40]] = [-0.5, 3.5]
    expected[0, 64:] = 1
    expected[0, 70] = 2.25
    np.testing.assert_array_equal(w, expected)
    codes, d, m = q4_1.planes(buf, 2, 128)
    np.testing.assert_array_equal(q4_1.pack(codes, d, m), buf)

    # One-hot activation rows pick single weights out of both weight rows.
    device_class(cls)
    x = np.zeros((2, 128), np.float32)
    x[0, 40] = x[1, 70] = 1
    out, _ = bk.run(x, buf, QTYPE)
    np.testing.assert_array_equal(out.numpy(), [[0, 3.5], [2.25, 0]])


# Each weight is d * q rounded to half, then + m rounded to half; both forms of the kernel
# multiply with exactly that value (a one-hot activation copies it out).
@pytest.mark.parametrize("d, q, m, value", [
    (half_of_bits(0x3C01), 15, -15, 0.015625),   # 15.0146484375 rounds to 15.015625 first
    (half_of_bits(0x3C01), 12, -12, 0.015625),   # 12.01171875 is a tie, to even 12.015625
    (3.0, 0, -0.1, np.float16(-0.1)),            # code 0 is m exactly
    (0.0, 15, 0.75, 0.75),                       # d 0: every weight is m
    (8192.0, 8, -65504, np.inf),                 # the product overflows before m comes in
    (2.0, 15, np.nan, np.nan),
])
@pytest.mark.parametrize("cls, batch", [(1, 1), (2, 3), (6, 2)])
@both_modes
def test_decode_rounds_product_then_sum(device_class, d, q, m, value, cls, batch):
    codes = np.zeros((1, 128), np.uint8)
    codes[0, 37] = q
    buf = q4_1.pack(codes, halves(d, 1), halves(m, 0))
    w = q4_1.decode(buf, 1, 128)
    np.testing.assert_array_equal(w[0, 37], np.float16(value))

    device_class(cls)
    x = np.zeros((batch, 128), np.float32)
    x[:, 37] = 1
    out, _ = bk.run(x, buf, QTYPE)
    np.testing.assert_array_equal(out.numpy(), np.full((batch, 1), value, np.float32))


# ---------------------------------------------------------------------------------------------
# Kernels.

# Float activations are rounded to half on load: 65519 to 65504, 65520 and beyond to infinity.
@pytest.mark.parametrize("value, expected", [(65519, 65504), (65520, np.inf), (-1e6, -np.inf)])
@pytest.mark.parametrize("cls, batch", [(1, 2), (2, 2), (0, 2)])
@both_modes
def test_float_activations_saturate_to_infinity(device_class, value, expected, cls, batch):
    device_class(cls)
    codes = np.zeros((1, 128), np.uint8)
    codes[0, 100] = 1
    buf = q4_1.pack(codes, halves(1, 1), halves(0, 0))   # weight 100 is 1, every other 0
    x = np.zeros((batch, 128), np.float32)
    x[:, 100] = value
    out, _ = bk.run(x, buf, QTYPE)
    np.testing.assert_array_equal(out.numpy(), np.full((batch, 1), expected, np.float32))
