"""q4_0_woq (qtype 34): the reference layout, and the batch kernels reading it."""

import numpy as np
import pytest

import batch_kernels as bk
from helpers import both_modes, half_of_bits, halves
from reference import q4_0_woq

QTYPE = 34


# ---------------------------------------------------------------------------------------------
# Layout: the reader on hand-written bytes, and the kernels reading the same bytes.

@pytest.mark.parametrize("cls", [1, 2, 0, 6])
@both_modes
def test_layout_of_hand_written_buffer(device_class, cls):
    # in_features 128, output_size 2: codes in bytes 0-127, scales in 128-135.
    buf = np.zeros(136, np.uint8)
    buf[:128] = 0x88                         # code 8: zero
    buf[97] = 0x3A                           # row 1, block 1, byte 1: weight 66 code 10, 67 code 3
    buf[2] = 0xC8                            # row 0, block 0, byte 2: weight 5 code 12
    buf[128:136] = halves(0.25, 0, 0, 0.5).view(np.uint8)
    w = q4_0_woq.decode(buf, 2, 128)
    expected = np.zeros((2, 128), np.float16)
    expected[1, [66, 67]] = [1.0, -2.5]
    expected[0, 5] = 1.0
    np.testing.assert_array_equal(w, expected)
    codes, d = q4_0_woq.planes(buf, 2, 128)
    np.testing.assert_array_equal(q4_0_woq.pack(codes, d), buf)

    # One-hot activation rows pick single weights out of both weight rows.
    device_class(cls)
    x = np.zeros((3, 128), np.float32)
    x[0, 66] = x[1, 67] = x[2, 5] = 1
    out, _ = bk.run(x, buf, QTYPE)
    np.testing.assert_array_equal(out.numpy(), [[0, 1.0], [0, -2.5], [1.0, 0]])


# Byte 13 of block 1 holds weights 90 (low nibble) and 91 (high nibble), each (q - 8) * d
# rounded once to half; both forms of the kernel multiply with exactly these values.
@pytest.mark.parametrize("byte, d, even, odd", [
    (0x00, 1.5, -12, -12),
    (0x88, 3.0, 0, 0),
    (0xF7, 0.5, -0.5, 3.5),
    (0xA3, 1.0, -5, 2),
    (0xF7, half_of_bits(0x3C01), -1.0009765625, 7.0078125),   # 7.0068359375 rounds up
    (0x80, 8188.0, -65504, 0),                                 # the largest finite half
    (0xF0, half_of_bits(0x0001), -2.0 ** -21, 7 * 2.0 ** -24),   # subnormal scale
])
@pytest.mark.parametrize("cls", [1, 2, 0, 6])
@both_modes
def test_decode_interleaves_nibbles(device_class, byte, d, even, odd, cls):
    buf = np.full(68, 0x88, np.uint8)
    buf[32 + 13] = byte
    buf[64:68] = halves(1, d).view(np.uint8)
    w = q4_0_woq.decode(buf, 1, 128)
    np.testing.assert_array_equal(w[0, 90:92], halves(even, odd))

    device_class(cls)
    x = np.zeros((2, 128), np.float32)
    x[0, 90] = x[1, 91] = 1
    out, _ = bk.run(x, buf, QTYPE)
    np.testing.assert_array_equal(out.numpy(), np.array([[even], [odd]], np.float32))
