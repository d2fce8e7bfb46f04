"""float16 model of the fp4/fp6 vector kernels' order of operations.

Both forms round the activations to half once and multiply them with the half weights (one
rounding per product); they differ in how they sum:
- generic form: the 256 products of each row and 256-weight step are summed by halving (lower
  half plus upper half, eight levels), and the step sums are added in step order into a half
  accumulator that starts at +0;
- exact-row form: 64 half lanes per row, starting at +0, take the products of lane k of every
  64-weight block in block order (one half add each); the 64 lanes are then summed by halving.
numpy's float16 operations round every result once, as the kernels' half operations do.
"""

import numpy as np


def pairwise_halves(v):
    """Sum the last axis (a power of two long) by repeated lower-half plus upper-half adds."""
    while v.shape[-1] > 1:
        h = v.shape[-1] // 2
        v = v[..., :h] + v[..., h:]
    return v[..., 0]


def _halves(x, w):
    xh = np.asarray(x).astype(np.float16)
    wh = np.asarray(w, dtype=np.float16)
    if xh.shape[1] != wh.shape[1] or xh.shape[1] % 256:
        raise ValueError(f"shapes {xh.shape} and {wh.shape} are not whole 256-weight steps")
    return xh, wh


def generic(x, w):
    """float16 [B, N] of activations x [B, K] (float32 or float16) against half weights w [N, K]."""
    with np.errstate(over="ignore", invalid="ignore"):
        xh, wh = _halves(x, w)
        b, k = xh.shape
        n = wh.shape[0]
        acc = np.zeros((b, n), np.float16)
        for s in range(0, k, 256):
            products = xh[:, None, s:s + 256] * wh[None, :, s:s + 256]
            acc = acc + pairwise_halves(products)
        return acc


def exact_rows(x, w):
    """float16 [B, N] of the exact-row form, same arguments as `generic`."""
    with np.errstate(over="ignore", invalid="ignore"):
        xh, wh = _halves(x, w)
        b, k = xh.shape
        n = wh.shape[0]
        acc = np.zeros((b, n, 64), np.float16)
        for c in range(0, k, 64):
            acc = acc + xh[:, None, c:c + 64] * wh[None, :, c:c + 64]
        return pairwise_halves(acc)
