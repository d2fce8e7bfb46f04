"""fp4 weights (qtype 16): writer and reader of the byte layout.

The buffer is a code plane followed by a scale plane, nothing else:
- code plane: 32 bytes per 64-weight block, blocks in row order (all K / 64 blocks of row 0, then
  row 1, ...); byte t of a block holds weight t in its low nibble and weight 32 + t in its high
  nibble;
- scale plane: one little-endian fp16 scale per block, same order, starting at byte N * K / 2.

A code is a sign bit (bit 3) and a magnitude index m (bits 0-2). It decodes to the half whose
low byte is 0 and whose high byte is 40 + 16m for m < 2, else 56 + 2m, with the sign bit in bit
7: +-2^-5, 0.5, 1, 1.5, 2, 3, 4, 6. No code decodes to zero. The weight is the block's scale
times the decoded value, rounded to half once.
"""

import numpy as np

from . import codebook

QTYPE = 16
BLOCK = codebook.BLOCK


def code_values():
    """float16 [16]: the decoded value of every code."""
    m = np.arange(16) & 7
    high = np.where(m < 2, 40 + 16 * m, 56 + 2 * m) | np.where(np.arange(16) & 8, 0x80, 0)
    return (high.astype(np.uint16) << 8).view(np.float16)


def pack(codes, scales):
    """codes uint8 [N, K] (0..15), scales float16 [N, K / 64] -> the uint8 buffer."""
    codes = np.asarray(codes, np.uint8)
    n, k = codes.shape
    blocks = codes.reshape(n * k // BLOCK, BLOCK)
    plane = (blocks[:, :32] & 0x0F) | (blocks[:, 32:] << 4)
    scale_bytes = np.ascontiguousarray(scales, dtype="<f2").reshape(-1).view(np.uint8)
    return np.concatenate([plane.reshape(-1), scale_bytes])


def unpack(buf, n, k):
    """The buffer -> (codes uint8 [N, K], scales float16 [N, K / 64])."""
    buf = np.asarray(buf, np.uint8)
    code_bytes = n * k // 2
    plane = buf[:code_bytes].reshape(n * k // BLOCK, 32)
    codes = np.concatenate([plane & 0x0F, plane >> 4], axis=1).reshape(n, k)
    scales = buf[code_bytes:code_bytes + n * k // 32].view("<f2").astype(np.float16)
    return codes, scales.reshape(n, k // BLOCK)


def decode(buf, n, k):
    """The buffer -> float16 [N, K]: scale times decoded code, rounded to half."""
    codes, scales = unpack(buf, n, k)
    return codebook.decode(codes, scales, code_values())


def quantize(w):
    """float32 [N, K] -> buffer: scale = max |w| / largest code value per block, nearest codes."""
    return pack(*codebook.quantize(w, code_values()))
