"""q4_0_woq weights (qtype 34): writer and reader of the byte layout.

The bytes of q4_0 (blocks of 64 weights: 32 bytes of 4-bit codes and one half scale d; the code plane first,
the plane of scales directly behind it, 2 bytes per block, little-endian) with the interleaved nibble order:
byte i of a block holds weight 2i in its low nibble and weight 2i + 1 in its high nibble. Seen whole, the code
plane is the row-major matrix of codes packed two per byte.

`decode` gives the halves the kernels multiply with: q - 8 formed as an integer, converted to half exactly,
times d rounded once to half.
"""
import numpy as np

QTYPE = 34
BLOCK = 64
BLOCK_BYTES = 34


def pack(codes, d):
    """Lay out codes [N, K] (0-15) and per-block half scales d [N, K/64] as the weight buffer."""
    codes = np.asarray(codes, np.uint8)
    packed = codes[:, 0::2] | (codes[:, 1::2] << 4)
    return np.concatenate([packed.reshape(-1), np.asarray(d, np.float16).reshape(-1).view(np.uint8)])


def quantize(w):
    """float32 [N, K] (K a multiple of 64) -> uint8 buffer: d = (signed value of largest magnitude) / -8."""
    w = np.asarray(w, np.float32)
    n, k = w.shape
    blocks = w.reshape(n, k // BLOCK, BLOCK)
    idx = np.abs(blocks).argmax(axis=-1)
    amax = np.take_along_axis(blocks, idx[..., None], axis=-1)[..., 0]
    d = (amax / -8).astype(np.float16)
    df = d.astype(np.float32)[..., None]
    q = np.where(df == 0, 8, np.rint(blocks / np.where(df == 0, 1, df)) + 8)
    q = np.clip(q, 0, 15).astype(np.uint8)
    return pack(q.reshape(n, k), d)


def planes(buf, n, k):
    """Split the buffer into (codes [N, K] uint8, d [N, K/64] f16)."""
    buf = np.asarray(buf, np.uint8)
    nb = k // BLOCK
    code_bytes = n * nb * 32
    packed = buf[:code_bytes].reshape(n, k // 2)
    codes = np.empty((n, k), np.uint8)
    codes[:, 0::2] = packed & 0x0F
    codes[:, 1::2] = packed >> 4
    d = buf[code_bytes:code_bytes + n * nb * 2].view(np.float16).reshape(n, nb)
    return codes, d


def decode(buf, n, k):
    """uint8 buffer -> float16 [N, K]: half(q - 8) * d, rounded once to half."""
    codes, d = planes(buf, n, k)
    q = (codes.astype(np.int32) - 8).astype(np.float16).reshape(n, k // BLOCK, BLOCK)
    with np.errstate(all="ignore"):
        w = q * d[..., None]
    return w.astype(np.float16).reshape(n, k)
