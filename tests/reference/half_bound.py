"""First-order bound of the error of the batch kernels' half-precision accumulation.

One rounding (unit 2^-11) per activation conversion and per product, one per add into a lane
(bounded by the magnitude of the lane's running sum), and one per add of the pairwise-halves
reduction. Products and sums are taken exactly in float64.
"""

import numpy as np

UNIT = 2.0 ** -11


def exact_and_bound(x, w, vl):
    """(float64 [B, N] exact results, float64 [B, N] error bound) of x [B, K] against w [N, K]."""
    x = np.asarray(x, np.float64)
    w = np.asarray(w, np.float64)
    b, k = x.shape
    n = w.shape[0]
    p = x[:, None, :] * w[None, :, :]
    partial = np.cumsum(p.reshape(b, n, k // vl, vl), axis=2)
    bound = UNIT * (2 * np.abs(p).sum(-1) + np.abs(partial).sum(axis=(2, 3)))
    lane_sums = partial[:, :, -1, :]
    while lane_sums.shape[-1] > 1:
        h = lane_sums.shape[-1] // 2
        lane_sums = lane_sums[..., :h] + lane_sums[..., h:]
        bound += UNIT * np.abs(lane_sums).sum(-1)
    return p.sum(-1), bound
