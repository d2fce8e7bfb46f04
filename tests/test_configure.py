"""The configure step of the CMake build: a value that CMake would misread, a compiler that cannot
build the code and an interpreter without the PyTorch the build links are refused by one message
at configure, before anything is compiled; the values the options take configure, in any case;
an interpreter chosen in a tree that another one was configured (or refused) in gives a tree of
the chosen one alone. Every case configures the checkout into a scratch folder (seconds)."""

import json
import os
import re
import shlex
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
BUILD_TYPES = (r"must be one of Debug, Release, RelWithDebInfo, MinSizeRel, or None \(the "
               r"caller's CMAKE_CXX_FLAGS alone, as Debian's packaging builds\), in any case, got ")


def configure(build, *args, env=None, python=PYTHON):
    """Runs `cmake -S <checkout> -B build args...` with GCC, the interpreter `python` (None: none
    chosen, so CMake takes the first python3 on PATH), CMake's default generator and no CXXFLAGS
    unless the arguments or env choose others; returns (exit status, output)."""
    environ = {k: v for k, v in os.environ.items()
               if k not in ("CC", "CXX", "CXXFLAGS", "CMAKE_GENERATOR", "PYTHONPATH")}
    environ.update(env or {})
    chosen = [f"-DPython3_EXECUTABLE={python}"] if python else []
    run = subprocess.run([CMAKE, "-S", REPO, "-B", str(build), *chosen, *args], env=environ,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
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


def compile_commands(build):
    with open(build / "compile_commands.json") as f:
        return json.load(f)


def cache_value(build, name):
    with open(build / "CMakeCache.txt") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


NONE_WARNING = ("Build type {type} takes its optimisation flags from CXXFLAGS or CMAKE_CXX_FLAGS, "
                "{why}: the build will be unoptimised, and its kernels many times slower")
NO_O = "which hold no -O"
LAST_O0 = "whose last -O, the one GCC takes, is -O0"


@pytest.mark.parametrize("build_type, flags, warned", [
    ("None", "-g -O2 -ffile-prefix-map={repo}=. -fstack-protector-strong", None),
    ("none", "", NO_O),
    ("NONE", "-g", NO_O),
    ("None", "-O0", LAST_O0),
    ("None", "-O2 -O0", LAST_O0),
    ("None", "-O0 -O2", None),
    ("None", "-O", None),
])
def test_build_type_none_takes_the_callers_flags(tmp_path, build_type, flags, warned):
    """Debian's packaging configures with CMAKE_BUILD_TYPE=None and its own CXXFLAGS: accepted in
    any case, the optimisation and debug flags are the caller's alone, the flags the results
    depend on still apply, no map of the build overrides the caller's debug-information map, and
    flags whose last -O (GCC takes the last) is -O0, or that hold none, get a warning."""
    flags = flags.replace("{repo}", REPO)
    build = tmp_path / "build"
    status, output = configure(build, f"-DCMAKE_BUILD_TYPE={build_type}", "-DBUILD_TESTING=OFF",
                               env={"CXXFLAGS": flags})
    assert status == 0, output
    assert errors(output) == []
    warnings = [w for w in errors(output, "Warning") if w.startswith(f"Build type {build_type} ")]
    assert warnings == ([] if warned is None else [
        NONE_WARNING.replace("{type}", build_type).replace("{why}", warned)]), output
    kernel = [c["command"] for c in compile_commands(build)
              if c["file"].endswith("platform/sycl/src/executor.cpp")]
    assert len(kernel) == 1
    words = kernel[0].split()
    assert " ".join(flags.split()) in kernel[0]  # the caller's flags, whole
    assert [w for w in words if re.match(r"-O|-g", w)] == [w for w in flags.split()
                                                         if re.match(r"-O|-g", w)]
    for needed in ("-ffp-contract=off", "-fno-fast-math", "-march=x86-64-v3"):
        assert needed in words
    assert not [w for w in words if w.startswith(("-fdebug-prefix-map", "-ffile-prefix-map"))
                and w not in flags.split()]


def test_debug_paths_by_build_type(tmp_path):
    """Assertion file names are relative in every build type; debug information is mapped only
    in Release and MinSizeRel, so Debug and RelWithDebInfo name the sources by their paths. Every
    map ends with "/", so a sibling whose name begins with the build folder's stays as it is."""
    build = tmp_path / "bd"
    maps = {}
    for build_type in ("Debug", "RelWithDebInfo", "Release", "MinSizeRel"):
        status, output = configure(build, f"-DCMAKE_BUILD_TYPE={build_type}",
                                   "-DBUILD_TESTING=OFF")
        assert status == 0, output
        command = compile_commands(build)[0]["command"].split()
        maps[build_type] = [w for w in command if "prefix-map" in w]
    macro = sorted([f"-fmacro-prefix-map={REPO}/=", f"-fmacro-prefix-map={build}/=build/"])
    debug = sorted([f"-fdebug-prefix-map={REPO}/=", f"-fdebug-prefix-map={build}/=build/"])
    assert sorted(maps["Debug"]) == macro
    assert sorted(maps["RelWithDebInfo"]) == macro
    assert sorted(maps["Release"]) == sorted(macro + debug)
    assert sorted(maps["MinSizeRel"]) == sorted(macro + debug)


@pytest.fixture(scope="module")
def system_venv(tmp_path_factory):
    """A virtual environment of /usr/bin/python3 that sees the system's packages (torch among
    them), as README advises for pip."""
    venv = tmp_path_factory.mktemp("system_venv") / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True)
    return venv


def interpreter(kind, venv):
    """configure()'s interpreter and environment for `kind`: Debian's interpreter named; the
    environment's interpreter named with -DPython3_EXECUTABLE; or the environment activated (as
    its bin/activate does: VIRTUAL_ENV, its bin/ first on PATH) and none named, which FindPython
    then takes."""
    if kind == "debian":
        return PYTHON, {}
    if kind == "venv_named":
        return str(venv / "bin" / "python"), {}
    return None, {"VIRTUAL_ENV": str(venv), "PATH": f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}"}


def install_destination(build):
    """Where `cmake --install` of the configured tree `build` puts quarvel.libs' folder, as its
    install script names it (relative to the prefix: "${CMAKE_INSTALL_PREFIX}/...")."""
    with open(build / "src" / "cmake_install.cmake") as f:
        found = set(re.findall(r'file\(INSTALL DESTINATION "([^"]*)/quarvel\.libs"', f.read()))
    assert len(found) == 1, found
    return found.pop()


def under_prefix(folder):
    return "${CMAKE_INSTALL_PREFIX}" + ("" if folder == "." else "/" + folder)


MINOR = subprocess.run([PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                       capture_output=True, text=True).stdout.strip()
# The default folder for each interpreter and prefix ({venv}: the environment's folder).
DEFAULTS = {
    "debian": {"/usr": "lib/python3/dist-packages",
               "/usr/local": f"lib/python{MINOR}/dist-packages",
               "/opt/quarvel": f"lib/python{MINOR}/dist-packages"},
    "venv_named": {"/usr/local": f"lib/python{MINOR}/site-packages",
                   "{venv}": f"lib/python{MINOR}/site-packages",
                   "/opt/quarvel": f"lib/python{MINOR}/site-packages"},
}
DEFAULTS["venv_activated"] = DEFAULTS["venv_named"]


@pytest.mark.parametrize("kind", DEFAULTS)
def test_python_install_dir_follows_the_prefix(tmp_path, system_venv, kind):
    """The installed Python files go where the configured interpreter imports from for the
    prefix: Debian's interpreter's folders, an environment's site-packages (the folder its own
    interpreter imports from when the prefix is the environment). The default follows a prefix
    changed by a later configure; a value of the caller's stays, whatever it is; an empty one
    asks for the default again."""
    python, env = interpreter(kind, system_venv)
    build = tmp_path / "build"

    def configured(*args):
        status, output = configure(build, *args, env=env, python=python)
        assert status == 0 and errors(output) == [], output
        return install_destination(build)

    for i, (prefix, expected) in enumerate(DEFAULTS[kind].items()):
        prefix = prefix.replace("{venv}", str(system_venv))
        first = ["-DBUILD_TESTING=OFF"] if i == 0 else []
        assert configured(*first, f"-DCMAKE_INSTALL_PREFIX={prefix}") == under_prefix(expected)
        assert cache_value(build, "QUARVEL_PYTHON_INSTALL_DIR") == ""
        if prefix == str(system_venv):
            # The environment's interpreter imports from there, from any folder.
            run = subprocess.run([str(system_venv / "bin" / "python"), "-c",
                                  "import sys; print('\\n'.join(sys.path))"], cwd="/",
                                 capture_output=True, text=True, check=True)
            assert os.path.join(prefix, expected) in run.stdout.splitlines()
    if kind == "debian":
        assert configured("-DQUARVEL_PYTHON_INSTALL_DIR=.") == under_prefix(".")
        assert configured("-DCMAKE_INSTALL_PREFIX=/usr/local/other") == under_prefix(".")
        assert configured("-DQUARVEL_PYTHON_INSTALL_DIR=",
                          "-DCMAKE_INSTALL_PREFIX=/usr") == under_prefix(DEFAULTS[kind]["/usr"])


@pytest.mark.parametrize("first", ["", "-DQUARVEL_PYTHON_INSTALL_DIR=lib/python3/dist-packages"])
def test_python_install_dir_of_the_caller_kept(tmp_path, first):
    """A value the caller gives is kept when the prefix changes, also one equal to the default of
    the prefix it was given with, on the tree's first configure or a later one."""
    build = tmp_path / "build"
    for args in ([first], ["-DQUARVEL_PYTHON_INSTALL_DIR=lib/python3/dist-packages"],
                 ["-DCMAKE_INSTALL_PREFIX=/opt/q"]):
        status, output = configure(build, "-DBUILD_TESTING=OFF", "-DCMAKE_INSTALL_PREFIX=/usr",
                                   *[a for a in args if a])
        assert status == 0, output
        assert install_destination(build) == under_prefix("lib/python3/dist-packages")
    assert cache_value(build, "QUARVEL_PYTHON_INSTALL_DIR") == "lib/python3/dist-packages"


def test_python_install_dir_absolute(tmp_path):
    """An absolute folder, as GNUInstallDirs' variables take, is installed into as it is (below
    DESTDIR, which CMake's install script puts before absolute destinations)."""
    build = tmp_path / "build"
    status, output = configure(build, "-DBUILD_TESTING=OFF", "-DCMAKE_INSTALL_PREFIX=/usr",
                               "-DQUARVEL_PYTHON_INSTALL_DIR=/usr/lib/python3/dist-packages/")
    assert status == 0 and errors(output) == [], output
    assert install_destination(build) == "/usr/lib/python3/dist-packages"
    with open(build / "src" / "cmake_install.cmake") as f:
        assert '"$ENV{DESTDIR}/usr/lib/python3/dist-packages/quarvel.libs/' in f.read()


def plant_cache(build, entries):
    """Writes `entries` ({"NAME:TYPE": value}) into the cache of the configured tree `build`, as
    an earlier version's configure left them: an entry of the same name is replaced in its place
    (CMake reads the comment lines before an entry as its help), the others are added."""
    cache = build / "CMakeCache.txt"
    entries = dict(entries)
    lines = []
    for line in cache.read_text().splitlines():
        entry = next((e for e in entries if line.startswith(e.split(":")[0] + ":")), None)
        lines.append(line if entry is None else f"{entry}={entries.pop(entry)}")
    lines += [f"{entry}={value}" for entry, value in entries.items()]
    cache.write_text("\n".join(lines) + "\n")


# Trees that an earlier version of the build configured: it wrote the default folder it
# computed into QUARVEL_PYTHON_INSTALL_DIR and recorded it in QUARVEL_PYTHON_INSTALL_DEFAULT (for
# /usr/bin/python3: lib/python3/dist-packages for the prefix /usr, lib/python3.<minor>/
# dist-packages for any other). Reconfigured with another prefix, or for an environment's
# interpreter and its prefix, such a tree installs where a fresh tree with the same arguments
# does; a value that differs from the record is the caller's, and stays.
EARLIER_TREES = [
    pytest.param("/usr", None, "debian", "/usr/local", id="usr_then_usr_local"),
    pytest.param("/usr/local", None, "debian", "/usr", id="usr_local_then_usr"),
    pytest.param("/usr/local", None, "venv_named", "{venv}", id="then_an_environments"),
    pytest.param("/usr", "site", "debian", "/usr/local", id="callers_value"),
]


@pytest.mark.parametrize("first_prefix, value, kind, prefix", EARLIER_TREES)
def test_tree_of_an_earlier_version_installs_as_a_fresh_one(tmp_path, system_venv, first_prefix,
                                                             value, kind, prefix):
    recorded = DEFAULTS["debian"][first_prefix]
    old = tmp_path / "old"
    status, output = configure(old, "-DBUILD_TESTING=OFF", f"-DCMAKE_INSTALL_PREFIX={first_prefix}")
    assert status == 0, output
    plant_cache(old, {"QUARVEL_PYTHON_INSTALL_DIR:STRING": value or recorded,
                      "QUARVEL_PYTHON_INSTALL_DEFAULT:INTERNAL": recorded})
    python, env = interpreter(kind, system_venv)
    expected = DEFAULTS[kind][prefix]
    prefix = prefix.replace("{venv}", str(system_venv))
    status, output = configure(old, f"-DCMAKE_INSTALL_PREFIX={prefix}", env=env, python=python)
    assert status == 0 and errors(output) == [], output
    assert cache_value(old, "QUARVEL_PYTHON_INSTALL_DEFAULT") is None
    if value is not None:
        assert cache_value(old, "QUARVEL_PYTHON_INSTALL_DIR") == value
        assert install_destination(old) == under_prefix(value)
        return
    assert cache_value(old, "QUARVEL_PYTHON_INSTALL_DIR") == ""
    fresh = tmp_path / "fresh"
    status, output = configure(fresh, "-DBUILD_TESTING=OFF", f"-DCMAKE_INSTALL_PREFIX={prefix}",
                               env=env, python=python)
    assert status == 0, output
    assert install_destination(old) == install_destination(fresh) == under_prefix(expected)


def test_tree_of_the_first_versions_refused(tmp_path):
    """The first versions' option QUARVEL_NATIVE (of type BOOL in their trees) marks a cache that
    this build does not convert: the configure stops and says to remove the tree. The same name
    given with -D today is only an option the project does not have."""
    build = tmp_path / "build"
    status, output = configure(build, "-DBUILD_TESTING=OFF", "-DQUARVEL_NATIVE=ON")
    assert status == 0, output
    assert any("quarvel has no option QUARVEL_NATIVE" in w for w in errors(output, "Warning"))
    plant_cache(build, {"QUARVEL_NATIVE:BOOL": "ON"})
    for _ in range(2):
        status, output = configure(build)
        assert status != 0
        assert errors(output) == [
            f"{build} was configured by an early version of quarvel's build, whose cache this "
            "one does not read (it holds QUARVEL_NATIVE): remove the tree, or its CMakeCache.txt, "
            "and configure again"], output


@pytest.mark.parametrize("value", ["../site", "lib/../../x", ".."])
def test_python_install_dir_outside_the_prefix_refused(tmp_path, value):
    status, output = configure(tmp_path / "build", "-DBUILD_TESTING=OFF",
                               f"-DQUARVEL_PYTHON_INSTALL_DIR={value}")
    assert status != 0
    assert errors(output) == [
        "QUARVEL_PYTHON_INSTALL_DIR must be a folder inside the install prefix, relative to it "
        f'("." for the prefix itself), or an absolute folder, got "{value}"'], output


def test_tests_turned_off_leave_no_stale_tests(tmp_path):
    """A tree configured with tests and then with -DBUILD_TESTING=OFF has no test for CTest, as
    one configured without tests from the start: `ctest --no-tests=error` fails in both."""
    build = tmp_path / "build"
    for testing in ("ON", "OFF"):
        status, output = configure(build, f"-DBUILD_TESTING={testing}")
        assert status == 0, output
        listed = subprocess.run(["ctest", "-N"], cwd=build, capture_output=True, text=True)
        count = re.search(r"Total Tests: (\d+)", listed.stdout)
        assert count, listed.stdout
        assert (int(count.group(1)) > 0) == (testing == "ON"), listed.stdout
    run = subprocess.run(["ctest", "--no-tests=error"], cwd=build, capture_output=True, text=True)
    assert run.returncode != 0 and "No tests were found" in run.stdout + run.stderr


# What an interpreter that is not /usr/bin/python3 reports of itself to FindPython and pybind11,
# planted by a launcher script: its version, include folder (a Python.h and a patchlevel.h of that
# version) and module suffix, and whether it sees the system's packages (torch among them).
PLANTED_SITE = """\
import collections, sys, sysconfig
VERSION = {version!r}
INCLUDE = {include!r}
EXT_SUFFIX = {ext_suffix!r}
sys.version_info = collections.namedtuple(
    "version_info", "major minor micro releaselevel serial")(*VERSION, "final", 0)
sys.version = "%d.%d.%d (planted)" % VERSION
config_vars = {{"EXT_SUFFIX": EXT_SUFFIX, "SOABI": EXT_SUFFIX[1:-3], "INCLUDEPY": INCLUDE,
               "VERSION": "%d.%d" % VERSION[:2], "py_version_short": "%d.%d" % VERSION[:2]}}
get_config_var, get_path = sysconfig.get_config_var, sysconfig.get_path
sysconfig.get_config_var = lambda name: config_vars.get(name, get_config_var(name))
sysconfig.get_path = lambda name, *args, **kwargs: (
    INCLUDE if name in ("include", "platinclude") else get_path(name, *args, **kwargs))
# No distutils, as in 3.12: FindPython asks sysconfig.
sys.modules["distutils"] = None
if {hide_packages!r}:
    sys.path[:] = [p for p in sys.path if not p.endswith("dist-packages")]
"""


def launcher(path, command):
    """Writes the executable shell script `path` that runs `command` with its arguments."""
    path.write_text(f"#!/bin/sh\nexec {command} \"$@\"\n")
    path.chmod(0o755)


def plant_python(folder, version, ext_suffix, hide_packages):
    """An interpreter <folder>/bin/python3 that reports itself (to FindPython and pybind11, as to
    any script) as Python `version` with its own include folder and module suffix `ext_suffix`:
    /usr/bin/python3 run with a sitecustomize that says so (and, with `hide_packages`, removes
    the system's packages, torch among them, from its path). Returns the launcher's path."""
    short = "%d.%d" % version[:2]
    include = folder / "include" / f"python{short}"
    include.mkdir(parents=True)
    (include / "Python.h").write_text("")
    (include / "pyconfig.h").write_text("")
    (include / "patchlevel.h").write_text('#define PY_VERSION "%d.%d.%d"\n' % version)
    (folder / "site").mkdir()
    (folder / "site" / "sitecustomize.py").write_text(PLANTED_SITE.format(
        version=version, include=str(include), ext_suffix=ext_suffix,
        hide_packages=hide_packages))
    (folder / "bin").mkdir()
    python = folder / "bin" / "python3"
    launcher(python, f"env PYTHONPATH={shlex.quote(str(folder / 'site'))} {PYTHON}")
    return python


def python_facts(python):
    """The include folder and module suffix that `python` reports."""
    run = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path("
                          "'include')); print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                         stdout=subprocess.PIPE, text=True, check=True)
    include, suffix = run.stdout.split()
    return include, suffix


# A module file of the build (quarvel, hostxpu._cpu_check, hostxpu._hostxpu) with its suffix.
MODULE_FILE = re.compile(r"/(?:quarvel|_cpu_check|_hostxpu)((?:\.[\w-]+)*\.so)\b")


def configured_python(build):
    """What the configured tree `build` compiles and names for the interpreter: the include
    folders of its compile commands that hold a Python.h, the suffixes of its module files in
    its generated build files, and the text of every file of the tree (for other names)."""
    with open(build / "compile_commands.json") as f:
        commands = json.load(f)
    includes = set()
    for command in commands:
        words = shlex.split(command["command"])
        for i, word in enumerate(words):
            folder = None
            if word in ("-I", "-isystem") and i + 1 < len(words):
                folder = words[i + 1]
            elif word.startswith("-I"):
                folder = word[2:]
            if folder and os.path.exists(os.path.join(folder, "Python.h")):
                includes.add(folder)
    texts = []
    for root, _, files in os.walk(build):
        for name in files:
            with open(os.path.join(root, name), errors="replace") as f:
                texts.append(f.read())
    suffixes = {m for text in texts for m in MODULE_FILE.findall(text)}
    return includes, suffixes, "\n".join(texts)


def assert_configured_for(build, python, absent):
    """The tree `build` is configured for `python` alone: its include folder and module suffix,
    and the folder `absent` (another interpreter's) named nowhere in the tree."""
    include, suffix = python_facts(python)
    includes, suffixes, text = configured_python(build)
    assert includes == {include}
    assert suffixes == {suffix}
    assert str(absent) not in text


# Interpreters refused for want of torch: one of the same version as /usr/bin/python3 with its
# own headers (which the tree would go on compiling against), one of another version (whose
# include folder the tree would go on checking against /usr/bin/python3's version).
OTHER_PYTHONS = [
    pytest.param((3, 11, 7), ".cpython-311-x86_64-linux-gnu.so", id="another_3.11"),
    pytest.param((3, 12, 1), ".cpython-312-x86_64-linux-gnu.so", id="3.12"),
]


@pytest.mark.parametrize("version, ext_suffix", OTHER_PYTHONS)
def test_interpreter_chosen_after_a_refusal(tmp_path, version, ext_suffix):
    """The refusal's advice, followed in the same tree, gives a tree of the chosen interpreter
    alone, though the refused one, first on PATH, was found first and its results cached."""
    other = tmp_path / "other"
    planted = plant_python(other, version, ext_suffix, hide_packages=True)
    env = {"PATH": f"{planted.parent}{os.pathsep}{os.environ['PATH']}"}
    build = tmp_path / "build"
    status, output = configure(build, "-DBUILD_TESTING=OFF", env=env, python=None)
    assert status != 0, output
    assert errors(output) == [
        f"The Python interpreter {planted} cannot import torch (ModuleNotFoundError: No module "
        "named 'torch'): choose one that can with -DPython3_EXECUTABLE, e.g. "
        "-DPython3_EXECUTABLE=/usr/bin/python3"], output
    status, output = configure(build, "-DBUILD_TESTING=OFF", env=env)
    assert status == 0, output
    assert_configured_for(build, PYTHON, other)


def test_interpreter_that_changes_behind_one_path(tmp_path):
    """A launcher such as pyenv's shims keeps its path while the interpreter it runs changes:
    a tree configured through it is configured again for the interpreter it runs now."""
    other = tmp_path / "other"
    planted = plant_python(other, (3, 11, 7), ".cpython-311d-x86_64-linux-gnu.so",
                           hide_packages=False)
    build = tmp_path / "build"
    status, output = configure(build, "-DBUILD_TESTING=OFF", python=planted)
    assert status == 0, output
    assert configured_python(build)[:2] == (
        {str(other / "include" / "python3.11")}, {".cpython-311d-x86_64-linux-gnu.so"})
    launcher(planted, PYTHON)
    status, output = configure(build, "-DBUILD_TESTING=OFF", python=planted)
    assert status == 0, output
    assert_configured_for(build, planted, other / "include")
