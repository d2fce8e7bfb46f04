"""The xpu device of PyTorch on the host: devices, streams, profiler log and memory checks.

Importing this package loads libhostxpu, which registers PyTorch's ``xpu`` device (allocator,
device guard with streams, operators). The device reads its settings when it comes up, at the
first import of this package or of quarvel, whichever comes first: the device properties from
``HOSTXPU_DEVICES`` (a JSON list of records with optional keys name, eu_simd_width, device_id)
when it is set; the host-kernel mode from ``HOSTXPU_KERNELS`` ("fast", the default, or
"esimd"); the host engine (the instruction set of the host implementations) from the CPU, or
from ``HOSTXPU_ISA`` (the name of an engine of host_engines()) when it is set. A variable set to
the empty string is as if it were unset. A setting that is not valid fails that import, and every
later import of either module, with an ImportError that names the variable.

The package runs on the torch whose libraries the build links (Debian's python3-torch unless the
build was pointed at another libtorch): with a torch of another build imported, the import of
this package, and of quarvel, fails with an ImportError that names the series of the build's
torch, the folders of the libraries the build linked, those libraries, where that torch was
imported from and which of them it has not loaded. This package refuses before anything that
needs torch's libraries is loaded; quarvel, whose extension module links them itself, before it
loads its library.
"""

import contextlib as _contextlib
import warnings as _warnings

import torch as _torch

# The CPU check first: _hostxpu loads libhostxpu, which is built for x86-64-v3. Then the torch's:
# libhostxpu links the build's torch libraries (Debian's), which a torch of another build has not
# loaded, and the loader would load them beside that torch's.
from . import _cpu_check
_cpu_check.check_torch(_torch)
from . import _hostxpu as _C  # noqa: E402

if _C.startup_error():
    raise ImportError(_C.startup_error())

__all__ = [
    "Stream", "current_stream", "device_count", "get_device_properties", "host_engines",
    "host_isa", "host_isas", "host_kernels", "live_allocations", "memory_checks", "profile",
    "set_device_properties", "set_host_kernels", "stream", "synchronize",
]


def _is_int(x):
    return isinstance(x, int) and not isinstance(x, bool)


def device_count():
    """Number of xpu devices."""
    return _C.device_count()


def _device_index(device):
    """Index of an xpu device given as None (the current one), an int, a string or torch.device."""
    if device is None:
        return _current_device()
    if _is_int(device):
        index = device
    else:
        if isinstance(device, str):
            device = _torch.device(device)
        if not isinstance(device, _torch.device):
            raise TypeError(f"expected an xpu device, got {device!r}")
        if device.type != "xpu":
            raise ValueError(f"expected an xpu device, got {device}")
        if device.index is None:
            return _current_device()
        index = device.index
    if not 0 <= index < device_count():
        raise ValueError(f"xpu device index {index} is out of range ({device_count()} devices)")
    return index


def _current_device():
    return _C.current_device()


def get_device_properties(device):
    """Properties of a device (an int, a device string such as "xpu:1", a torch.device, or None
    for the current device): dict(name, eu_simd_width, device_id)."""
    return _C.get_device_properties(_device_index(device))


def set_device_properties(device, *properties, **by_key):
    """Change some properties of a device (an int, a device string such as "xpu:1" or a
    torch.device, as get_device_properties takes it): name, eu_simd_width and device_id, given
    by position in this order or by key; None or absent keeps a property's value. Each is checked
    by the rules of a device record, the ones HOSTXPU_DEVICES's records keep: a value of the wrong
    type raises TypeError, one out of range ValueError, and nothing changes."""
    _C.set_device_properties(_device_index(device), *properties, **by_key)


class Stream:
    """A stream of an xpu device; Stream(device) makes a new one, with a new id."""

    __slots__ = ("device", "stream_id")

    def __init__(self, device=None):
        index = _device_index(device)
        self._set(index, _C.new_stream(index))

    def _set(self, index, stream_id):
        self.device = _torch.device("xpu", index)
        self.stream_id = stream_id

    @classmethod
    def _of(cls, index, stream_id):
        s = cls.__new__(cls)
        s._set(index, stream_id)
        return s

    def synchronize(self):
        _C.synchronize(self.device.index)

    def __eq__(self, other):
        if not isinstance(other, Stream):
            return NotImplemented
        return (self.device, self.stream_id) == (other.device, other.stream_id)

    def __hash__(self):
        return hash((self.device, self.stream_id))

    def __repr__(self):
        return f"hostxpu.Stream(device={self.device}, stream_id={self.stream_id})"


def current_stream(device=None):
    """The current stream of a device (default: the current device) on this thread."""
    index = _device_index(device)
    return Stream._of(index, _C.current_stream(index))


@_contextlib.contextmanager
def stream(s):
    """Make `s` the current stream of its device on this thread for the block."""
    if not isinstance(s, Stream):
        raise TypeError(f"expected a hostxpu.Stream, got {s!r}")
    index = s.device.index
    previous = _C.exchange_stream(index, s.stream_id)
    try:
        yield s
    finally:
        _C.exchange_stream(index, previous)


def synchronize(device=None):
    """Wait for the queues of a device, or of every device when `device` is None."""
    _C.synchronize(-1 if device is None else _device_index(device))


@_contextlib.contextmanager
def profile():
    """Record the kernels launched in the block; the list it yields is filled when the block ends.

    Each record is a dict with keys name, kernel, global_range, local_range, slm_bytes, device,
    stream_id, file, function, line, column.
    """
    records = []
    mark = _C.profile_begin()
    try:
        yield records
    finally:
        made, dropped = _C.profile_end(mark)
        records.extend(made)
        if dropped:
            _warnings.warn(f"hostxpu.profile: log full, {dropped} records were dropped")


def memory_checks(on):
    """Turn the bounds checks of kernel memory accesses on or off; returns the previous setting."""
    if not isinstance(on, bool):
        raise TypeError(f"memory_checks expects True or False, got {on!r}")
    return _C.set_memory_checks(on)


_HOST_KERNEL_MODES = ("fast", "esimd")


def host_kernels():
    """The host-kernel mode: "fast" (launches with a host implementation run it) or "esimd"
    (every launch runs its ESIMD kernel on the executor)."""
    return _C.host_kernels()


def set_host_kernels(mode):
    """Set the host-kernel mode to "fast" or "esimd"; returns the previous mode. Both modes give
    the same result bits, profiler records and refusals."""
    if mode not in _HOST_KERNEL_MODES:
        raise ValueError(f'host-kernel mode must be "fast" or "esimd", got {mode!r}')
    previous = _C.host_kernels()
    _C.set_host_kernels(mode == "fast")
    return previous


def host_isa():
    """The host engine: the name of the instruction set the host implementations run with, one
    of host_engines() (the first is the baseline, x86-64-v3). Chosen once, when the device comes
    up: the widest engine this CPU runs, or the one HOSTXPU_ISA names."""
    return _C.host_isa()


def host_isas():
    """The host engines this CPU runs, baseline first."""
    return list(_C.host_isas())


def host_engines():
    """The host engines of this build, baseline first, whether this CPU runs them or not: one
    dict per engine with keys name (its value of HOSTXPU_ISA), cpu (the CPU features it needs
    beyond the baseline, as the feature table names them), os (the register state the OS must
    save for it; [] for none) and runs (whether this CPU and OS run it)."""
    return list(_C.host_engines())


def live_allocations():
    """Number of live blocks of xpu memory."""
    return _C.live_allocations()
