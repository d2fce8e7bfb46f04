"""Order of operations of the tiled batch kernels (the tiled path), in float16.

Every output value is a dot product of one activation row (converted to half) with one row of decoded half
weights. Lane l of a `lanes`-wide half accumulator starts at +0 and adds, in increasing k, the half products
x[k] * w[k] of the positions k with k % lanes == l: each product is rounded to half, then each sum. The lanes
are then combined by the pairwise-halves reduction: the first half of the vector plus the second half, each
sum rounded to half, repeated down to one element. The tile geometry (16, 32 or 64 rows and features per
work-group) does not enter the result; only the lane count does.
"""
import numpy as np


def to_half(x):
    """Activations as the kernels stage them: float32 rounds to nearest even, float16 stays as it is."""
    with np.errstate(over="ignore"):
        return np.asarray(x).astype(np.float16)


def lane_sums(x, w, lanes):
    """x float16 [M, K], w float16 [N, K] -> float16 [M, N, lanes] running lane sums."""
    x = np.asarray(x, np.float16)
    w = np.asarray(w, np.float16)
    m, k = x.shape
    n = w.shape[0]
    assert k % lanes == 0 and w.shape[1] == k
    acc = np.zeros((m, n, lanes), np.float16)
    with np.errstate(all="ignore"):
        for c in range(k // lanes):
            xs = x[:, None, c * lanes:(c + 1) * lanes]
            ws = w[None, :, c * lanes:(c + 1) * lanes]
            acc = (xs * ws).astype(np.float16) + acc
    return acc


def pairwise_halves(v):
    """Reduce the last axis (a power of two) by adding its first half to its second half, in float16."""
    v = np.asarray(v, np.float16)
    with np.errstate(all="ignore"):
        while v.shape[-1] > 1:
            h = v.shape[-1] // 2
            v = v[..., :h] + v[..., h:]
    return v[..., 0]


def forward(x, w, lanes):
    """x float16 [M, K], w float16 [N, K] -> float16 [M, N], as the kernels compute and round it."""
    return pairwise_halves(lane_sums(x, w, lanes))
