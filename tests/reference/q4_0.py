"""q4_0 weight layout (qtype 2): writer and reader.

A weight of N rows (output features) and K weights per row (K a multiple of 64) is stored as
one byte buffer of two planes:

- code plane, N * K / 2 bytes: row after row, each row's K / 64 blocks in order, 32 bytes per
  block in split nibble order (byte i holds weight i of the block in its low nibble and weight
  32 + i in its high nibble);
- scale plane right after it, N * K / 64 little-endian fp16 scales in the same block order.

Code q (0 to 15) of a block with scale d stands for the half value (q - 8) * d, rounded once.
"""

import numpy as np

QTYPE = 2
BLOCK = 64          # weights per block
CODE_BYTES = 32     # code bytes per block
BLOCK_BYTES = 34    # code and scale bytes per block


def _blocks(n, k):
    if k % BLOCK:
        raise ValueError(f"in_features {k} is not a multiple of {BLOCK}")
    return n * (k // BLOCK)


def pack(codes, scales):
    """Bytes of a weight from its codes [N, K] (0 to 15) and block scales [N, K / 64]."""
    codes = np.asarray(codes)
    n, k = codes.shape
    nblk = _blocks(n, k)
    if codes.min(initial=0) < 0 or codes.max(initial=0) > 15:
        raise ValueError("codes must lie in 0 to 15")
    scales = np.asarray(scales, dtype=np.float16).reshape(n, k // BLOCK)
    c = codes.astype(np.uint8).reshape(nblk, BLOCK)
    plane = c[:, :CODE_BYTES] | (c[:, CODE_BYTES:] << 4)
    return np.concatenate([plane.reshape(-1), scales.astype("<f2").reshape(-1).view(np.uint8)])


def unpack(buf, n, k):
    """Codes [N, K] (uint8, 0 to 15) and scales [N, K / 64] (float16) of a weight buffer.

    Only the first N * K / 64 * 34 bytes are read; bytes after them are ignored.
    """
    buf = np.asarray(buf, dtype=np.uint8).reshape(-1)
    nblk = _blocks(n, k)
    if buf.size < nblk * BLOCK_BYTES:
        raise ValueError(f"buffer of {buf.size} bytes is shorter than {nblk * BLOCK_BYTES}")
    plane = buf[: nblk * CODE_BYTES].reshape(nblk, CODE_BYTES)
    codes = np.concatenate([plane & 0x0F, plane >> 4], axis=1).reshape(n, k)
    scale_bytes = buf[nblk * CODE_BYTES: nblk * BLOCK_BYTES]
    scales = scale_bytes.view("<f2").astype(np.float16).reshape(n, k // BLOCK)
    return codes, scales


def decode(buf, n, k):
    """The half weights [N, K] that the kernels compute from a weight buffer."""
    codes, scales = unpack(buf, n, k)
    q = (codes.astype(np.int32) - 8).astype(np.float16).reshape(n, k // BLOCK, BLOCK)
    with np.errstate(invalid="ignore", over="ignore"):
        w = q * scales[:, :, None]
    return w.reshape(n, k)


def quantize(w):
    """Bytes of the q4_0 weight nearest to the float matrix w [N, K].

    Each block's scale is its largest magnitude over 7, so every weight maps to a code of
    -7 to 7 times the scale; values must lie within the half range.
    """
    w = np.asarray(w, dtype=np.float32)
    n, k = w.shape
    _blocks(n, k)
    blocks = w.reshape(n, k // BLOCK, BLOCK)
    d = (np.abs(blocks).max(axis=-1) / 7).astype(np.float16)
    df = d.astype(np.float32)[..., None]
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.where(df > 0, np.rint(blocks / df), 0)
    codes = (np.clip(q, -8, 7) + 8).astype(np.uint8)
    return pack(codes.reshape(n, k), d)
