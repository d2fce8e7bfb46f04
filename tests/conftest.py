"""Session set-up for the Python tests: the xpu device on the host with its memory checks on,
the reference package importable as `reference`, device classes and the host-kernel modes,
setup.py as a module; the report header names the host engine."""

import importlib.util
import os
import sys

import pytest
import torch  # noqa: F401  (hostxpu registers the xpu device with an imported torch)
import hostxpu

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from helpers import CLASS_DEVICES, HOST_MODES, host_kernels  # noqa: E402


def pytest_report_header(config):
    """The host engine the fast-mode cells run on (HOSTXPU_ISA selects another), and the engines
    of the build that this CPU does not run, with what they need."""
    lines = [f"host engine: {hostxpu.host_isa()} (this CPU runs "
             f"{', '.join(hostxpu.host_isas())})"]
    for e in hostxpu.host_engines():
        if not e["runs"]:
            needs = ", ".join(e["cpu"] + [f"OS support of the {s}" for s in e["os"]])
            lines.append(f"host engine {e['name']} not run: this CPU or OS lacks some of {needs}")
    return lines


@pytest.fixture(scope="session", autouse=True)
def memory_checks_on():
    previous = hostxpu.memory_checks(True)
    yield
    hostxpu.memory_checks(previous)


@pytest.fixture(params=HOST_MODES)
def host_mode(request):
    """Runs the test once in each host-kernel mode: "fast" (launches whose family has a host
    implementation run it) and "esimd" (every launch runs its ESIMD kernel on the executor, with
    the memory checks of its loads and stores on). The mode is restored after the test."""
    mode = request.param
    with host_kernels(mode):
        checks = hostxpu.memory_checks(True)
        assert hostxpu.host_kernels() == mode
        yield mode
        hostxpu.memory_checks(checks)


@pytest.fixture
def host_kernel_mode():
    """set(mode) sets the host-kernel mode for the test, as often as it likes; the mode in force
    before the test is restored after it."""
    with host_kernels():
        yield hostxpu.set_host_kernels


@pytest.fixture
def device_props():
    """set(**props) changes device 0's properties for the test; they are restored after it."""
    saved = hostxpu.get_device_properties(0)

    def set_props(**props):
        hostxpu.set_device_properties(0, **props)

    yield set_props
    hostxpu.set_device_properties(0, **saved)


@pytest.fixture
def device_class(device_props):
    """as_class(c) makes device 0 a GPU of device class c for the test."""

    def as_class(c):
        device_props(**CLASS_DEVICES[c])

    return as_class


@pytest.fixture(scope="session")
def setup_py():
    """The checkout's setup.py as a module, for its functions: imported, not run as __main__, so
    setup() is not called."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "setup.py")
    spec = importlib.util.spec_from_file_location("quarvel_setup", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
