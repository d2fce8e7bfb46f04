"""Check of quarvel where it was installed or copied to, run from a folder outside the checkout:

  install_check.py CHECKOUT [FOLDER]

CHECKOUT provides the reference q4_0 writer and the run-path reader. Without FOLDER, quarvel and
hostxpu must come from the environment of the interpreter that runs the check (an install into a
virtual environment); with FOLDER, from FOLDER, which the caller puts on PYTHONPATH: an install by
`cmake --install BUILD --prefix FOLDER`, or a copy of a build tree's python folder.

Checks that quarvel and hostxpu come from there rather than the checkout, that every shared object
of theirs finds its libraries through $ORIGIN-relative run paths only, that one batch_forward call
gives the float64 product of the decoded weights within half-precision accumulation error, and
that the process has then loaded libhostxpu, libhostsycl, libquarvel_module and the extension
modules from there alone (its memory maps), never from the tree they were built in. Prints one
line and exits non-zero on a failure.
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
from run_paths import ORIGIN, run_paths  # noqa: E402

LIBRARIES = ("libhostsycl.so", "libhostxpu.so", "libquarvel_module.so")


def fail(what):
    sys.exit(f"install check: {what}")


def inside(path, folder):
    return path.startswith(folder + os.sep)


where = os.path.dirname(os.path.realpath(quarvel.__file__))
if len(sys.argv) > 2:
    expected, origin = os.path.realpath(sys.argv[2]), sys.argv[2]
    if where != expected:
        fail(f"quarvel imported from {where}, not from {origin}")
else:
    expected, origin = os.path.realpath(sys.prefix), f"the environment {sys.prefix}"
for module in (quarvel, hostxpu):
    path = os.path.realpath(module.__file__)
    if inside(path, checkout) or not inside(path, expected):
        fail(f"{module.__name__} imported from {path}, not from {origin}")

package = os.path.dirname(os.path.realpath(hostxpu.__file__))
libs = os.path.join(where, "quarvel.libs")
shared = [os.path.realpath(quarvel.__file__)] + sorted(glob.glob(os.path.join(package, "*.so")))
shared += sorted(glob.glob(os.path.join(libs, "*.so")))
for folder, lib in zip((package, package, libs), LIBRARIES):
    if os.path.join(folder, lib) not in shared:
        fail(f"{lib} is not in {folder}")
# Every run path element relative to $ORIGIN, by the build tree's rule of what is (ORIGIN of
# src/tests/run_paths.py: "$ORIGIN" or "${ORIGIN}" whole, alone or before "/"); an absolute folder
# would be one of the machine the files were built on.
for path in shared:
    for kind, entries in run_paths("readelf", path):
        if not all(ORIGIN.match(e) for e in entries):
            fail(f"{os.path.basename(path)} has the {kind} {':'.join(entries)!r}")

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

# Every file of the build that the process has mapped, by its path: each of the libraries and
# modules above, and only those.
with open("/proc/self/maps") as f:
    fields = [line.split(None, 5) for line in f]
mapped = {os.path.realpath(f[5].strip()) for f in fields if len(f) == 6 and f[5][0] == "/"}
ours = sorted(p for p in mapped
              if os.path.basename(p) in LIBRARIES
              or os.path.basename(p).split(".")[0] in ("quarvel", "_hostxpu", "_cpu_check"))
strays = [p for p in ours if p not in shared]
if strays:
    fail(f"the process loaded {', '.join(strays)}, not from {origin}")
unloaded = [p for p in shared if p not in mapped]
if unloaded:
    fail(f"the process did not load {', '.join(unloaded)}")
print(f"install check: passed ({len(ours)} libraries and modules loaded from {where}, "
      f"batch_forward max error {err:.2e})")
