"""fp8 weights: fp8_e4m3 (qtype 15) and fp8_e5m2 (qtype 19), writers and readers of the byte layouts.

Both start with the code plane: one byte per weight, weight row after weight row, K bytes per row. The
buffers are sized as 68 bytes per 64 weights:
- e4m3: the code plane is followed by one little-endian float32 scale per 64-weight block, in the same row
  and block order.
- e5m2: no scale; the 4 bytes per 64 weights behind the code plane are never read (`quantize` fills them with
  NaN codes so that a stray read shows).

The decodes are those of the kernels, not the usual fp8 readings:
- e5m2: the half with bits (code << 8) | 0x80, i.e. half a mantissa step away from zero; exponent 31 (the
  fp8 infinities and NaNs) gives NaN.
- e4m3: the pattern (code << 8) | 0x80, shifted right by one as a signed 16-bit value and ANDed with 0xBFFF,
  read as a half: the exponent field goes over unchanged (a factor 2^-8 against bias 7), half a step away
  from zero, every code finite. The weight is that half times the block's scale converted to half, the
  product rounded to half.

Each format is a namespace with QTYPE, quantize(w[N, K]) -> uint8 buffer and decode(buf, N, K) -> float16.
"""
import types

import numpy as np

BLOCK = 64
BLOCK_BYTES = 68


def e5m2_codes_to_half(codes):
    """uint8 codes (any shape) -> float16 decoded weights."""
    bits = (np.asarray(codes, np.uint16) << 8) | 0x80
    return bits.astype(np.uint16).view(np.float16)


def e4m3_codes_to_half(codes):
    """uint8 codes (any shape) -> float16 decoded values before the block scale."""
    pattern = ((np.asarray(codes, np.uint16) << 8) | 0x80).astype(np.uint16).view(np.int16)
    shifted = (pattern >> 1) & np.int16(-16385)  # -16385 is 0xBFFF as int16: clears bit 14
    return shifted.view(np.float16)


def _nearest_code(values, table):
    """Index into the 256-entry `table` of the finite entry nearest to each value."""
    codes = np.arange(256)
    finite = np.isfinite(table.astype(np.float32))
    t = table[finite].astype(np.float32)
    c = codes[finite]
    order = np.argsort(t, kind="stable")
    t, c = t[order], c[order]
    pos = np.clip(np.searchsorted(t, values), 1, len(t) - 1)
    left, right = t[pos - 1], t[pos]
    pick = np.where(np.abs(values - left) <= np.abs(right - values), pos - 1, pos)
    return c[pick].astype(np.uint8)


def e5m2_pack(codes, filler=0xFF):
    """Code plane [N, K] -> buffer of 68 bytes per 64 weights; the tail is filler bytes."""
    codes = np.asarray(codes, np.uint8)
    tail = np.full(codes.size // 16, filler, np.uint8)
    return np.concatenate([codes.reshape(-1), tail])


def e5m2_quantize(w):
    w = np.asarray(w, np.float32)
    return e5m2_pack(_nearest_code(w.reshape(-1), e5m2_codes_to_half(np.arange(256))).reshape(w.shape))


def e5m2_planes(buf, n, k):
    """-> (codes [N, K] uint8,): the code plane, the only part of the buffer that is read."""
    return (np.asarray(buf, np.uint8)[:n * k].reshape(n, k),)


def e5m2_decode(buf, n, k):
    return e5m2_codes_to_half(np.asarray(buf, np.uint8)[:n * k].reshape(n, k))


def e4m3_pack(codes, scales):
    """Code plane [N, K] and float32 block scales [N, K/64] -> buffer."""
    codes = np.asarray(codes, np.uint8)
    return np.concatenate([codes.reshape(-1), np.asarray(scales, np.float32).reshape(-1).view(np.uint8)])


def e4m3_quantize(w):
    """float32 [N, K] -> buffer: scale = largest magnitude of the block / 1.9375, nearest code per weight."""
    w = np.asarray(w, np.float32)
    n, k = w.shape
    blocks = w.reshape(n, k // BLOCK, BLOCK)
    scales = (np.abs(blocks).max(axis=-1) / np.float32(1.9375)).astype(np.float32)
    sh = scales.astype(np.float16).astype(np.float32)[..., None]
    target = np.where(sh == 0, 0, blocks / np.where(sh == 0, 1, sh))
    codes = _nearest_code(target.reshape(-1), e4m3_codes_to_half(np.arange(256)))
    return e4m3_pack(codes.reshape(n, k), scales)


def e4m3_planes(buf, n, k):
    """-> (codes [N, K] uint8, scales [N, K/64] float32)."""
    buf = np.asarray(buf, np.uint8)
    codes = buf[:n * k].reshape(n, k)
    scales = buf[n * k:n * k + n * (k // BLOCK) * 4].view(np.float32).reshape(n, k // BLOCK)
    return codes, scales


def e4m3_decode(buf, n, k):
    codes, scales = e4m3_planes(buf, n, k)
    values = e4m3_codes_to_half(codes).reshape(n, k // BLOCK, BLOCK)
    with np.errstate(all="ignore"):
        w = values * scales.astype(np.float16)[..., None]
    return w.astype(np.float16).reshape(n, k)


e4m3 = types.SimpleNamespace(QTYPE=15, BLOCK_BYTES=BLOCK_BYTES, quantize=e4m3_quantize,
                             decode=e4m3_decode, pack=e4m3_pack, planes=e4m3_planes)
e5m2 = types.SimpleNamespace(QTYPE=19, BLOCK_BYTES=BLOCK_BYTES, quantize=e5m2_quantize,
                             decode=e5m2_decode, pack=e5m2_pack, planes=e5m2_planes)
