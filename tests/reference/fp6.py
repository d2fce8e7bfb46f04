"""fp6 weights (qtype 29): writer and reader of the byte layout.

The buffer is three planes back to back, each holding the 64-weight blocks in row order; with
B = N * K / 64 blocks:
- plane4 (bytes 0 .. 32 B): 32 bytes a block, bits c3..c0 of every code;
- plane2 (from byte 32 B): 16 bytes a block, bits c5 and c4 of every code;
- scales (from byte 48 B): one little-endian fp16 scale per block.

Weight w = 16 l + 4 g + t of a block (group l, quarter g, place t), with b = 1, 3, 0, 2 for
t = 0..3: c3..c0 are the high (g even) or low (g odd) nibble of plane4 byte 8 l + 4 (g // 2) + b;
c5, c4 are bits 7 - 2 g and 6 - 2 g of plane2 byte 4 l + b.

A code c5..c0 (sign, exponent E in c4..c2, mantissa m in c1..c0) decodes to the half with bits
c5 << 15 | c4..c0 << 8 | 0x80: halfway above the value its high byte alone spells, never zero.
The weight is the block's scale times the decoded value, rounded to half once.
"""

import numpy as np

from . import codebook

QTYPE = 29
BLOCK = codebook.BLOCK
_PLACE = np.array([1, 3, 0, 2])


def code_values():
    """float16 [64]: the decoded value of every code."""
    c = np.arange(64, dtype=np.uint16)
    return (((c >> 5) << 15) | ((c & 31) << 8) | 0x80).astype(np.uint16).view(np.float16)


def _positions():
    """For weight w of a block: (plane4 byte, nibble shift, plane2 byte, plane2 shift)."""
    w = np.arange(BLOCK)
    l, g, t = w // 16, (w // 4) % 4, w % 4
    b = _PLACE[t]
    return 8 * l + 4 * (g // 2) + b, np.where(g % 2 == 0, 4, 0), 4 * l + b, 6 - 2 * g


def pack(codes, scales):
    """codes uint8 [N, K] (0..63), scales float16 [N, K / 64] -> the uint8 buffer."""
    codes = np.asarray(codes, np.uint8)
    n, k = codes.shape
    blocks = codes.reshape(-1, BLOCK).astype(np.uint16)
    p4_byte, p4_shift, p2_byte, p2_shift = _positions()
    plane4 = np.zeros((blocks.shape[0], 32), np.uint16)
    plane2 = np.zeros((blocks.shape[0], 16), np.uint16)
    for w in range(BLOCK):
        plane4[:, p4_byte[w]] |= (blocks[:, w] & 15) << p4_shift[w]
        plane2[:, p2_byte[w]] |= (blocks[:, w] >> 4) << p2_shift[w]
    scale_bytes = np.ascontiguousarray(scales, dtype="<f2").reshape(-1).view(np.uint8)
    return np.concatenate([plane4.astype(np.uint8).reshape(-1),
                           plane2.astype(np.uint8).reshape(-1), scale_bytes])


def unpack(buf, n, k):
    """The buffer -> (codes uint8 [N, K], scales float16 [N, K / 64])."""
    buf = np.asarray(buf, np.uint8)
    nblk = n * k // BLOCK
    plane4 = buf[:32 * nblk].reshape(nblk, 32)
    plane2 = buf[32 * nblk:48 * nblk].reshape(nblk, 16)
    scales = buf[48 * nblk:50 * nblk].view("<f2").astype(np.float16).reshape(n, k // BLOCK)
    p4_byte, p4_shift, p2_byte, p2_shift = _positions()
    low = (plane4[:, p4_byte] >> p4_shift) & 15
    high = (plane2[:, p2_byte] >> p2_shift) & 3
    return (high * 16 + low).astype(np.uint8).reshape(n, k), scales


def decode(buf, n, k):
    """The buffer -> float16 [N, K]: scale times decoded code, rounded to half."""
    codes, scales = unpack(buf, n, k)
    return codebook.decode(codes, scales, code_values())


def quantize(w):
    """float32 [N, K] -> buffer: scale = max |w| / largest code value per block, nearest codes."""
    return pack(*codebook.quantize(w, code_values()))
