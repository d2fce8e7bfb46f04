"""Block formats whose weight is its 64-weight block's fp16 scale times the value that a table
gives its code (fp4, fp6): the reader's decode and the writer's choice of scales and codes."""

import numpy as np

BLOCK = 64


def decode(codes, scales, values):
    """codes [N, K], scales float16 [N, K / 64], values float16 [codes] -> float16 [N, K]: scale
    times code value, rounded to half once."""
    with np.errstate(over="ignore"):
        return values[codes] * np.repeat(scales, BLOCK, axis=1)


def quantize(w, values):
    """float32 [N, K] -> (codes uint8 [N, K], scales float16 [N, K / 64]): scale = max |w| /
    largest code value per block (1 for an all-zero block), each weight to its nearest code."""
    w = np.asarray(w, np.float32)
    n, k = w.shape
    blocks = w.reshape(n, k // BLOCK, BLOCK)
    values = values.astype(np.float32)
    scales = (np.abs(blocks).max(axis=2) / values.max()).astype(np.float16)
    scales[scales == 0] = 1
    ratio = blocks / scales.astype(np.float32)[..., None]
    codes = np.abs(ratio[..., None] - values).argmin(axis=-1).astype(np.uint8)
    return codes.reshape(n, k), scales
