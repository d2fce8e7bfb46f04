"""q4_1 weights (qtype 3): writer and reader of the byte layout.

Blocks of 64 weights, each with 32 bytes of unsigned 4-bit codes in the split nibble order (byte i holds
weight i in its low nibble and weight 32 + i in its high nibble) and one (d, m) pair of halves. The code
plane (all blocks, weight row after weight row) comes first; the plane of pairs follows it directly, 4 bytes
per block: d in bytes 0-1, m in bytes 2-3, little-endian. A weight is d * q + m.

`decode` gives the halves the kernels multiply with: the code converted to half, times d rounded to half,
plus m rounded to half (two roundings, in that order).
"""
import numpy as np

QTYPE = 3
BLOCK = 64
BLOCK_BYTES = 36


def _split_codes(codes):
    """[..., 64] codes (0-15) of whole blocks -> [..., 32] bytes in the split nibble order."""
    return (codes[..., :32] | (codes[..., 32:] << 4)).astype(np.uint8)


def _split_unpack(blocks):
    """[..., 32] bytes -> [..., 64] codes in weight order."""
    return np.concatenate([blocks & 0x0F, blocks >> 4], axis=-1)


def pack(codes, d, m):
    """Lay out codes [N, K] (0-15) and per-block halves d, m [N, K/64] as the weight buffer."""
    n, k = codes.shape
    nb = k // BLOCK
    blocks = _split_codes(np.asarray(codes, np.uint8).reshape(n, nb, BLOCK))
    pairs = np.stack([np.asarray(d, np.float16), np.asarray(m, np.float16)], axis=-1)
    return np.concatenate([blocks.reshape(-1), pairs.reshape(-1).view(np.uint8)])


def quantize(w):
    """float32 [N, K] (K a multiple of 64) -> uint8 buffer: d = (max - min) / 15, m = min per block."""
    w = np.asarray(w, np.float32)
    n, k = w.shape
    blocks = w.reshape(n, k // BLOCK, BLOCK)
    lo = blocks.min(axis=-1)
    hi = blocks.max(axis=-1)
    d = ((hi - lo) / 15).astype(np.float16)
    m = lo.astype(np.float16)
    df = d.astype(np.float32)[..., None]
    safe = np.where(df == 0, 1, df)
    q = np.where(df == 0, 0, np.rint((blocks - m.astype(np.float32)[..., None]) / safe))
    q = np.clip(q, 0, 15).astype(np.uint8)
    return pack(q.reshape(n, k), d, m)


def planes(buf, n, k):
    """Split the buffer into (codes [N, K] uint8, d [N, K/64] f16, m [N, K/64] f16)."""
    buf = np.asarray(buf, np.uint8)
    nb = k // BLOCK
    code_bytes = n * nb * 32
    codes = _split_unpack(buf[:code_bytes].reshape(n, nb, 32)).reshape(n, k)
    pairs = buf[code_bytes:code_bytes + n * nb * 4].view(np.float16).reshape(n, nb, 2)
    return codes, pairs[..., 0], pairs[..., 1]


def decode(buf, n, k):
    """uint8 buffer -> float16 [N, K]: half(q) * d, then + m, each rounded to half."""
    codes, d, m = planes(buf, n, k)
    q = codes.astype(np.float16).reshape(n, k // BLOCK, BLOCK)
    with np.errstate(all="ignore"):
        w = (q * d[..., None]).astype(np.float16) + m[..., None]
    return w.astype(np.float16).reshape(n, k)
