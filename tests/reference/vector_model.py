"""float16 model of the vector kernels' order of operations (fp4, fp6, q8_0, q4_k, q6_k).

Both forms round the activations to half once and work in steps of 256 weights.

- Generic form: per row and step, the 256 half products x[k] * w[k] are summed by pairwise
  halves (lower half plus upper half, eight times) and that step sum is added to the row's
  accumulator, which starts at +0: ((0 + S_0) + S_1) + ... in half.
- Exact-row form (fp4, fp6 and q8_0 on device class 2): lane l of a row's 64-lane accumulator
  takes the half product of every column k = l (mod 64) in ascending k with one half add each;
  the 64 lanes are then summed by pairwise halves.

numpy's float16 operations round each result once, as the kernels' half operations do, so the
model matches the kernels bit for bit.
"""

import numpy as np

from .batch_model import pairwise_halves

STEP = 256
LANES = 64


def _operands(x, w):
    xh = np.asarray(x).astype(np.float16)
    wh = np.asarray(w, dtype=np.float16)
    b, k = xh.shape
    n, kw = wh.shape
    if k != kw or k % STEP:
        raise ValueError(f"shapes {xh.shape} and {wh.shape} do not fit steps of {STEP}")
    return xh, wh, b, n, k


def generic(x, w):
    """float16 [B, N] result of the generic form: activations x [B, K] against half w [N, K]."""
    with np.errstate(over="ignore", invalid="ignore"):
        xh, wh, b, n, k = _operands(x, w)
        acc = np.zeros((b, n), np.float16)
        for s in range(0, k, STEP):
            products = xh[:, None, s:s + STEP] * wh[None, :, s:s + STEP]
            acc = acc + pairwise_halves(products)
        return acc


def exact_rows(x, w):
    """float16 [B, N] result of the exact-row form: 64 lanes per row, then pairwise halves."""
    with np.errstate(over="ignore", invalid="ignore"):
        xh, wh, b, n, k = _operands(x, w)
        acc = np.zeros((b, n, LANES), np.float16)
        for c in range(0, k, LANES):
            acc = acc + xh[:, None, c:c + LANES] * wh[None, :, c:c + LANES]
        return pairwise_halves(acc)


def error_bound(x, w, form):
    """The float64 product of x [B, K] and the half weights w [N, K], and a first-order bound of
    the error of the form's ("generic" or "exact") half arithmetic: one rounding (unit 2^-11) per
    activation conversion and product, and one per add of the form's summation order, each
    relative to the magnitude it rounds."""
    u = 2.0 ** -11
    p = np.asarray(x, np.float64)[:, None, :] * np.asarray(w, np.float64)[None, :, :]
    b, n, k = p.shape
    bound = 2 * u * np.abs(p).sum(-1)

    def reduce(v):     # pairwise halves over the last axis, u * |partial sum| per add
        nonlocal bound
        while v.shape[-1] > 1:
            h = v.shape[-1] // 2
            v = v[..., :h] + v[..., h:]
            bound = bound + u * np.abs(v).reshape(b, n, -1).sum(-1)
        return v[..., 0]

    if form == "generic":
        steps = reduce(p.reshape(b, n, k // STEP, STEP))
        bound += u * np.abs(np.cumsum(steps, axis=-1)).sum(-1)
    elif form == "exact":
        lanes = np.cumsum(p.reshape(b, n, k // LANES, LANES), axis=2)
        bound += u * np.abs(lanes).reshape(b, n, -1).sum(-1)
        reduce(lanes[:, :, -1, :])
    else:
        raise ValueError(f"unknown form {form!r}")
    return p.sum(-1), bound
