"""Session set-up for the Python tests: the xpu device on the host with its memory checks on,
and the reference package importable as `reference`."""

import os
import sys

import pytest
import torch  # noqa: F401  (hostxpu registers the xpu device with an imported torch)
import hostxpu

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session", autouse=True)
def memory_checks_on():
    previous = hostxpu.memory_checks(True)
    yield
    hostxpu.memory_checks(previous)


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
