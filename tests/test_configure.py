"""The configure step of the CMake build: a value that CMake would misread, a compiler that cannot
build the code and an interpreter without the PyTorch the build links are refused by one message
at configure, before anything is compiled; the values the options take configure, in any case.
Every case configures the checkout into a scratch folder and stops at its first check (seconds)."""

import os
import re
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CMAKE = shutil.which("cmake")
CLANG = shutil.which("clang++") or shutil.which("clang++-16")
NINJA = shutil.which("ninja")
PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(CMAKE is None, reason="cmake is not installed")

BOOLEANS = r"must be ON or OFF \(or TRUE/FALSE, YES/NO, Y/N, 1/0, in any case\), got "
BUILD_TYPES = r"must be one of Debug, Release, RelWithDebInfo, MinSizeRel \(in any case\), got "


def configure(build, *args, env=None):
    """Runs `cmake -S <checkout> -B build args...` with GCC, /usr/bin/python3 and CMake's default
    generator unless the arguments or env choose others; returns (exit status, output)."""
    environ = {k: v for k, v in os.environ.items()
               if k not in ("CC", "CXX", "CMAKE_GENERATOR", "PYTHONPATH")}
    environ.update(env or {})
    run = subprocess.run([CMAKE, "-S", REPO, "-B", str(build), f"-DPython3_EXECUTABLE={PYTHON}",
                          *args], env=environ, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=300)
    return run.returncode, run.stdout


def errors(output, kind="Error"):
    """The messages of the project's FATAL_ERRORs (or of its WARNINGs: kind "Warning") in CMake's
    output, each joined into one line (CMake wraps and indents a message's text)."""
    blocks = re.findall(rf"^CMake {kind} at CMakeLists\.txt:\d+ \(message\):\n((?:  .*\n|\n)*)",
                        output, re.M)
    return [" ".join(block.split()) for block in blocks]


@pytest.fixture(scope="module")
def fake_torch(tmp_path_factory):
    """A folder with a package `torch` of another series than the libtorch the build finds: with
    it first on PYTHONPATH, /usr/bin/python3 imports that one."""
    folder = tmp_path_factory.mktemp("fake_torch")
    (folder / "torch").mkdir()
    (folder / "torch" / "__init__.py").write_text('__version__ = "2.1.0"\n')
    return folder


@pytest.fixture(scope="module")
def venv_python(tmp_path_factory):
    """The interpreter of a virtual environment of /usr/bin/python3 that does not see the system's
    packages, so it cannot import torch."""
    venv = tmp_path_factory.mktemp("venv") / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--without-pip", str(venv)], check=True)
    return str(venv / "bin" / "python3")


REFUSED = [
    pytest.param(["-DQUARVEL_HOST_KERNELS=maybe"], {},
                 "QUARVEL_HOST_KERNELS " + BOOLEANS + '"maybe"', id="host_kernels_maybe"),
    pytest.param(["-DQUARVEL_HOST_KERNELS=disabled"], {},
                 "QUARVEL_HOST_KERNELS " + BOOLEANS + '"disabled"', id="host_kernels_disabled"),
    pytest.param(["-DQUARVEL_WERROR="], {}, "QUARVEL_WERROR " + BOOLEANS + '""',
                 id="werror_empty"),
    pytest.param(["-DBUILD_TESTING=sometimes"], {}, "BUILD_TESTING " + BOOLEANS + '"sometimes"',
                 id="build_testing_sometimes"),
    pytest.param(["-DCMAKE_BUILD_TYPE=Relase"], {}, "CMAKE_BUILD_TYPE " + BUILD_TYPES + '"Relase"',
                 id="build_type_misspelt"),
    pytest.param(["-G", "Ninja Multi-Config", "-DCMAKE_CONFIGURATION_TYPES=Debug;Relase"], {},
                 "CMAKE_CONFIGURATION_TYPES " + BUILD_TYPES + '"Relase"',
                 marks=pytest.mark.skipif(NINJA is None, reason="ninja is not installed"),
                 id="configuration_types_misspelt"),
    pytest.param([], {"CXX": CLANG or "clang++"},
                 r"quarvel needs GCC 12 or later as its C\+\+ compiler, found Clang [0-9.]+ \("
                 + re.escape(CLANG or "clang++")
                 + r"\); choose one with CXX=g\+\+ or -DCMAKE_CXX_COMPILER",
                 marks=pytest.mark.skipif(CLANG is None, reason="clang++ is not installed"),
                 id="clang"),
    pytest.param(["-DPython3_EXECUTABLE={venv}"], {},
                 r"The Python interpreter {venv} cannot import torch \(ModuleNotFoundError: No "
                 r"module named 'torch'\): choose one that can with -DPython3_EXECUTABLE, e\.g\. "
                 r"-DPython3_EXECUTABLE=/usr/bin/python3", id="interpreter_without_torch"),
    pytest.param([], {"PYTHONPATH": "{fake_torch}"},
                 r"The Python interpreter /usr/bin/python3 imports torch 2\.1\.0, but the build "
                 r"found libtorch 1\.13\.\S* \(\S+\): choose an interpreter with "
                 r"-DPython3_EXECUTABLE or libtorch with -DTorch_DIR of the same series",
                 id="interpreter_of_another_torch"),
]


@pytest.mark.parametrize("args, env, message", REFUSED)
def test_refused_at_configure(tmp_path, venv_python, fake_torch, args, env, message):
    def fill(text, quote=str):
        return (text.replace("{venv}", quote(venv_python))
                .replace("{fake_torch}", quote(str(fake_torch))))

    status, output = configure(tmp_path / "build", *map(fill, args),
                               env={k: fill(v) for k, v in env.items()})
    assert status != 0, output
    found = errors(output)
    assert len(found) == 1, output
    assert re.fullmatch(fill(message, re.escape), found[0]), found[0]
    # Refused before anything was generated: no build system is written.
    assert not (tmp_path / "build" / "Makefile").exists()
    assert not (tmp_path / "build" / "build.ninja").exists()


def test_values_in_any_case_configure(tmp_path):
    """Booleans and a build type in other cases than CMake's own spelling configure, and take
    effect: the build type's flags and the options' definitions reach the compile commands."""
    status, output = configure(tmp_path / "build", "-DQUARVEL_HOST_KERNELS=off",
                               "-DQUARVEL_WERROR=Yes", "-DBUILD_TESTING=n",
                               "-DCMAKE_BUILD_TYPE=relwithdebinfo")
    assert status == 0, output
    assert errors(output) == []
    with open(tmp_path / "build" / "compile_commands.json") as f:
        commands = f.read()
    assert "-O2 -g" in commands
    assert "-DQUARVEL_HOST_KERNELS=0" in commands
    assert "-Werror" in commands
    assert "gtest" not in commands.lower()


@pytest.mark.skipif(NINJA is None, reason="ninja is not installed")
def test_multi_config_generator_ignores_build_type(tmp_path):
    """A multi-configuration generator builds its CMAKE_CONFIGURATION_TYPES and never reads
    CMAKE_BUILD_TYPE: a misspelt one is no error there, and the default types pass the check."""
    status, output = configure(tmp_path / "build", "-G", "Ninja Multi-Config",
                               "-DCMAKE_BUILD_TYPE=Relase")
    assert errors(output) == [], output
    assert "-- Configuring done" in output, output


def test_misspelt_option_named_on_every_configure(tmp_path):
    """CMake reports a -D name that the project never reads only on the configure that adds it to
    the cache; the project's own warning names a misspelt option on every later configure too,
    until it is removed."""
    build = tmp_path / "build"
    warning = (r"quarvel has no option QUARVEL_HOST_KERNEL \(its options: [^)]*"
               r"\bQUARVEL_HOST_KERNELS\b[^)]*\); remove it from the cache with -U")
    for args in (["-DQUARVEL_HOST_KERNEL=OFF"], []):
        status, output = configure(build, "-DBUILD_TESTING=OFF", *args)
        assert status == 0, output
        found = errors(output, "Warning")
        assert len(found) == 1 and re.fullmatch(warning, found[0]), output
    status, output = configure(build, "-UQUARVEL_HOST_KERNEL")
    assert status == 0, output
    assert errors(output, "Warning") == [], output
