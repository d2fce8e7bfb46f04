"""q6_k weight layout (qtype 26): writer and reader.

A weight of N rows (output features) and K weights per row (K a multiple of 256) is cut into
super-blocks of 256 weights (S = N * K / 256 of them, row after row), each of 16 sub-blocks of
16 weights. Every weight has a 6-bit code c (0 to 63) standing for y = c - 32. The buffer holds
four planes, super-block i's slice at the given offset:

- plane2, 64 bytes at 64 i: the high 2 bits of the codes; byte 4 j + t holds, from its most
  significant bit pair down, weights 16 j + t, 16 j + 4 + t, 16 j + 8 + t and 16 j + 12 + t;
- plane4, 128 bytes at 64 S + 128 i: the low 4 bits; byte 8 j + t holds weight 16 j + t in its
  high nibble and 16 j + 4 + t in its low one, byte 8 j + 4 + t weights 16 j + 8 + t and
  16 j + 12 + t (t = 0 to 3);
- sub_scales, 16 bytes at 192 S + 16 i: the signed 8-bit scale sc_j of sub-block j;
- super_scale, 2 bytes at 208 S + 2 i: the fp16 scale d.

Weight k of sub-block j is half(d * sc_j * y_k): both products exact in fp32, rounded once.
"""

import numpy as np

QTYPE = 26
SUPER = 256         # weights per super-block
SUB = 16            # weights per sub-block
BLOCK_BYTES = 210   # bytes per super-block in all planes


def _super_blocks(n, k):
    if k % SUPER:
        raise ValueError(f"in_features {k} is not a multiple of {SUPER}")
    return n * (k // SUPER)


def pack(codes, sub_scales, d):
    """Bytes of a weight from its codes [N, K] (0 to 63), sub-block scales [N, K / 16]
    (-128 to 127) and super-block scales [N, K / 256] (float16)."""
    codes = np.asarray(codes)
    n, k = codes.shape
    s = _super_blocks(n, k)
    if codes.min(initial=0) < 0 or codes.max(initial=0) > 63:
        raise ValueError("codes must lie in 0 to 63")
    # c[i, j, g, t]: weight 16 j + 4 g + t of super-block i.
    c = codes.astype(np.uint8).reshape(s, 16, 4, 4)
    low, high = c & 0x0F, c >> 4
    plane4 = np.stack([(low[:, :, 0] << 4) | low[:, :, 1], (low[:, :, 2] << 4) | low[:, :, 3]],
                      axis=2)
    plane2 = (high[:, :, 0] << 6) | (high[:, :, 1] << 4) | (high[:, :, 2] << 2) | high[:, :, 3]
    return np.concatenate([plane2.reshape(-1), plane4.reshape(-1),
                           np.asarray(sub_scales).astype(np.int8).reshape(-1).view(np.uint8),
                           np.asarray(d, np.float16).astype("<f2").reshape(-1).view(np.uint8)])


def unpack(buf, n, k):
    """codes [N, K] (uint8, 0 to 63), sub_scales [N, K / 16] (int8), d [N, K / 256] (float16).

    Only the first N * K / 256 * 210 bytes are read; bytes after them are ignored.
    """
    buf = np.asarray(buf, dtype=np.uint8).reshape(-1)
    s = _super_blocks(n, k)
    if buf.size < s * BLOCK_BYTES:
        raise ValueError(f"buffer of {buf.size} bytes is shorter than {s * BLOCK_BYTES}")
    plane2 = buf[:64 * s].reshape(s, 16, 4)
    plane4 = buf[64 * s:192 * s].reshape(s, 16, 2, 4)
    high = np.stack([(plane2 >> shift) & 3 for shift in (6, 4, 2, 0)], axis=2)
    low = np.stack([plane4[:, :, 0] >> 4, plane4[:, :, 0] & 0x0F,
                    plane4[:, :, 1] >> 4, plane4[:, :, 1] & 0x0F], axis=2)
    codes = ((high << 4) | low).reshape(n, k)
    sub_scales = buf[192 * s:208 * s].view(np.int8).reshape(n, k // SUB)
    d = buf[208 * s:210 * s].view("<f2").astype(np.float16).reshape(n, k // SUPER)
    return codes, sub_scales, d


def decode(buf, n, k):
    """The half weights [N, K] that the kernels compute from a weight buffer."""
    codes, sub_scales, d = unpack(buf, n, k)
    f32 = np.float32
    with np.errstate(invalid="ignore", over="ignore"):
        ds = np.repeat(d.astype(f32), SUPER // SUB, axis=1) * sub_scales.astype(f32)
        y = (codes.astype(np.int16) - 32).astype(f32).reshape(n, k // SUB, SUB)
        return (ds[:, :, None] * y).astype(np.float16).reshape(n, k)


def quantize(w):
    """Bytes of a q6_k weight close to the float matrix w [N, K].

    Each sub-block's step is its largest magnitude over 31, quantised to a signed 8-bit scale
    against the super-block's d (the largest step over 127); codes round to the nearest step.
    """
    w = np.asarray(w, dtype=np.float32)
    n, k = w.shape
    s = _super_blocks(n, k)
    sub = w.reshape(s, 16, SUB)
    step = np.abs(sub).max(axis=-1) / 31
    d = (step.max(axis=-1) / 127).astype(np.float16)
    df = d.astype(np.float32)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        sc = np.where(df > 0, np.clip(np.rint(step / df), -128, 127), 0)
        a = (df * sc)[..., None]
        y = np.where(a > 0, np.rint(sub / a), 0)
    codes = (np.clip(y, -32, 31) + 32).astype(np.uint8)
    return pack(codes.reshape(n, k), sc.astype(np.int8), d)
