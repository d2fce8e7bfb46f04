"""The import on CPUs this machine is not, under Debian's user-mode emulator (qemu-user), which
stops a program with SIGILL at the first instruction the emulated CPU model lacks.

  emulated_cpus.py [PYTHON_DIR]     (default: build/python of the checkout)

On a CPU without x86-64-v3 (Nehalem: no AVX; SandyBridge: AVX without AVX2; IvyBridge: AVX and
F16C without AVX2 or FMA, so the message must name only part of what the check looks for) every
import of quarvel and hostxpu, alone and in either order, raises the ImportError that names
exactly what the CPU lacks, and the interpreter exits normally; on an x86-64-v3 CPU
(Haswell-noTSX) both import and a batch_forward call gives the float64 product of the decoded
weights within half-precision accumulation error. `import torch` alone takes up to a minute under
emulation, so every case runs in a process of its own, all side by side. Prints a line per case
(its outcome and time) and a summary line last; exit status 1 when a case fails.
"""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import time

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QEMU = "qemu-x86_64"
TIMEOUT = 900  # seconds a case may take before it counts as hung

FEATURES = "AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE"
# The refused CPU models and what each lacks of x86-64-v3, in the message's words.
REFUSED = {
    "Nehalem": "AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE",
    "SandyBridge": "AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE",
    "IvyBridge": "AVX2, BMI1, BMI2, FMA, LZCNT and MOVBE",
}
ORDERS = [("quarvel",), ("hostxpu",), ("quarvel", "hostxpu"), ("hostxpu", "quarvel")]
ACCEPTED = "Haswell-noTSX"

# Imports the modules of ORDER one after the other, printing each one's outcome.
IMPORTS = """
import importlib
import torch
for name in ORDER:
    try:
        importlib.import_module(name)
    except ImportError as e:
        print(f"{name}: ImportError: {e}", flush=True)
    else:
        print(f"{name}: imported", flush=True)
"""

# One q4_0 call of 2 x 256 activations against 64 output features, compared with the float64
# product of the decoded weights; then hostxpu beside it.
CALL = """
import numpy as np
import torch
import quarvel
from reference import q4_0
rng = np.random.default_rng(0)
n, k = 64, 256
buf = q4_0.quantize((rng.standard_normal((n, k)) * 0.02).astype(np.float32))
x = torch.from_numpy(rng.standard_normal((2, k)).astype(np.float32)).half()
y = quarvel.batch_forward(x.to("xpu"), torch.from_numpy(buf).to("xpu"), q4_0.QTYPE).cpu()
ref = x.double().numpy() @ q4_0.decode(buf, n, k).astype(np.float64).T
err = float(np.abs(y.double().numpy() - ref).max())
import hostxpu
print(f"batch_forward: {tuple(y.shape)} {y.dtype}, max error {err:.2e}; "
      f"hostxpu engine {hostxpu.host_isa()}", flush=True)
ok = tuple(y.shape) == (2, n) and y.dtype == torch.float16 and err < 0.01
print("correct" if ok else "WRONG", flush=True)
"""


def refusal(module, cpu):
    return (f"{module}: ImportError: {module} is built for x86-64-v3 and needs {FEATURES}; "
            f"this CPU lacks {REFUSED[cpu]}")


def cases():
    """(cpu, label, code, expected output lines or None for the call's check)."""
    out = []
    for cpu in REFUSED:
        for order in ORDERS:
            label = "import torch, " + ", ".join(order)
            out.append((cpu, label, f"ORDER = {order!r}\n{IMPORTS}",
                        [refusal(m, cpu) for m in order]))
    out.append((ACCEPTED, "import torch, quarvel, hostxpu; batch_forward", CALL, None))
    return out


def run(python_dir, case):
    cpu, label, code, expected = case
    # No setting of the xpu device, and OpenBLAS (numpy's BLAS, which `import torch` loads)
    # left to detect the emulated CPU: a core type forced by the environment would run code that
    # the emulated CPU lacks before either module is imported.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("HOSTXPU_") and k != "OPENBLAS_CORETYPE"}
    env["PYTHONPATH"] = os.pathsep.join([python_dir, os.path.join(CHECKOUT, "tests")])
    start = time.monotonic()
    try:
        p = subprocess.run([QEMU, "-cpu", cpu, "/usr/bin/python3", "-c", code], env=env,
                           cwd="/", capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, f"no outcome after {TIMEOUT} s", time.monotonic() - start
    seconds = time.monotonic() - start
    lines = p.stdout.splitlines()
    if p.returncode < 0:
        name = signal.Signals(-p.returncode).name
        done = "; ".join(lines) or "nothing"
        return False, f"killed by {name} (printed: {done})", seconds
    if expected is None:
        ok = p.returncode == 0 and lines[-1:] == ["correct"]
        outcome = lines[0] if ok else None
    else:
        ok = p.returncode == 0 and lines == expected
        outcome = f"each import refused: {REFUSED[cpu]} missing" if ok else None
    if not ok:
        tail = p.stderr.strip().splitlines()[-3:]
        outcome = f"exit {p.returncode}, printed {lines}, stderr: {' | '.join(tail)}"
    return ok, outcome, seconds


def main(argv):
    python_dir = os.path.abspath(argv[0] if argv else os.path.join(CHECKOUT, "build", "python"))
    if shutil.which(QEMU) is None:
        print(f"emulated CPUs: {QEMU} not found (Debian package qemu-user)")
        return 1
    start = time.monotonic()
    todo = cases()
    with concurrent.futures.ThreadPoolExecutor(len(todo)) as pool:
        results = list(pool.map(lambda case: run(python_dir, case), todo))
    failed = 0
    for (cpu, label, _, _), (ok, outcome, seconds) in zip(todo, results):
        failed += not ok
        print(f"{'ok  ' if ok else 'FAIL'} -cpu {cpu:<13} {label:<48} {seconds:5.0f} s  {outcome}")
    total = time.monotonic() - start
    verdict = "passed" if not failed else "FAILED"
    print(f"emulated CPUs: {verdict}, {len(todo) - failed} of {len(todo)} cases as expected "
          f"({', '.join(REFUSED)} refuse every import with ImportError, {ACCEPTED} imports "
          f"and computes; {total:.0f} s side by side)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
