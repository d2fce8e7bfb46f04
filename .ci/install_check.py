"""Check of an installed quarvel: run from a folder outside the checkout by the environment's
Python, with the checkout as the only argument (for the reference q4_0 writer).

Checks that quarvel and hostxpu come from the environment rather than the checkout, that every
installed shared object finds its libraries through $ORIGIN-relative run paths only, and that
one batch_forward call gives the float64 product of the decoded weights within half-precision
accumulation error. Prints one line and exits non-zero on a failure.
"""

import glob
import os
import sys

import numpy as np
import torch
import hostxpu
import quarvel

checkout = os.path.realpath(sys.argv[1])
sys.path.append(os.path.join(checkout, "tests"))
sys.path.append(os.path.join(checkout, "src", "tests"))
from reference import q4_0  # noqa: E402
from run_paths import run_paths  # noqa: E402


def fail(what):
    sys.exit(f"install check: {what}")


for module in (quarvel, hostxpu):
    where = os.path.realpath(module.__file__)
    if where.startswith(checkout + os.sep) or not where.startswith(os.path.realpath(sys.prefix)):
        fail(f"{module.__name__} imported from {where}, not from the environment {sys.prefix}")

package = os.path.dirname(os.path.realpath(hostxpu.__file__))
libs = os.path.join(os.path.dirname(os.path.realpath(quarvel.__file__)), "quarvel.libs")
shared = [os.path.realpath(quarvel.__file__)] + sorted(glob.glob(os.path.join(package, "*.so")))
shared += sorted(glob.glob(os.path.join(libs, "*.so")))
for folder, lib in ((package, "libhostsycl.so"), (package, "libhostxpu.so"),
                    (libs, "libquarvel_module.so")):
    if os.path.join(folder, lib) not in shared:
        fail(f"{lib} is not installed in {folder}")
for path in shared:
    for kind, entries in run_paths("readelf", path):
        if not all(e.startswith("$ORIGIN") for e in entries):
            fail(f"{os.path.basename(path)} has the {kind} {entries}")

rng = np.random.default_rng(0)
n, k, batch = 64, 256, 2
buf = q4_0.quantize((rng.standard_normal((n, k)) * 0.02).astype(np.float32))
x = torch.from_numpy(rng.standard_normal((batch, k)).astype(np.float32)).half()
y = quarvel.batch_forward(x.to("xpu"), torch.from_numpy(buf).to("xpu"), q4_0.QTYPE)
hostxpu.synchronize()
ref = x.double().numpy() @ q4_0.decode(buf, n, k).astype(np.float64).T
err = float(np.abs(y.cpu().double().numpy() - ref).max())
if tuple(y.shape) != (batch, n) or y.dtype != torch.float16 or not err < 0.01:
    fail(f"batch_forward gave {tuple(y.shape)} {y.dtype} with max error {err}")
print(f"install check: passed (quarvel from {os.path.dirname(quarvel.__file__)}, "
      f"batch_forward max error {err:.2e})")
