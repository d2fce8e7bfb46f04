"""fp16 weights (qtype 12): the feature-tile layout that the 4096-wide kernel reads.

The 11008-wide kernel reads the plain weight, [N][11008] halves row-major. The 4096-wide kernel
reads N / 16 feature tiles: tile t holds output features 16t .. 16t + 15 as the [4096][16]
transpose of those weight rows, so W[n][k] is element (n // 16) * 65536 + 16 k + n % 16 of the
buffer. Both directions copy elements bit for bit. As a byte buffer (`quantize`, `decode`), a weight of
width 4096 is its feature tiles and a weight of any other width the plain matrix.
"""

import numpy as np

TILE = 16
WIDTH = 4096


def element_index(n, k, width=WIDTH):
    """Index of W[n][k] in the tiled buffer (halves; twice this is the byte offset)."""
    return (n // TILE) * TILE * width + TILE * k + n % TILE


def position(e, width=WIDTH):
    """(n, k) of element e of the tiled buffer."""
    t, q = divmod(e, TILE * width)
    return TILE * t + q % TILE, q // TILE


def to_tiles(w):
    """Plain [N, K] weight (any element type, N a multiple of 16) -> tiled [N / 16, K, 16]."""
    w = np.asarray(w)
    n, k = w.shape
    if n % TILE:
        raise ValueError(f"{n} output features are no whole number of tiles of {TILE}")
    return np.ascontiguousarray(w.reshape(n // TILE, TILE, k).transpose(0, 2, 1))


def from_tiles(r, n, k):
    """Tiled buffer (any shape holding n * k elements) -> plain [n, k] weight."""
    r = np.asarray(r).reshape(n // TILE, k, TILE)
    return np.ascontiguousarray(r.transpose(0, 2, 1).reshape(n, k))


def quantize(w):
    """Float [N, K] -> uint8 buffer of its halves: feature tiles at width 4096, plain otherwise."""
    with np.errstate(over="ignore"):
        h = np.asarray(w).astype(np.float16)
    if h.shape[1] == WIDTH:
        h = to_tiles(h)
    return np.ascontiguousarray(h).reshape(-1).view(np.uint8)


def decode(buf, n, k):
    """uint8 buffer of `quantize` -> float16 [N, K], bit for bit."""
    h = np.asarray(buf, np.uint8)[:2 * n * k].view(np.float16)
    return from_tiles(h, n, k) if k == WIDTH else h.reshape(n, k).copy()
