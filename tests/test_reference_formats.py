"""The reference writers and readers of every format, checked against each other: a writer's
buffer has the size the registry's block gives, its parts pack back to the same bytes, and it
decodes to weights within the format's quantisation error."""

import numpy as np
import pytest

from reference import formats, fp6

FORMATS = [f.name for f in formats.FORMATS]


def per_weight(values, f, k):
    """Per-block values [N, K / block] spread over the block's weights."""
    return np.repeat(np.asarray(values, np.float32), f.block_weights, axis=1)


# Standard-normal weights (seed 1): the bound of |decoded - w| per weight from the buffer's own
# parts, and a bound of the mean error (None: none asked). (n, k, bound(w, f, parts), mean)
NORMAL_CASES = {
    "q4_0": (3, 192, lambda w, f, p: per_weight(p[1], f, 192) * 0.5 + 1e-3, None),
    # Code 0 is the value of largest magnitude; its negation clips to code 15, one step short.
    "q4_0_woq": (3, 192, lambda w, f, p: per_weight(np.abs(p[1]), f, 192) + 1e-3, None),
    "q4_1": (3, 192, lambda w, f, p: per_weight(p[1], f, 192) * 0.5 + 2e-3, None),
    "q8_0": (3, 192, lambda w, f, p: per_weight(p[1], f, 192) * 0.51 + 1e-3, None),
    # The widest gap between code values is 2 (from 4 to 6).
    "fp4": (3, 256, lambda w, f, p: per_weight(p[1], f, 256) * 1.0 + 1e-3, None),
    # The widest gap between code values is 128 of the largest value's 960 (832 to 960).
    "fp6": (3, 256, lambda w, f, p: per_weight(p[1], f, 256) * float(fp6.code_values()[31])
            * 64 / 960, None),
    "q4_k": (3, 512, lambda w, f, p: np.repeat(p[3].astype(np.float32), 256, axis=1)
             * np.repeat(p[1], 32, axis=1) + np.repeat(p[4].astype(np.float32), 256, axis=1),
             0.1),
    "q6_k": (3, 512, lambda w, f, p: np.repeat(p[2].astype(np.float32), 256, axis=1)
             * np.abs(np.repeat(p[1], 16, axis=1)), 0.05),
    # fp8: relative to the weight's magnitude, as for the uniform weights below.
    "fp8_e4m3": (3, 192, lambda w, f, p: np.abs(w) / 16 + 1e-3, None),
    "fp8_e5m2": (3, 192, lambda w, f, p: np.abs(w) / 8 + 1e-3, None),
    # fp16: one rounding to half, at width 4096 through the feature tiles.
    "fp16": (32, 4096, lambda w, f, p: np.abs(w) * 2.0 ** -11 + 2.0 ** -25, None),
}

# Uniform weights in [-1, 1) (seed 7) with row 3's weights 64 to 127 zero: the bound of
# |decoded - w| relative to max(|w|, floor), and whether the zero block decodes to zeros (the
# formats whose codes never decode to zero give it small non-zero weights).
# (n, k, relative bound, floor, zero block decodes to zeros)
UNIFORM_CASES = {
    "q4_0": (8, 256, 1 / 14, 1, True),
    "q4_1": (8, 256, 1 / 15, 1, True),
    "q4_0_woq": (8, 256, 1 / 8, 1, True),
    "q8_0": (8, 256, 0.51 / 127, 1, True),
    "fp8_e4m3": (8, 256, 1 / 16, 0, True),
    "fp8_e5m2": (8, 256, 1 / 8, 0, False),
    "fp4": (8, 256, 1 / 6, 1, False),
    "fp6": (8, 256, 1 / 15, 1, False),
    "q4_k": (8, 256, 1 / 12, 1, True),
    "q6_k": (8, 256, 1 / 50, 1, True),
    "fp16": (16, 256, 2.0 ** -11, 0, True),
}


def test_every_format_has_its_cases():
    assert sorted(NORMAL_CASES) == sorted(UNIFORM_CASES) == sorted(FORMATS)


def check_writer(f, w):
    """The writer's buffer for w: its size, the round trip of its parts, its decoded weights."""
    n, k = w.shape
    buf = f.quantize(w)
    assert buf.dtype == np.uint8 and buf.shape == (formats.weight_bytes(f.qtype, n, k),)
    parts = f.planes(buf, n, k)
    np.testing.assert_array_equal(f.pack(*parts), buf)
    dec = f.decode(buf, n, k)
    assert dec.shape == (n, k) and dec.dtype == np.float16
    return buf, parts, dec.astype(np.float32)


@pytest.mark.parametrize("name", FORMATS)
def test_round_trip_of_normal_weights(name):
    f = formats.BY_NAME[name]
    n, k, bound, mean = NORMAL_CASES[name]
    w = np.random.default_rng(1).standard_normal((n, k)).astype(np.float32)
    _, parts, dec = check_writer(f, w)
    err = np.abs(dec - w)
    assert np.all(err <= bound(w, f, parts)), float(err.max())
    if mean is not None:
        assert err.mean() < mean


@pytest.mark.parametrize("name", FORMATS)
def test_round_trip_of_uniform_weights_with_a_zero_block(name):
    f = formats.BY_NAME[name]
    n, k, bound, floor, zero = UNIFORM_CASES[name]
    w = np.random.default_rng(7).uniform(-1, 1, (n, k)).astype(np.float32)
    w[3, 64:128] = 0
    _, _, dec = check_writer(f, w)
    assert np.all(np.abs(dec - w) <= bound * np.maximum(np.abs(w), floor) + 1e-3)
    assert np.all(dec[3, 64:128] == 0) == zero


def test_fp16_buffer_keeps_every_bit():
    # Every pattern, NaN payloads included, through the tiles (width 4096) and the plain layout.
    f = formats.BY_NAME["fp16"]
    rng = np.random.default_rng(2)
    for n, k in [(32, 4096), (16, 11008)]:
        bits = rng.integers(0, 2 ** 16, (n, k), dtype=np.uint16)
        buf = f.quantize(bits.view(np.float16))
        np.testing.assert_array_equal(f.decode(buf, n, k).view(np.uint16), bits)
