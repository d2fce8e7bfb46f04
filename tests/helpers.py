"""Helpers every test module shares: the build's host engines, the instance a launch record
names, halves by value and by bit pattern, activations placed on the device, a call under the
profiler, a refused call, a host-kernel mode set for a block, and the bit-for-bit comparison of a
kernel's output with a model's."""

import contextlib
import gc
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

import hostxpu
import quarvel

DEVICE = "xpu:0"
# The host-kernel modes.
HOST_MODES = ("fast", "esimd")
# Runs a test once in each host-kernel mode (conftest's `host_mode` fixture).
both_modes = pytest.mark.usefixtures("host_mode")
# The refusal of activations of another dtype on the common path.
DTYPE_MESSAGE = "unsupported dtype, only fp32 and fp16 are supported"


# The host engines of the build, baseline first, whether this CPU runs them or not.
ENGINES = [e["name"] for e in hostxpu.host_engines()]


def isa_choices():
    """The values of HOSTXPU_ISA as its refusal lists them: "a" or "b"; "a", "b" or "c"."""
    quoted = [f'"{e}"' for e in ENGINES]
    return " or ".join([", ".join(quoted[:-1])] * (len(quoted) > 1) + quoted[-1:])


# The type of the exception, by name, that an import raises when a setting of the xpu device
# (HOSTXPU_DEVICES, HOSTXPU_KERNELS, HOSTXPU_ISA) fails; the tests of the settings check the
# message and take the type from here.
SETTING_ERROR = "ImportError"


# One device record per device class that a rule of the classification yields (class 4 has
# no rule).
CLASS_DEVICES = {
    0: dict(name="Intel(R) Arc(TM) A770 Graphics", eu_simd_width=8, device_id=0x56A0),
    1: dict(name="Intel(R) Data Center GPU Max 1550", eu_simd_width=16, device_id=0x0BD5),
    2: dict(name="Intel(R) Arc(TM) Graphics", eu_simd_width=8, device_id=0x7D55),
    3: dict(name="Intel(R) Arc(TM) Graphics", eu_simd_width=16, device_id=0x7D55),
    5: dict(name="Intel(R) Graphics", eu_simd_width=8, device_id=0x7D51),
    6: dict(name="Intel(R) UHD Graphics 770", eu_simd_width=8, device_id=0x4680),
    7: dict(name="Intel(R) Graphics", eu_simd_width=8, device_id=0x1234),
}


def kernel_of(record):
    """The kernel instance a profiler record names: its "kernel" string up to the first "("."""
    return record["kernel"].split("(", 1)[0]


def halves(*values):
    return np.array(values, np.float16)


def half_of_bits(bits):
    """The value of the half with the 16-bit pattern `bits`."""
    return float(np.array([bits], np.uint16).view(np.float16)[0])


def bits_of(w):
    """The 16-bit patterns of halves."""
    return np.asarray(w, np.float16).view(np.uint16)


def spike(k, at_values, rest=0.0):
    """A float32 row of k values `rest`, but value v at each (at, v) of `at_values`."""
    x = np.full(k, rest, np.float32)
    for at, v in at_values:
        x[at] = v
    return x


def on_device(a, device=DEVICE):
    """A numpy array as a tensor on `device`; a tensor as it is."""
    if isinstance(a, torch.Tensor):
        return a
    return torch.from_numpy(np.ascontiguousarray(a)).to(device)


def launch(x, w, qtype):
    """(output on the CPU, the profiler records) of a call on x and w (arrays or tensors)."""
    x, w = on_device(x), on_device(w)
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, w, qtype)
    return out.cpu(), records


@contextlib.contextmanager
def no_collection():
    """No garbage collection inside the block, where live allocations are counted: garbage of
    earlier tests freed there would change the count."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if collecting:
            gc.enable()


def refused(x, w, qtype, exc=RuntimeError):
    """The message of the error a call raises; checks that nothing was allocated or submitted."""
    with no_collection():
        before = hostxpu.live_allocations()
        with hostxpu.profile() as records:
            with pytest.raises(exc) as e:
                quarvel.batch_forward(x, w, qtype)
        after = hostxpu.live_allocations()
    assert records == []
    assert after == before
    # Only the message is kept: the traceback would hold the test's tensors past the test.
    return str(e.value)


@contextlib.contextmanager
def host_kernels(mode=None):
    """Runs the block in host-kernel mode `mode` (None: the mode in force); the mode in force
    before the block is restored after it, also when the block raises."""
    previous = hostxpu.host_kernels()
    try:
        if mode is not None:
            hostxpu.set_host_kernels(mode)
        yield
    finally:
        hostxpu.set_host_kernels(previous)


def assert_bits_equal(out, model, what, nan_payloads=True):
    """`out` (a tensor on any device or an array) holds exactly the bits of `model` in the
    output's dtype. With nan_payloads=False a NaN of `model` only asks for a NaN in `out`, of any
    sign and payload: where both operands of a half operation are NaN, which one the result keeps
    is the order the compiler gave the instruction's operands, which no implementation fixes."""
    got = out.cpu().numpy() if isinstance(out, torch.Tensor) else np.asarray(out)
    if isinstance(model, torch.Tensor):
        model = model.cpu().numpy()
    want = np.asarray(model).astype(got.dtype)
    assert got.shape == want.shape, f"{what}: shape {got.shape} against {want.shape}"
    unsigned = f"u{got.itemsize}"
    differ = got.view(unsigned) != want.view(unsigned)
    if not nan_payloads:
        nan = np.isnan(want)
        differ = np.where(nan, ~np.isnan(got), differ)
    bad = np.flatnonzero(differ)
    if bad.size:
        first = bad[0]
        raise AssertionError(f"{what}: {bad.size} of {got.size} elements differ, first at {first}: "
                             f"{int(got.view(unsigned).flat[first]):#x} against "
                             f"{int(want.view(unsigned).flat[first]):#x}")


def start_python(env, code, imports=("torch", "hostxpu")):
    """A fresh interpreter that imports the modules `imports` in their order, with the variables
    of `env` set (a value None: unset), and runs `code`; the completed process."""
    full = dict(os.environ)
    for name, value in env.items():
        full.pop(name, None)
        if value is not None:
            full[name] = value
    head = "".join(f"import {module}\n" for module in imports)
    return subprocess.run([sys.executable, "-c", head + code], env=full, capture_output=True,
                          text=True, timeout=120)
