"""quarvel on the host xpu device: one q4_0 linear layer of 4096 x 4096 at a few batch sizes.

Says first what computes: the host xpu device, which is this CPU presenting the properties of a
GPU (HOSTXPU_DEVICES's, or its default), not a GPU in the machine. Builds the weight with the
reference q4_0 writer, runs quarvel.batch_forward for float16 and float32 activations, compares
each result with a float64 product of the decoded weights and prints one line per call: shape,
dtype, batch, the kernel instance that ran, the largest absolute error and the time of the call
until the result is ready.

Run with PYTHONPATH pointing at the build's python directory (see README).
"""

import os
import sys
import time

import numpy as np
import torch
import hostxpu
import quarvel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tests"))
from reference import q4_0  # noqa: E402

IN_FEATURES = OUT_FEATURES = 4096
BATCHES = (1, 4, 8, 16, 32)
DTYPES = (torch.float16, torch.float32)


def device_line():
    """The line that says what computes: the host xpu device, which is this CPU presenting the
    properties of a GPU, and where they come from (HOSTXPU_DEVICES, or its default where it is
    unset or empty)."""
    device = hostxpu.get_device_properties(0)
    source = ("HOSTXPU_DEVICES" if os.environ.get("HOSTXPU_DEVICES")
              else "the default of HOSTXPU_DEVICES")
    return (f"device: xpu:0 is the host xpu device: this CPU computes, through the host platform, "
            f"with the properties of {device['name']} (EU SIMD width {device['eu_simd_width']}, "
            f"id 0x{device['device_id']:04X}) from {source}")


def timed_call(x, weight):
    with hostxpu.profile() as records:
        start = time.perf_counter()
        out = quarvel.batch_forward(x, weight, q4_0.QTYPE)
        hostxpu.synchronize()
        elapsed = time.perf_counter() - start
    kernels = [r["kernel"].split("(", 1)[0] for r in records]
    return out, ", ".join(kernels), elapsed


def main():
    rng = np.random.default_rng(0)
    w = (rng.standard_normal((OUT_FEATURES, IN_FEATURES)) * 0.02).astype(np.float32)
    buf = q4_0.quantize(w)
    w_decoded = q4_0.decode(buf, OUT_FEATURES, IN_FEATURES).astype(np.float64)
    weight = torch.from_numpy(buf).to("xpu")
    print(device_line())
    print(f"weight: q4_0, {OUT_FEATURES} x {IN_FEATURES}, {buf.size} bytes\n")

    header = (f"{'shape':>12}  {'dtype':>8}  {'batch':>5}  {'kernel':<62}  {'max error':>10}  "
              f"{'ms':>8}")
    print(header)
    print("-" * len(header))
    failures = 0
    for dtype in DTYPES:
        for batch in BATCHES:
            x = (rng.standard_normal((batch, IN_FEATURES))).astype(np.float32)
            xd = torch.from_numpy(x).to(dtype).to("xpu")
            shape = f"{batch}x{IN_FEATURES}"
            name = str(dtype).replace("torch.", "")
            timed_call(xd, weight)   # warm-up: first use of queues and pools
            out, kernel, elapsed = timed_call(xd, weight)
            ref = xd.cpu().double().numpy() @ w_decoded.T
            err = float(np.abs(out.cpu().double().numpy() - ref).max())
            # Half accumulation of 4096 products of this size stays well below 0.1.
            ok = err < 0.1
            failures += not ok
            print(f"{shape:>12}  {name:>8}  {batch:>5}  {kernel:<62}  {err:>10.5f}  "
                  f"{elapsed * 1e3:>8.2f}{'' if ok else '  TOO LARGE'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
