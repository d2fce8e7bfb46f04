"""Build of `quarvel` and `hostxpu` with CMake, for `pip install .` (see pyproject.toml).

The CMake build's install rules lay out a site-packages directory: quarvel's extension module at
the top, the package hostxpu (__init__.py, _cpu_check, _hostxpu, libhostxpu, libhostsycl) below it, every
library finding the others through an $ORIGIN-relative run path. build_ext configures and builds
the two modules in its build_temp directory and installs them into build_lib, from which setuptools
makes the wheel.

Environment:
  QUARVEL_CMAKE_ARGS           extra arguments for the CMake configure step
  CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default: the processor count)
"""

import os
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


class CMakeModule(Extension):
    """An extension module that the CMake target of the same purpose builds."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def run(self):
        if self.inplace:
            sys.exit("quarvel: in-place and editable builds are not supported; for development "
                     "build with CMake and use PYTHONPATH=build/python")
        build_dir = os.path.abspath(self.build_temp)
        prefix = os.path.abspath(self.build_lib)
        configure = [
            "cmake", "-S", HERE, "-B", build_dir,
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_TESTING=OFF",
            *shlex.split(os.environ.get("QUARVEL_CMAKE_ARGS", "")),
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        build = ["cmake", "--build", build_dir, "-j", jobs, "--target",
                 *(ext.target for ext in self.extensions)]
        install = ["cmake", "--install", build_dir, "--prefix", prefix]
        for command in (configure, build, install):
            print(" ".join(shlex.quote(c) for c in command), flush=True)
            subprocess.run(command, check=True)


setup(
    packages=["hostxpu"],
    package_dir={"hostxpu": "platform/xpu/python/hostxpu"},
    ext_modules=[CMakeModule("quarvel", "quarvel"), CMakeModule("hostxpu._cpu_check", "_cpu_check"),
                 CMakeModule("hostxpu._hostxpu", "_hostxpu")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)
