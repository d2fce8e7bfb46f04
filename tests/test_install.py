"""The configure step of `pip install .` (setup.py): every install configures its build tree with
exactly the arguments it is given, whatever an earlier install configured there. Run with
CMake on a stub project, which configures in a fraction of a second."""

import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

STUB = """\
cmake_minimum_required(VERSION 3.25)
project(stub NONE)
option(STUB_OPTION "an option that an install may set" OFF)
set(STUB_VALUE "default" CACHE STRING "a cache value that an install may set")
if(STUB_FAIL)
  message(FATAL_ERROR "stub: configure refused")
endif()
file(WRITE "${CMAKE_BINARY_DIR}/configured.txt" "${STUB_OPTION} ${STUB_VALUE}")
"""


def test_each_configure_takes_exactly_its_arguments(setup_py, tmp_path):
    source, build = tmp_path / "src", tmp_path / "build"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(STUB)

    def configure(*args):
        setup_py.configure(str(source), str(build), list(args))
        return (build / "configured.txt").read_text()

    assert configure() == "OFF default"
    # An object file of an earlier build stays.
    (build / "object.o").write_text("")
    # A configure that fails leaves nothing behind for the next one.
    with pytest.raises(subprocess.CalledProcessError):
        configure("-DSTUB_FAIL=ON")
    assert configure() == "OFF default"
    # Extra arguments take effect, and hold for their own configure only.
    assert configure("-DSTUB_OPTION=ON", "-DSTUB_VALUE=other") == "ON other"
    assert configure("-DSTUB_VALUE=third") == "OFF third"
    assert configure() == "OFF default"
    assert (build / "object.o").exists()
