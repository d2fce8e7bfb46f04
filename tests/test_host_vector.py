"""The vector kernels (fp4, fp6, q8_0, q4_k, q6_k) in the fast host-kernel mode against their
ESIMD kernels run on the executor: the same result bits and the same profiler records, on
random shapes and on values that stress the half arithmetic."""

import numpy as np
import pytest
import torch

from helpers import assert_bits_equal
from reference import formats
from vector_kernels import DEVICE, launch

# The formats of the vector kernels, by name.
FAMILIES = {f.name: f for f in formats.family("vector")}


def activations(rng, kind, batch, k):
    """float32 activations of one kind:
    normal     standard normal;
    scaled     each row scaled by 10^u, u uniform in [-7, 5]: huge rows become infinities in
               half, tiny ones subnormal, and their products overflow or lose all bits;
    cancel     the upper 128 values of every 256 the negation of the lower 128 (with `mirror`
               weights every step's first halving level is exactly +-0);
    zeros      signed zeros, with one infinity in every other row (inf * 0 products)."""
    x = rng.standard_normal((batch, k)).astype(np.float32)
    if kind == "scaled":
        x *= (10.0 ** rng.uniform(-7, 5, (batch, 1))).astype(np.float32)
    elif kind == "cancel":
        x = x.reshape(batch, k // 256, 2, 128)
        x[:, :, 1] = -x[:, :, 0]
        x = x.reshape(batch, k)
    elif kind == "zeros":
        x = np.where(rng.random((batch, k)) < 0.5, -0.0, 0.0).astype(np.float32)
        x[::2, rng.integers(k)] = np.inf
    return x


def half_scales(rng, shape, nan):
    """float16 scales of random bit patterns: zeros, subnormals, infinities and every
    magnitude; NaN patterns become infinities of their sign unless `nan`."""
    bits = rng.integers(0, 1 << 16, shape, dtype=np.uint16)
    if not nan:
        bits = np.where((bits & 0x7C00) == 0x7C00, bits & 0xFC00, bits).astype(np.uint16)
    return bits.view(np.float16)


def raw_weight(rng, family, n, k, nan):
    """Weight bytes with codes over their whole range and scales of random bit patterns
    (q8_0: the float32 scales within a few half units of such halves, so that rounding them
    to half matters)."""
    fmt = FAMILIES[family]
    if family in ("fp4", "fp6"):
        return fmt.pack(rng.integers(0, 16 if family == "fp4" else 64, (n, k)),
                        half_scales(rng, (n, k // 64), nan))
    if family == "q8_0":
        d = half_scales(rng, (n, k // 64), nan).astype(np.float32)
        with np.errstate(invalid="ignore", over="ignore"):
            d = d * (1 + rng.uniform(-2e-3, 2e-3, d.shape)).astype(np.float32)
        return fmt.pack(rng.integers(-128, 128, (n, k)), d)
    if family == "q4_k":
        return fmt.pack(rng.integers(0, 16, (n, k)), rng.integers(0, 256, (n, k // 32)),
                        rng.integers(0, 256, (n, k // 32)), half_scales(rng, (n, k // 256), nan),
                        half_scales(rng, (n, k // 256), nan))
    return fmt.pack(rng.integers(0, 64, (n, k)), rng.integers(-128, 128, (n, k // 16)),
                    half_scales(rng, (n, k // 256), nan))


def weight(rng, family, kind, n, k):
    """Weight bytes of one kind: `quantized` from normal values, `mirror` the same with the
    upper 128 weights of every 256 equal to the lower 128, `raw` and `nan` from raw_weight
    (`nan` with NaN scales)."""
    if kind in ("raw", "nan"):
        return raw_weight(rng, family, n, k, kind == "nan")
    w = (rng.standard_normal((n, k)) * 0.1).astype(np.float32)
    if kind == "mirror":
        w = w.reshape(n, k // 256, 2, 128)
        w[:, :, 1] = w[:, :, 0]
        w = w.reshape(n, k)
    return FAMILIES[family].quantize(w)


# (activation kind, weight kind): the combinations that reach the cases they name.
VALUES = [("normal", "quantized"), ("normal", "raw"), ("scaled", "quantized"),
          ("scaled", "raw"), ("cancel", "mirror"), ("zeros", "quantized"), ("normal", "nan")]


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("x_kind, w_kind", VALUES)
def test_fast_mode_matches_esimd_mode(host_kernel_mode, device_class, family, x_kind, w_kind):
    # Per combination four calls of random shape: on device class 2 with 1 to 8 rows (the
    # exact-row form where the family has it), and on classes 0 and 1 (work-groups of 32 and
    # 16) with 1 to 48 rows, one of them 3 rows against N = 160, which leaves spare weight rows
    # in the host implementation's groups of rows.
    qtype = FAMILIES[family].qtype
    rng = np.random.default_rng([qtype, VALUES.index((x_kind, w_kind))])
    calls = [(2, int(rng.integers(1, 9)), 32 * int(rng.integers(1, 4))),
             (0, int(rng.integers(1, 49)), 32 * int(rng.integers(1, 4))),
             (1, int(rng.integers(1, 49)), 32 * int(rng.integers(1, 4))),
             (0, 3, 160)]
    for cls, batch, n in calls:
        k = 256 * int(rng.integers(1, 5))
        device_class(cls)
        x = activations(rng, x_kind, batch, k)
        w = torch.from_numpy(weight(rng, family, w_kind, n, k)).to(DEVICE)
        for dtype in (torch.float32, torch.float16):
            xd = torch.from_numpy(x).to(dtype).to(DEVICE)
            results = {}
            for mode in ("esimd", "fast"):
                host_kernel_mode(mode)
                results[mode] = launch(xd, w, qtype)
            (want, want_records), (got, got_records) = results["esimd"], results["fast"]
            what = f"class {cls}, {batch} x {k} against {n} rows, {dtype}"
            assert len(want_records) == 1, what
            assert got_records == want_records, what
            assert got.dtype == dtype and got.shape == (batch, n), what
            # Which of two NaNs a half add passes on follows the order in which the compiler put
            # its operands, in both modes: with NaN scales, NaN payloads are not compared.
            assert_bits_equal(got, want.numpy(), what, nan_payloads=w_kind != "nan")
