"""q4_k weight layout (qtype 27): writer and reader.

A weight of N rows (output features) and K weights per row (K a multiple of 256) is cut into
super-blocks of 256 weights (S = N * K / 256 of them, row after row), each of eight sub-blocks
of 32 weights. The buffer holds three planes, super-block i's record at the given offset:

- quants, 128 bytes per super-block at 128 i: sub-block j in bytes 16 j to 16 j + 15, byte
  16 j + u holding weight 32 j + u in its low nibble and weight 32 j + 16 + u in its high one;
- sub_scales, 16 bytes at 128 S + 16 i: byte 2 j the unsigned scale of sub-block j, byte
  2 j + 1 its unsigned min;
- super_scales, 4 bytes at 144 S + 4 i: the fp16 factors d (scales) and dmin (mins).

Code q of sub-block j stands for half(d * scale_j * q - dmin * min_j), the products exact in
fp32, the difference rounded to fp32 and then once to half.
"""

import numpy as np

QTYPE = 27
SUPER = 256         # weights per super-block
SUB = 32            # weights per sub-block
BLOCK_BYTES = 148   # bytes per super-block in all planes


def _super_blocks(n, k):
    if k % SUPER:
        raise ValueError(f"in_features {k} is not a multiple of {SUPER}")
    return n * (k // SUPER)


def pack(codes, scales, mins, d, dmin):
    """Bytes of a weight from its codes [N, K] (0 to 15), sub-block scales and mins
    [N, K / 32] (0 to 255) and super-block factors d and dmin [N, K / 256] (float16)."""
    codes = np.asarray(codes)
    n, k = codes.shape
    s = _super_blocks(n, k)
    if codes.min(initial=0) < 0 or codes.max(initial=0) > 15:
        raise ValueError("codes must lie in 0 to 15")
    for v in (scales, mins):
        if np.min(v, initial=0) < 0 or np.max(v, initial=0) > 255:
            raise ValueError("scales and mins must lie in 0 to 255")
    c = codes.astype(np.uint8).reshape(s * 8, 2, 16)
    quants = c[:, 0, :] | (c[:, 1, :] << 4)
    pairs = np.stack([np.asarray(scales).reshape(s, 8), np.asarray(mins).reshape(s, 8)], axis=-1)
    factors = np.stack([np.asarray(d, np.float16).reshape(s),
                        np.asarray(dmin, np.float16).reshape(s)], axis=-1)
    return np.concatenate([quants.reshape(-1), pairs.astype(np.uint8).reshape(-1),
                           factors.astype("<f2").reshape(-1).view(np.uint8)])


def unpack(buf, n, k):
    """codes [N, K], scales and mins [N, K / 32] (uint8), d and dmin [N, K / 256] (float16).

    Only the first N * K / 256 * 148 bytes are read; bytes after them are ignored.
    """
    buf = np.asarray(buf, dtype=np.uint8).reshape(-1)
    s = _super_blocks(n, k)
    if buf.size < s * BLOCK_BYTES:
        raise ValueError(f"buffer of {buf.size} bytes is shorter than {s * BLOCK_BYTES}")
    quants = buf[:128 * s].reshape(s * 8, 16)
    codes = np.stack([quants & 0x0F, quants >> 4], axis=1).reshape(n, k)
    pairs = buf[128 * s:144 * s].reshape(s * 8, 2)
    factors = buf[144 * s:148 * s].view("<f2").astype(np.float16).reshape(s, 2)
    return (codes, pairs[:, 0].reshape(n, k // SUB), pairs[:, 1].reshape(n, k // SUB),
            factors[:, 0].reshape(n, k // SUPER), factors[:, 1].reshape(n, k // SUPER))


def decode(buf, n, k):
    """The half weights [N, K] that the kernels compute from a weight buffer."""
    codes, scales, mins, d, dmin = unpack(buf, n, k)
    f32 = np.float32
    with np.errstate(invalid="ignore", over="ignore"):
        a = np.repeat(d.astype(f32), 8, axis=1) * scales.astype(f32)      # [N, K / 32]
        b = np.repeat(dmin.astype(f32), 8, axis=1) * mins.astype(f32)
        q = codes.astype(f32).reshape(n, k // SUB, SUB)
        w = a[:, :, None] * q - b[:, :, None]
        return w.astype(np.float16).reshape(n, k)


def quantize(w):
    """Bytes of a q4_k weight close to the float matrix w [N, K].

    Each sub-block spans [lo, hi] with lo = min(0, its minimum): its scale is (hi - lo) / 15
    and its min -lo, both quantised to 8 bits against the super-block's d and dmin (the largest
    scale and min over 255); codes round to the nearest step.
    """
    w = np.asarray(w, dtype=np.float32)
    n, k = w.shape
    s = _super_blocks(n, k)
    sub = w.reshape(s, 8, SUB)
    lo = np.minimum(sub.min(axis=-1), 0)
    step = (sub.max(axis=-1) - lo) / 15
    d = (step.max(axis=-1) / 255).astype(np.float16)
    dmin = (-lo.min(axis=-1) / 255).astype(np.float16)
    df, dminf = d.astype(np.float32)[:, None], dmin.astype(np.float32)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        scales = np.where(df > 0, np.clip(np.rint(step / df), 0, 255), 0)
        mins = np.where(dminf > 0, np.clip(np.rint(-lo / dminf), 0, 255), 0)
        a = (df * scales)[..., None]
        q = np.where(a > 0, np.rint((sub + (dminf * mins)[..., None]) / a), 0)
    codes = np.clip(q, 0, 15).astype(np.uint8)
    return pack(codes.reshape(n, k), scales.astype(np.uint8), mins.astype(np.uint8), d, dmin)
