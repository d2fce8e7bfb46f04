"""The fp16 path's host implementations (host-kernel mode "fast") against its ESIMD kernels (mode
"esimd") and the models: random shapes and values, and values that stress half arithmetic
(overflow to infinity, infinity minus infinity, subnormal and vanishing products, exact
cancellation to signed zeros, ties).

Every NaN here is the one the arithmetic itself makes (0xFE00, from 0 x inf or inf - inf), also
where it is an input: with NaNs of two payloads, which one a sum keeps would depend on the order
of the operands of each instruction, which neither implementation fixes.
"""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from helpers import assert_bits_equal, host_kernels
from reference import fp16, fp16_model

DEVICE = "xpu:0"
NAN = np.array([0xFE00], np.uint16).view(np.float16)[0]


def random_halves(rng, shape, low, high):
    """Halves of random sign and significand with exponents in [low, high] (-15 <= low: -15
    gives subnormals)."""
    assert -15 <= low <= high <= 15
    sign = rng.integers(0, 2, shape, dtype=np.uint16) << 15
    exponent = rng.integers(low + 15, high + 16, shape).astype(np.uint16) << 10
    significand = rng.integers(0, 1024, shape, dtype=np.uint16)
    return (sign | exponent | significand).view(np.float16)


def sprinkle(rng, a, values, share):
    a = a.copy()
    where = rng.random(a.shape) < share
    a[where] = rng.choice(np.array(values, np.float16), int(where.sum()))
    return a


def overflowing(rng, xs, ws):
    # Positive activations up to 2^6; weight rows of one sign (sums past 65504: +-inf) and
    # rows of mixed signs with a few entries of 2^10 (products of +-inf, NaN where they meet).
    x = np.abs(random_halves(rng, xs, 2, 6))
    w = np.abs(random_halves(rng, ws, 2, 6))
    sign = rng.choice(np.array([-1, 1], np.float16), (ws[0], 1))
    mixed = rng.random((ws[0], 1)) < 0.5
    w = np.where(mixed, random_halves(rng, ws, -2, 2), w * sign)
    w = np.where(mixed, sprinkle(rng, w, [1024, -1024], 0.0005), w).astype(np.float16)
    return x, w


def cancelling(rng, xs, ws):
    # Products of -0 and sums exact in half (multiples of 1/4 below 512); one entry of every
    # weight row makes the row's products with activation row 0 sum to exactly 0.
    x = rng.choice(np.array([-2, -1, -0.0, 0, 1, 2], np.float16), xs)
    w = rng.choice(np.array([-1, -0.5, -0.0, 0.5, 1], np.float16), ws)
    k = int(np.flatnonzero(x[0] == 1)[0])
    dot = w.astype(np.float64) @ x[0].astype(np.float64)
    w[:, k] = (w[:, k] - dot).astype(np.float16)
    assert not np.any(w.astype(np.float64) @ x[0].astype(np.float64))
    return x, w


# kind: (activations, weight) as float16 arrays of the given shapes.
KINDS = {
    "normal": lambda rng, xs, ws: (rng.standard_normal(xs).astype(np.float16),
                                   (rng.standard_normal(ws) * 0.05).astype(np.float16)),
    # Every significand bit set at random: products and sums round, many of them to ties.
    "full significands": lambda rng, xs, ws: (random_halves(rng, xs, -2, 1),
                                              random_halves(rng, ws, -3, 0)),
    "overflow": overflowing,
    # Subnormal operands and products below 2^-18: subnormal results, +-0 products where
    # they vanish.
    "subnormal": lambda rng, xs, ws: (random_halves(rng, xs, -15, -9),
                                      random_halves(rng, ws, -15, -10)),
    "cancellation": cancelling,
    # Infinities, NaN and zeros among ordinary values, in both operands.
    "special": lambda rng, xs, ws: (
        sprinkle(rng, rng.standard_normal(xs).astype(np.float16), [np.inf, -np.inf, NAN, -0.0],
                 0.0002),
        sprinkle(rng, (rng.standard_normal(ws) * 0.05).astype(np.float16),
                 [np.inf, -np.inf, NAN, 0.0], 0.0002)),
}


def run_both(x, w):
    """The module's output in each mode, and the profiler records each made."""
    out, records = {}, {}
    for name in ("fast", "esimd"):
        with host_kernels(name), hostxpu.profile() as made:
            out[name] = quarvel.batch_forward(x, w, 12)
        records[name] = made
    return out, records


def weight_tensor(w, dtype):
    n, k = w.shape
    arr = fp16.to_tiles(w).reshape(n, k) if k == 4096 else w
    return torch.from_numpy(arr).to(dtype).to(DEVICE)


SEEDS = {torch.float16: 16, torch.float32: 32, torch.float64: 64}


@pytest.mark.parametrize("dtype", list(SEEDS))
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("width", [4096, 11008])
def test_fast_mode_matches_kernel_and_model(width, kind, dtype):
    rng = np.random.default_rng([width, list(KINDS).index(kind), SEEDS[dtype]])
    for _ in range(2):
        batch = int(rng.integers(1, 10))
        n = 32 * int(rng.integers(1, 4))
        x, w = KINDS[kind](rng, (batch, width), (n, width))
        out, records = run_both(torch.from_numpy(x).to(dtype).to(DEVICE), weight_tensor(w, dtype))
        what = f"{kind}, batch {batch}, {n} features"
        assert records["fast"] == records["esimd"] == []
        assert out["fast"].dtype == dtype and out["fast"].shape == (batch, n)
        assert_bits_equal(out["fast"], out["esimd"].cpu().numpy(), what)
        with np.errstate(over="ignore", invalid="ignore"):
            assert_bits_equal(out["fast"], fp16_model.forward(x, w), what)


def test_stress_values_reach_the_cases():
    # The value kinds above make what they are named for in the kernels' own output:
    # infinities and NaN, subnormal results, exact zeros. Never -0: every chain starts from +0,
    # and +0 + -0 is +0.
    rng = np.random.default_rng(0)
    seen = {}
    for kind in ("overflow", "subnormal", "cancellation", "special"):
        x, w = KINDS[kind](rng, (4, 11008), (32, 11008))
        with host_kernels("esimd"):
            out = quarvel.batch_forward(torch.from_numpy(x).to(DEVICE),
                                        weight_tensor(w, torch.float16), 12)
        bits = out.cpu().numpy().view(np.uint16)
        seen[kind] = {
            "inf": bool(np.any((bits & 0x7FFF) == 0x7C00)),
            "nan": bool(np.any(bits == 0xFE00)),
            "subnormal": bool(np.any(((bits & 0x7C00) == 0) & ((bits & 0x3FF) != 0))),
            "-0": bool(np.any(bits == 0x8000)),
            "+0": bool(np.any(bits == 0)),
        }
    assert seen["overflow"]["inf"] and seen["overflow"]["nan"]
    assert seen["subnormal"]["subnormal"]
    assert seen["cancellation"]["+0"]
    assert seen["special"]["nan"]
    assert not any(s["-0"] for s in seen.values())
