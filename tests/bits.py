"""Bit-for-bit comparison of a kernel's output with a model's."""

import numpy as np


def assert_bits_equal(out, model, what):
    """`out` (a tensor on any device) holds exactly the bits of `model` in the output's dtype."""
    got = out.cpu().numpy()
    want = model.astype(got.dtype)
    assert got.shape == want.shape, what
    bad = np.flatnonzero(got.view(f"u{got.itemsize}") != want.view(f"u{got.itemsize}"))
    assert bad.size == 0, f"{what}: {bad.size} elements differ, first at {bad[0]}"
