"""The numpy oracle of the tiled path: byte layouts of q4_1, q4_0_woq, fp8_e4m3, fp8_e5m2 and the
order of operations of the tiled kernels, checked against hand-built buffers and hand-worked
sums."""
import numpy as np
import pytest

from helpers import bits_of
from reference import fp8, q4_0_woq, q4_1, tiled_model

H = np.float16


def put_half(buf, offset, value):
    buf[offset:offset + 2] = np.array([value], np.float16).view(np.uint8)


def put_float(buf, offset, value):
    buf[offset:offset + 4] = np.array([value], np.float32).view(np.uint8)


# Hand-built buffers: raw bytes written at absolute offsets, then read back through decode.
# (format, N, K, buffer length, byte writes, half writes, float writes, expected {(row, col): value})
LAYOUT_CASES = {
    "q4_1 high nibble of a row-1 byte, pair (0.5, -2)": (
        q4_1, 2, 128, 144, {72: 0xB0}, {136: 0.5, 138: -2.0}, {},
        {(1, 40): 3.5, (1, 8): -2.0}),
    "q4_1 block 1 of row 0 uses the second pair": (
        q4_1, 2, 128, 144, {38: 0x0B}, {132: 1.0, 134: 0.25, 128: 9.0}, {},
        {(0, 70): 11.25, (0, 102): 0.25, (0, 6): 0.0}),
    "q4_1 split nibble order of 0xA3": (
        q4_1, 1, 64, 36, {5: 0xA3}, {32: 1.0, 34: 0.0}, {},
        {(0, 5): 3.0, (0, 37): 10.0}),
    "q4_1 pair order (2, 1)": (
        q4_1, 1, 64, 36, {0: 0x03}, {32: 2.0, 34: 1.0}, {}, {(0, 0): 7.0}),
    "q4_1 pair order (1, 2)": (
        q4_1, 1, 64, 36, {0: 0x03}, {32: 1.0, 34: 2.0}, {}, {(0, 0): 5.0}),
    "q4_0_woq interleaved nibbles of a row-1 byte, scale 0.5": (
        q4_0_woq, 2, 128, 136, {97: 0x3A, 2: 0xF8}, {134: 0.5, 128: 1.0}, {},
        {(1, 66): 1.0, (1, 67): -2.5, (0, 5): 7.0, (0, 4): 0.0}),
    "q4_0_woq interleaved order of 0xA3": (
        q4_0_woq, 1, 64, 34, {5: 0xA3}, {32: 1.0}, {},
        {(0, 10): -5.0, (0, 11): 2.0}),
    "q4_0_woq product rounded once (tie to even)": (
        q4_0_woq, 1, 64, 34, {0: 0x0B}, {32: 1 + 2 ** -10}, {}, {(0, 0): 3.00390625}),
    "fp8_e4m3 scale of block 5 of row 3 at byte K*N + 92": (
        fp8.e4m3, 4, 384, 1632, {3 * 384 + 320: 0x78, 3 * 384 + 319: 0x78}, {},
        {384 * 4 + 92: 2.0, 384 * 4 + 88: 4.0}, {(3, 320): 2.125, (3, 319): 4.25}),
    "fp8_e4m3 scale 256 on code 0x38": (
        fp8.e4m3, 1, 64, 68, {0: 0x38, 1: 0xB8}, {}, {64: 256.0}, {(0, 0): 1.0625, (0, 1): -1.0625}),
    "fp8_e4m3 scale 0.1 enters as a half": (
        fp8.e4m3, 1, 64, 68, {0: 0x38}, {}, {64: 0.1}, {(0, 0): H(0.00041484832763671875)}),
    "fp8_e4m3 scale 70000 gives infinities of the code's sign": (
        fp8.e4m3, 1, 64, 68, {0: 0x01, 1: 0x81}, {}, {64: 70000.0}, {(0, 0): np.inf, (0, 1): -np.inf}),
    "fp8_e5m2 plain byte order, tail never read": (
        fp8.e5m2, 2, 64, 136, {64 + 7: 0x3C, 128: 0x7C}, {}, {}, {(1, 7): 1.125}),
}


@pytest.mark.parametrize("case", LAYOUT_CASES.values(), ids=LAYOUT_CASES.keys())
def test_layout_worked_examples(case):
    fmt, n, k, length, writes, halves, floats, expected = case
    buf = np.zeros(length, np.uint8)
    if fmt is fp8.e4m3:
        put_float(buf, n * k, 1.0)
    for off, byte in writes.items():
        buf[off] = byte
    for off, v in halves.items():
        put_half(buf, off, v)
    for off, v in floats.items():
        put_float(buf, off, v)
    w = fmt.decode(buf, n, k)
    assert w.shape == (n, k) and w.dtype == np.float16
    for (r, c), v in expected.items():
        assert int(bits_of(w[r, c])) == int(bits_of(v)), (r, c, w[r, c], v)


E5M2_CODES = {0x00: 0x0080, 0x01: 0x0180, 0x03: 0x0380, 0x04: 0x0480, 0x3B: 0x3B80, 0x3C: 0x3C80,
              0x3D: 0x3D80, 0x7B: 0x7B80, 0x7C: 0x7C80, 0x7D: 0x7D80, 0x7F: 0x7F80, 0x80: 0x8080,
              0x81: 0x8180, 0xBC: 0xBC80, 0xFB: 0xFB80, 0xFC: 0xFC80, 0xFF: 0xFF80}
E4M3_CODES = {0x00: 0x0040, 0x01: 0x00C0, 0x07: 0x03C0, 0x08: 0x0440, 0x30: 0x1840, 0x37: 0x1BC0,
              0x38: 0x1C40, 0x39: 0x1CC0, 0x40: 0x2040, 0x70: 0x3840, 0x77: 0x3BC0, 0x78: 0x3C40,
              0x7E: 0x3F40, 0x7F: 0x3FC0, 0x80: 0x8040, 0x81: 0x80C0, 0x88: 0x8440, 0xB8: 0x9C40,
              0xF8: 0xBC40, 0xFE: 0xBF40, 0xFF: 0xBFC0}


@pytest.mark.parametrize("decode,table", [(fp8.e5m2_codes_to_half, E5M2_CODES),
                                          (fp8.e4m3_codes_to_half, E4M3_CODES)], ids=["e5m2", "e4m3"])
def test_fp8_code_decodes(decode, table):
    codes = np.array(list(table), np.uint8)
    got = decode(codes).view(np.uint16)
    assert [hex(b) for b in got] == [hex(b) for b in table.values()]


def test_fp8_decode_properties():
    e4 = fp8.e4m3_codes_to_half(np.arange(256)).astype(np.float64)
    e5 = fp8.e5m2_codes_to_half(np.arange(256)).astype(np.float64)
    # No e4m3 code is zero or non-finite; the values rise with the low seven bits and mirror with bit 7.
    assert np.all(np.isfinite(e4)) and np.all(e4 != 0)
    assert np.all(np.diff(e4[:128]) > 0) and np.array_equal(e4[128:], -e4[:128])
    # e5m2: NaN exactly for exponent 31, never zero.
    nan = np.isnan(e5)
    assert list(np.flatnonzero(nan)) == [0x7C, 0x7D, 0x7E, 0x7F, 0xFC, 0xFD, 0xFE, 0xFF]
    assert np.all(e5[~nan] != 0)


def sequential_model(x, w, lanes):
    """A literal reading of the kernels' order, one output at a time (slow, small shapes only)."""
    m, k = x.shape
    out = np.empty((m, w.shape[0]), np.float16)
    for i in range(m):
        for j in range(w.shape[0]):
            acc = [H(0)] * lanes
            for kk in range(k):
                acc[kk % lanes] = H(acc[kk % lanes] + H(x[i, kk] * w[j, kk]))
            while len(acc) > 1:
                h = len(acc) // 2
                acc = [H(acc[t] + acc[t + h]) for t in range(h)]
            out[i, j] = acc[0]
    return out


@pytest.mark.parametrize("lanes", [16, 32])
def test_model_matches_a_sequential_reading(lanes):
    rng = np.random.default_rng(lanes)
    x = (rng.standard_normal((3, 256)) * np.exp2(rng.integers(-6, 7, (3, 256)))).astype(np.float16)
    w = rng.standard_normal((5, 256)).astype(np.float16)
    got = tiled_model.forward(x, w, lanes)
    assert np.array_equal(got.view(np.uint16), sequential_model(x, w, lanes).view(np.uint16))


# Products placed at chosen K positions (all other products zero): (K, {k: product}, lanes, result).
ORDER_CASES = {
    "a lane adds in ascending k": (48, {0: 1, 16: 1, 32: 2048}, 16, 2050),
    "descending k would lose the ones": (48, {0: 2048, 16: 1, 32: 1}, 16, 2048),
    "16 lanes: k 16 and 48 reach lane 0 one at a time": (64, {0: 2048, 16: 1, 48: 1}, 16, 2048),
    "32 lanes: k 16 and 48 meet in lane 16 first": (64, {0: 2048, 16: 1, 48: 1}, 32, 2050),
    "pairwise halves: lanes 1 and 9 meet before lane 0": (16, {0: 2048, 1: 1, 9: 1}, 16, 2050),
}


@pytest.mark.parametrize("case", ORDER_CASES.values(), ids=ORDER_CASES.keys())
def test_model_summation_order(case):
    k, products, lanes, expected = case
    w = np.zeros((1, k), np.float16)
    for kk, v in products.items():
        w[0, kk] = v
    assert tiled_model.forward(np.ones((1, k), np.float16), w, lanes)[0, 0] == expected


@pytest.mark.parametrize("k,lanes,expected", [(32768, 16, 32768), (65536, 16, 32768), (65536, 32, np.inf)])
def test_model_lane_saturation(k, lanes, expected):
    ones = np.ones((1, k), np.float16)
    assert tiled_model.forward(ones, ones, lanes)[0, 0] == expected
