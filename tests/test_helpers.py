"""The shared test helpers that every bit-for-bit test leans on: the comparison of outputs with
models, and the host-kernel mode set for a block."""

import numpy as np
import pytest
import torch

import hostxpu
from helpers import assert_bits_equal, host_kernels


def h(*patterns):
    return np.array(patterns, np.uint16).view(np.float16)


def f(*patterns):
    return np.array(patterns, np.uint32).view(np.float32)


# (id, output, model, equal bit for bit, equal with NaN payloads not compared)
COMPARISONS = [
    ("same", h(0x3C00, 0x8001, 0x7C00), h(0x3C00, 0x8001, 0x7C00), True, True),
    ("signed-zeros", h(0x0000), h(0x8000), False, False),
    ("last-bit", h(0x3C00, 0x3C01), h(0x3C00, 0x3C00), False, False),
    ("nan-payload", h(0x3C00, 0x7E00), h(0x3C00, 0xFE01), False, True),
    ("nan-for-number", h(0x7E00), h(0x3C00), False, False),
    ("number-for-nan", h(0x3C00), h(0x7E00), False, False),
    ("inf-for-nan", h(0x7C00), h(0x7E00), False, False),
    ("float32-nan-payload", f(0x7FC00000), f(0xFFC00001), False, True),
    ("float32-last-bit", f(0x3F800001), f(0x3F800000), False, False),
    # The model is converted to the output's dtype first: a float32 model of a half output.
    ("model-converted", torch.from_numpy(h(0x3555)), np.float32(1 / 3) * np.ones(1, np.float32),
     True, True),
    ("shape", h(0x3C00, 0x3C00), h(0x3C00, 0x3C00).reshape(1, 2), False, False),
]


@pytest.mark.parametrize("out, model, exact, any_nan", [c[1:] for c in COMPARISONS],
                         ids=[c[0] for c in COMPARISONS])
def test_bit_comparison(out, model, exact, any_nan):
    for nan_payloads, equal in ((True, exact), (False, any_nan)):
        if equal:
            assert_bits_equal(out, model, "case", nan_payloads=nan_payloads)
        else:
            with pytest.raises(AssertionError, match="^case: "):
                assert_bits_equal(out, model, "case", nan_payloads=nan_payloads)


def test_host_kernel_mode_is_restored_after_the_block(host_kernel_mode):
    for before, inside in (("fast", "esimd"), ("esimd", "fast"), ("esimd", None)):
        host_kernel_mode(before)
        with host_kernels(inside):
            assert hostxpu.host_kernels() == (inside or before)
            hostxpu.set_host_kernels("fast" if before == "esimd" else "esimd")
        assert hostxpu.host_kernels() == before
        with pytest.raises(KeyError):
            with host_kernels(inside):
                raise KeyError("a failing block")
        assert hostxpu.host_kernels() == before
