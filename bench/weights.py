"""The weights of the benchmark, all from the registry of tests/reference: a format's record gives
its qtype, its writer (quantize), the parts of its layout (planes) and the writer of those parts
(pack), its kernel family and its block size, so a format added to the registry is benchmarked
too, and nothing here names a format."""

import functools
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from reference import formats as registry  # noqa: E402

# The registry's records by name, in qtype order.
FORMATS = {f.name: f for f in sorted(registry.FORMATS, key=lambda f: f.qtype)}
# The activations' dtypes, by the name the report gives them.
DTYPES = {"float16": torch.float16, "float32": torch.float32}
# Rows quantized per weight; the other rows repeat them (see make_weight).
SLAB_ROWS = 64


def plain(f):
    """Whether the weight of format `f` is a tensor of the activations' dtype rather than bytes:
    the fp16 family's."""
    return f.family == "fp16"


def make_weight(f, rng, n, k, say=lambda text: None):
    """The uint8 buffer of an [n, k] weight of format `f`, written by the format's own writer
    from normally distributed values (standard deviation 0.02, as in a trained layer).

    Some reference writers take seconds a million weights, so only a slab of rows is quantized;
    its layout parts (planes) are repeated down the rows and packed into the whole layout. Where
    the first axis of a part is not the slab's rows, the whole weight is quantized instead (and
    `say` is told so)."""
    rows = math.gcd(n, SLAB_ROWS)
    slab = rng.standard_normal((rows, k), dtype=np.float32) * 0.02
    parts = f.planes(f.quantize(slab), rows, k)
    if all(p.shape[0] == rows for p in parts):
        return f.pack(*(np.tile(p, (n // rows,) + (1,) * (p.ndim - 1)) for p in parts))
    say(f"   {f.name}: quantizing every row of {n} x {k}")
    return f.quantize(np.tile(slab, (n // rows, 1)))


def weight_tensors(f, buf, n, k):
    """The weight of `buf` as batch_forward takes it, on the xpu device, by activation dtype: the
    bytes (one tensor for every dtype), or for a plain format its halves (feature tiles or rows,
    as the format's writer laid them out) converted to each activation dtype."""
    if plain(f):
        halves = torch.from_numpy(buf.view(np.float16).reshape(n, k))
        return {dname: halves.to(dtype).to("xpu") for dname, dtype in DTYPES.items()}
    w = torch.from_numpy(buf).to("xpu")
    return {dname: w for dname in DTYPES}


@functools.lru_cache(maxsize=None)
def read_share(f):
    """(bytes a call reads, bytes) of one block of format `f`: a byte is read where the layout's
    parts (the record's planes, what the kernels read) change when the byte does. Of most
    formats every byte; of a layout with bytes behind its parts that no kernel reads, fewer."""
    k = f.block_weights
    buf = f.quantize(np.random.default_rng(0).standard_normal((1, k), dtype=np.float32) * 0.02)
    parts = f.planes(buf, 1, k)
    read = 0
    for i in range(buf.size):
        flipped = buf.copy()
        flipped[i] ^= 0xFF
        read += any(not np.array_equal(a, b)
                    for a, b in zip(parts, f.planes(flipped, 1, k)))
    return read, buf.size


def read_bytes(f, dname, n, k):
    """Bytes of an [n, k] weight of format `f` that one call with `dname` activations reads: of
    a plain weight its elements in the activations' dtype, else the bytes of the layout that its
    parts come from (see read_share)."""
    if plain(f):
        return n * k * torch.finfo(DTYPES[dname]).bits // 8
    read, block = read_share(f)
    return registry.weight_bytes(f.qtype, n, k) * read // block
