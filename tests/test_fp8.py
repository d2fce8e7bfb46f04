"""fp8_e5m2 (qtype 19) and fp8_e4m3 (qtype 15) on the common path: the batch kernels checked
against the reference layouts and the float16 model."""

import numpy as np
import pytest
import torch

import batch_kernels as bk
from helpers import DEVICE, assert_bits_equal, both_modes, half_of_bits, kernel_of, on_device
from reference import batch_model, fp8



# ---------------------------------------------------------------------------------------------
# Decodes and planes, seen in the outputs of every form: K 128 (a single tail step) or 384,
# activations all 1.0.

FORMS = [(1, 1), (3, 4), (2, 1), (5, 4), (1, 5), (2, 7), (0, 1), (6, 3)]   # (class, batch)


def code_row_case(qtype, code, scale, k=128):
    codes = np.full((1, k), code, np.uint8)
    if qtype == 19:
        return fp8.e5m2.pack(codes)
    return fp8.e4m3.pack(codes, np.full((1, k // 64), scale, np.float32))


# Each code with its block scale and the weight it must decode to; the outputs of 128 ones
# against a row of that weight follow from the model.
@pytest.mark.parametrize("qtype, code, scale, weight", [
    (19, 0x00, None, 2.0 ** -17),            # not 0
    (19, 0x80, None, -(2.0 ** -17)),
    (19, 0x3C, None, 1.125),                 # e5m2 1.0
    (19, 0xBC, None, -1.125),
    (19, 0x7B, None, 61440.0),
    (15, 0x38, 256.0, 1.0625),               # e4m3 1.0 decodes to 2^-8 * 1.0625
    (15, 0x38, 1.0, 0.004150390625),
    (15, 0x7F, 1.0, 1.9375),                 # e4m3's NaN pattern is finite
    (15, 0x00, 1.0, 2.0 ** -18),             # subnormal, kept
    (15, 0xF8, 2.0, -2.125),
    (15, 0x38, 0.0, 0.0),
    (15, 0x38, 0.1, half_of_bits(0x0ECC)),   # the scale rounds to half (0x2E66) first
    (15, 0x38, 2.0 ** -10, 17 * 2.0 ** -22),  # a subnormal product is kept
    (15, 0x38, 65520.0, np.inf),             # the scale converts to an infinity
])
@pytest.mark.parametrize("cls, batch", FORMS)
@both_modes
def test_worked_codes(device_class, qtype, code, scale, weight, cls, batch):
    device_class(cls)
    x = torch.ones(batch, 128, device=DEVICE)
    out, record = bk.run(x, on_device(code_row_case(qtype, code, scale)), qtype)
    want = bk.expected_instance(qtype, torch.float32, cls, batch)
    assert kernel_of(record) == want
    model = batch_model.batch_forward(np.ones((batch, 128), np.float16),
                                      np.full((1, 128), weight, np.float16), bk.lanes(want))
    assert_bits_equal(out, model, want)


@pytest.mark.parametrize("cls, batch", FORMS)
@both_modes
def test_e4m3_scale_plane_indexing(device_class, cls, batch):
    # K 384 (nb 6), N 4: the scale of block 5 of row 3 is element 23, at byte 384 * 4 + 92;
    # it alone is non-zero and scales codes 320 to 383 of row 3.
    device_class(cls)
    buf = fp8.e4m3.pack(np.full((4, 384), 0x38, np.uint8), np.zeros((4, 6), np.float32))
    buf[384 * 4 + 92:384 * 4 + 96] = np.array([256.0], np.float32).view(np.uint8)
    out, _ = bk.run(torch.ones(batch, 384, device=DEVICE), on_device(buf), 15)
    assert out.tolist() == [[0.0, 0.0, 0.0, 68.0]] * batch


@pytest.mark.parametrize("length, outputs", [
    (272, [144.0, 144.0]),   # 68 bytes per 64 weights
    (256, [144.0]),          # the code plane alone holds fewer output features
    (135, []),               # less than one row: an empty launch
])
@both_modes
def test_e5m2_reads_no_byte_past_the_code_plane(device_class, length, outputs):
    # The 4 bytes per 64 weights behind the code plane are never read: NaN codes there change
    # nothing.
    device_class(2)
    buf = fp8.e5m2.pack(np.full((2, 128), 0x3C, np.uint8), filler=0x7F)[:length]
    out, record = bk.run(torch.ones(1, 128, device=DEVICE), on_device(buf), 19)
    assert kernel_of(record) == bk.expected_instance(19, torch.float32, 2, 1)
    assert out.tolist() == [outputs]


# ---------------------------------------------------------------------------------------------
# Loop shapes and precision.

@both_modes
def test_float_activations_beyond_half_become_infinities(device_class):
    device_class(3)
    x = np.ones((2, 128), np.float32)
    x[0, 5], x[1, 9] = 65520.0, -70000.0
    out, _ = bk.run(on_device(x), on_device(code_row_case(19, 0x3C, None)), 19)
    assert out.tolist() == [[np.inf], [-np.inf]]
