"""The host implementation of the lane-strided kernels (the batch kernels of q4_0, q4_0_woq, q4_1,
fp8_e5m2 and fp8_e4m3, and the tiled kernels, which run the tiled path) against their ESIMD kernels:
every call runs once in the fast host-kernel mode and once in the esimd mode, and both give the same
result bits and the same profiler record. Values are chosen to stress the roundings: activations
beyond the half range, products that overflow to infinity and sums of opposite infinities, subnormal
products, exact cancellation to signed zeros, and weight bytes drawn at random (infinite and NaN
scales, NaN codes).

A NaN result is compared as a NaN only: when both operands of a half operation are NaN, which
one's sign and payload the result keeps is the order the compiler gives the float instruction's
operands, in either implementation; every other result is compared bit for bit."""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from helpers import assert_bits_equal, host_kernels
from reference import formats

# The formats whose kernels stride the lanes over the weights: the batch-kernel family.
FORMATS = {f.qtype: f for f in formats.family("batch")}

# (device class, batch, in_features, output_size): the form each call takes, by the dispatch
# rules. Output sizes that are not a multiple of 64 keep batches above 8 on the common path and
# leave spare work-items in the last work-group; in_features 384 and 1152 run the batch kernels'
# tail loop alone and after main-loop steps.
CALLS = [
    (1, 1, 384, 72),     # register form, 32 lanes
    (1, 4, 1152, 40),    # register form, 32 lanes, main loop and tail
    (2, 3, 1152, 40),    # register form, 16 lanes, LSC loads
    (2, 8, 384, 72),
    (0, 5, 384, 72),     # 48-row form, 16 lanes, LSC loads
    (0, 13, 256, 72),
    (1, 9, 384, 40),     # 48-row form, 32 lanes
    (6, 2, 384, 72),     # 48-row form, 16 lanes, plain loads
    (0, 9, 256, 64),     # tiled, 16 lanes
    (0, 33, 512, 64),
    (1, 17, 256, 128),   # tiled, 32 lanes
    (1, 64, 256, 64),
]

VALUES = ("normal", "overflow", "subnormal", "cancel", "raw")


def case(qtype, values, rows, k, n, seed):
    """(activations float32 [rows, k], weight bytes) of one value set."""
    fmt = FORMATS[qtype]
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, k)).astype(np.float32)
    w = rng.standard_normal((n, k)).astype(np.float32) * 0.1
    if values == "overflow":
        x *= 2e4           # a few activations round to infinity in half
        w *= 2             # products and lane sums beyond 65504 overflow; opposite ones add to NaN
    elif values == "subnormal":
        x *= 1e-3
        w *= 1e-2          # products below half's smallest normal
    elif values == "cancel":
        # The four 16-weight quarters of every block are equal, the activations' quarters are
        # a, -a, -a, a: every lane's products cancel in pairs for 16 and 32 lanes, so each sum
        # is exactly +0 (as long as no product rounds), and the half-range products of the
        # large activations must cancel exactly.
        wq = w.reshape(n, k // 64, 4, 16)
        wq[:, :, 1:] = wq[:, :, :1]
        xq = x.reshape(rows, k // 64, 4, 16)
        xq[:, :, 1] = xq[:, :, 2] = -xq[:, :, 0]
        xq[:, :, 3] = xq[:, :, 0]
        x *= 300
    buf = fmt.quantize(w)
    if values == "raw":
        buf = rng.integers(0, 256, buf.size, dtype=np.uint8)
    return x, buf


def run_in(mode, x, buf, qtype):
    """(the result as an array, the profiler records) of a call in host-kernel mode `mode`."""
    with host_kernels(mode), hostxpu.profile() as records:
        y = quarvel.batch_forward(x, buf, qtype)
        hostxpu.synchronize()
    return y.cpu().numpy(), records


@pytest.mark.parametrize("values", VALUES)
@pytest.mark.parametrize("cls, rows, k, n", CALLS)
@pytest.mark.parametrize("qtype", sorted(FORMATS))
def test_fast_mode_matches_the_kernels(device_class, qtype, cls, rows, k, n, values):
    device_class(cls)
    x, buf = case(qtype, values, rows, k, n, seed=qtype * 1000 + rows)
    w = torch.from_numpy(buf).to("xpu")
    for dtype in (torch.float32, torch.float16):
        xd = torch.from_numpy(x).to(dtype).to("xpu")
        fast, fast_records = run_in("fast", xd, w, qtype)
        esimd, esimd_records = run_in("esimd", xd, w, qtype)
        assert len(fast_records) == 1
        assert fast_records == esimd_records
        assert_bits_equal(fast, esimd, f"{dtype} {values}", nan_payloads=False)
        if values == "normal":
            assert np.isfinite(fast).all()


def test_stress_values_reach_the_cases_they_name(device_class):
    """The value sets do produce infinities, NaNs, subnormal results and exact zeros."""
    device_class(1)
    out = {}
    for values in ("overflow", "subnormal", "cancel"):
        x, buf = case(2, values, 4, 384, 72, seed=7)
        y, _ = run_in("fast", torch.from_numpy(x).half().to("xpu"), torch.from_numpy(buf).to("xpu"), 2)
        out[values] = y
    assert np.isinf(out["overflow"]).any() and np.isnan(out["overflow"]).any()
    assert np.isfinite(out["overflow"]).any()
    sub = out["subnormal"]
    assert ((sub != 0) & (np.abs(sub.astype(np.float32)) < 2.0 ** -14)).any()
    assert (out["cancel"].view(np.uint16) == 0).all()
