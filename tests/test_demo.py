"""The demo's first line: what computes (the host xpu device, this CPU) and where the properties
it presents come from."""

import os

import pytest

from helpers import start_python

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ARC = "Intel(R) Arc(TM) A770 Graphics (EU SIMD width 8, id 0x56A0)"
LINE = ("device: xpu:0 is the host xpu device: this CPU computes, through the host platform, "
        "with the properties of {} from {}")


@pytest.mark.parametrize("devices, line", [
    (None, LINE.format(ARC, "the default of HOSTXPU_DEVICES")),
    # An empty value is as if the variable were unset.
    ("", LINE.format(ARC, "the default of HOSTXPU_DEVICES")),
    ('[{"name": "Intel(R) Graphics", "eu_simd_width": 16, "device_id": 31825}]',
     LINE.format("Intel(R) Graphics (EU SIMD width 16, id 0x7C51)", "HOSTXPU_DEVICES")),
], ids=["unset", "empty", "set"])
def test_demo_says_the_cpu_computes_and_whose_properties_it_presents(devices, line):
    path = os.pathsep.join([CHECKOUT, os.environ.get("PYTHONPATH", "")])
    out = start_python({"HOSTXPU_DEVICES": devices, "PYTHONPATH": path},
                       "import demo\nprint(demo.device_line())", imports=())
    assert out.returncode == 0, out.stderr
    assert out.stdout == line + "\n"
