"""q8_0 weight layout (qtype 8): writer and reader.

A weight of N rows (output features) and K weights per row (K a multiple of 64) is stored as
one byte buffer of two planes:

- code plane, N * K bytes: one two's-complement signed byte per weight, row after row;
- scale plane right after it, N * K / 64 little-endian fp32 scales, one per 64 weights of a row
  in the same order.

Code q of a block with scale d stands for half(half(d) * q): the scale is rounded to half, the
product rounded once more.
"""

import numpy as np

QTYPE = 8
BLOCK = 64          # weights per block
BLOCK_BYTES = 68    # code and scale bytes per block


def _blocks(n, k):
    if k % BLOCK:
        raise ValueError(f"in_features {k} is not a multiple of {BLOCK}")
    return n * (k // BLOCK)


def pack(codes, scales):
    """Bytes of a weight from its codes [N, K] (-128 to 127) and block scales [N, K / 64]."""
    codes = np.asarray(codes)
    n, k = codes.shape
    _blocks(n, k)
    if codes.min(initial=0) < -128 or codes.max(initial=0) > 127:
        raise ValueError("codes must lie in -128 to 127")
    scales = np.asarray(scales, dtype=np.float32).reshape(n, k // BLOCK)
    return np.concatenate([codes.astype(np.int8).reshape(-1).view(np.uint8),
                           scales.astype("<f4").reshape(-1).view(np.uint8)])


def unpack(buf, n, k):
    """Codes [N, K] (int8) and scales [N, K / 64] (float32) of a weight buffer.

    Only the first N * K / 64 * 68 bytes are read; bytes after them are ignored.
    """
    buf = np.asarray(buf, dtype=np.uint8).reshape(-1)
    nblk = _blocks(n, k)
    if buf.size < nblk * BLOCK_BYTES:
        raise ValueError(f"buffer of {buf.size} bytes is shorter than {nblk * BLOCK_BYTES}")
    codes = buf[: n * k].view(np.int8).reshape(n, k)
    scales = buf[n * k: nblk * BLOCK_BYTES].view("<f4").astype(np.float32).reshape(n, k // BLOCK)
    return codes, scales


def decode(buf, n, k):
    """The half weights [N, K] that the kernels compute from a weight buffer."""
    codes, scales = unpack(buf, n, k)
    q = codes.astype(np.float16).reshape(n, k // BLOCK, BLOCK)
    with np.errstate(invalid="ignore", over="ignore"):
        d = scales.astype(np.float16)
        w = d[:, :, None] * q
    return w.reshape(n, k)


def quantize(w):
    """Bytes of the q8_0 weight nearest to the float matrix w [N, K].

    Each block's scale is its largest magnitude over 127, so every weight maps to a code of
    -127 to 127 times the scale.
    """
    w = np.asarray(w, dtype=np.float32)
    n, k = w.shape
    _blocks(n, k)
    blocks = w.reshape(n, k // BLOCK, BLOCK)
    d = np.abs(blocks).max(axis=-1) / np.float32(127)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.where(d[..., None] > 0, np.rint(blocks / d[..., None]), 0)
    codes = np.clip(q, -128, 127).astype(np.int8)
    return pack(codes.reshape(n, k), d)
