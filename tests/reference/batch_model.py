"""float16 model of the batch kernels' order of operations.

A batch kernel computes output[i][n] = sum over k of x[i][k] * w[n][k] with VL half-precision
lanes per row: the activations are rounded to half once; lane l of row i's accumulator starts
at +0 and takes, in ascending k, the half product x[i][k] * w[n][k] of every position
k = l (mod VL) with one half add each; the VL lanes are then summed by halving: the lower half
plus the upper half, one half add per lane, until one value is left. numpy's float16
operations round each result once, as the kernels' half operations do, so the model matches
the kernels bit for bit.
"""

import numpy as np


def pairwise_halves(acc):
    """Sum the last axis (a power of two long) by repeated lower-half plus upper-half adds."""
    while acc.shape[-1] > 1:
        h = acc.shape[-1] // 2
        acc = acc[..., :h] + acc[..., h:]
    return acc[..., 0]


def batch_forward(x, w, vl):
    """float16 [B, N] result of activations x [B, K] against half weights w [N, K].

    vl is the lane count (16 or 32). x may be float32 or float16; float32 values are rounded
    to half first, as the kernels do when they load them.
    """
    if vl not in (16, 32):
        raise ValueError(f"lane count {vl} is not 16 or 32")
    with np.errstate(over="ignore", invalid="ignore"):
        xh = np.asarray(x).astype(np.float16)
        wh = np.asarray(w, dtype=np.float16)
        b, k = xh.shape
        n, kw = wh.shape
        if k != kw or k % vl:
            raise ValueError(f"shapes {xh.shape} and {wh.shape} do not fit {vl} lanes")
        acc = np.zeros((b, n, vl), dtype=np.float16)
        for c in range(0, k, vl):
            acc += xh[:, None, c:c + vl] * wh[None, :, c:c + vl]
        return pairwise_halves(acc)
