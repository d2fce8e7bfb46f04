"""CI's check of a build tree against what its summary says of it (.ci/tree_check.py), run on
synthetic trees: a CMakeCache.txt written here, and for the sanitizer check a CTest list of a
program and a library compiled here. A tree that an earlier configure left otherwise is refused,
the line naming what differs; a tree as CI configures it is accepted."""

import os
import shutil
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(REPO, ".ci", "tree_check.py")
PY = "/usr/bin/python3"
CXX = shutil.which("g++")


def check(tree, *args):
    """(exit status, the check's line) of tree_check.py on TREE."""
    done = subprocess.run([sys.executable, CHECK, str(tree), *map(str, args)],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, (done.stdout + done.stderr).strip()


def write_cache(tree, lines):
    tree.mkdir(exist_ok=True)
    header = ["# This is the CMakeCache file.", "//Build type", ""]
    (tree / "CMakeCache.txt").write_text("\n".join(header + lines) + "\n")


MAIN = ["CMAKE_BUILD_TYPE:STRING=Release", "QUARVEL_HOST_KERNELS:BOOL=ON",
        "QUARVEL_SANITIZE:STRING=", "QUARVEL_WERROR:BOOL=ON"]
MAIN_ARGS = ["CMAKE_BUILD_TYPE=Release", "QUARVEL_HOST_KERNELS=ON", "QUARVEL_SANITIZE=",
             "QUARVEL_WERROR=ON"]


def main_cache(**changes):
    """MAIN with the entries of CHANGES (NAME:TYPE=value) in place of its own of those names
    (None: left out)."""
    names = {entry.split(":")[0] for entry in changes}
    lines = [line for line in MAIN if line.split(":")[0] not in names]
    return lines + [f"{name}={value}" for name, value in changes.items() if value is not None]


# (id, cache lines, the problem named, or None when the tree is accepted)
ENTRIES = [
    ("as-configured", MAIN, None),
    ("booleans-as-cmake-reads-them",
     main_cache(**{"QUARVEL_HOST_KERNELS:BOOL": "on", "QUARVEL_WERROR:UNINITIALIZED": "1"}), None),
    ("build-type-in-any-case", main_cache(**{"CMAKE_BUILD_TYPE:STRING": "release"}), None),
    ("no-sanitizer-entry", main_cache(**{"QUARVEL_SANITIZE:STRING": None}), None),
    ("host-kernels-off", main_cache(**{"QUARVEL_HOST_KERNELS:BOOL": "OFF"}),
     "QUARVEL_HOST_KERNELS is 'OFF', not 'ON'"),
    ("host-kernels-false", main_cache(**{"QUARVEL_HOST_KERNELS:BOOL": "FALSE"}),
     "QUARVEL_HOST_KERNELS is 'FALSE', not 'ON'"),
    ("debug-build", main_cache(**{"CMAKE_BUILD_TYPE:STRING": "Debug"}),
     "CMAKE_BUILD_TYPE is 'Debug', not 'Release'"),
    ("sanitizer-left", main_cache(**{"QUARVEL_SANITIZE:STRING": "thread"}),
     "QUARVEL_SANITIZE is 'thread', not ''"),
    ("entry-missing", main_cache(**{"QUARVEL_WERROR:BOOL": None}),
     "QUARVEL_WERROR is not in the cache"),
]


@pytest.mark.parametrize("lines, problem", [e[1:] for e in ENTRIES], ids=[e[0] for e in ENTRIES])
def test_cache_entries(tmp_path, lines, problem):
    tree = tmp_path / "build"
    write_cache(tree, lines)
    status, line = check(tree, *MAIN_ARGS)
    if problem is None:
        assert (status, line) == (0, f"{tree}: {', '.join(MAIN_ARGS)}")
    else:
        assert status == 1
        assert line.startswith(f"{tree}: not as CI's summary says: ")
        assert problem in line


def test_every_difference_named(tmp_path):
    tree = tmp_path / "build"
    write_cache(tree, main_cache(**{"CMAKE_BUILD_TYPE:STRING": "Debug",
                                    "QUARVEL_HOST_KERNELS:BOOL": "OFF"}))
    status, line = check(tree, *MAIN_ARGS)
    assert status == 1
    assert "CMAKE_BUILD_TYPE is 'Debug'" in line and "QUARVEL_HOST_KERNELS is 'OFF'" in line


def test_tree_without_cache(tmp_path):
    status, line = check(tmp_path / "build", *MAIN_ARGS)
    assert status == 1 and line.startswith(f"{tmp_path / 'build'}: no cache")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment of Debian's interpreter: its python, and its folder."""
    folder = tmp_path_factory.mktemp("venv") / "env"
    subprocess.run([PY, "-m", "venv", "--without-pip", str(folder)], check=True)
    return str(folder / "bin" / "python3"), str(folder)


# (id, the cache's interpreter entries, the environment asked for, the line: what it checked or
# the problem it names); {venv} is the environment's interpreter, {env} its folder. A tree
# configured with Debian's interpreter and then with the environment's activated and
# -UPython3_EXECUTABLE keeps FindPython's _Python3_EXECUTABLE.
INTERPRETERS = [
    ("environments", ["_Python3_EXECUTABLE:INTERNAL={venv}"], "{venv}",
     "interpreter {venv} of the environment {env}"),
    ("debians", ["_Python3_EXECUTABLE:INTERNAL=/usr/bin/python3"], PY,
     "interpreter /usr/bin/python3 of the environment /usr"),
    ("named-only", ["Python3_EXECUTABLE:FILEPATH={venv}"], "{venv}",
     "interpreter {venv} of the environment {env}"),
    ("debians-kept-after-U", ["_Python3_EXECUTABLE:INTERNAL=/usr/bin/python3"], "{venv}",
     "the tree's interpreter /usr/bin/python3 runs in /usr, not in {venv}'s environment {env}"),
    ("environments-for-debians", ["_Python3_EXECUTABLE:INTERNAL={venv}"], PY,
     "the tree's interpreter {venv} runs in {env}, not in /usr/bin/python3's environment /usr"),
    ("cached-over-named", ["Python3_EXECUTABLE:UNINITIALIZED={venv}",
                           "_Python3_EXECUTABLE:INTERNAL=/usr/bin/python3"], "{venv}",
     "the tree's interpreter /usr/bin/python3 runs in /usr"),
    ("gone", ["_Python3_EXECUTABLE:INTERNAL=/nonexistent/bin/python3"], PY,
     "the tree's interpreter /nonexistent/bin/python3 does not run"),
    ("none", [], PY, "the cache names no interpreter"),
]


@pytest.mark.parametrize("lines, python, said", [i[1:] for i in INTERPRETERS],
                         ids=[i[0] for i in INTERPRETERS])
def test_interpreter(tmp_path, venv, lines, python, said):
    venv_python, env = venv
    tree = tmp_path / "build-debug"
    write_cache(tree, [line.format(venv=venv_python) for line in lines])
    status, line = check(tree, "--python", python.format(venv=venv_python))
    said = said.format(venv=venv_python, env=env)
    if said.startswith("interpreter "):
        assert (status, line) == (0, f"{tree}: {said}")
    else:
        assert status == 1
        assert line.startswith(f"{tree}: not as CI's summary says: ") and said in line


PROGRAM = "int lib(int, int);\nint main(int argc, char **) { return lib(argc, argc + 1); }\n"
# A signed addition, which -fsanitize=undefined checks, beside the loads that the others check.
LIBRARY = "int lib(int a, int b) { static volatile int x; x = a + b; return x; }\n"
ASAN_UBSAN = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]
TSAN = ["-fsanitize=thread"]


def build_tree(tree, program_flags, library_flags, module_flags=None):
    """A tree whose CTest list runs a program of the tree linked with a library of the tree,
    each built with its own flags; with MODULE_FLAGS, a shared object in its python folder."""
    tree.mkdir()
    (tree / "program.cpp").write_text(PROGRAM)
    (tree / "library.cpp").write_text(LIBRARY)
    (tree / "lib").mkdir()
    subprocess.run([CXX, "-shared", "-fPIC", *library_flags, "-o", "lib/libt.so", "library.cpp"],
                   cwd=tree, check=True)
    subprocess.run([CXX, *program_flags, "-o", "program", "program.cpp", "-Llib", "-lt",
                    "-Wl,-rpath,$ORIGIN/lib"], cwd=tree, check=True)
    if module_flags is not None:
        (tree / "python").mkdir()
        subprocess.run([CXX, "-shared", "-fPIC", *module_flags, "-o", "python/module.so",
                        "library.cpp"], cwd=tree, check=True)
    (tree / "CTestTestfile.cmake").write_text(
        f'add_test(program "{tree}/program")\nadd_test(python "{PY}" "-c" "pass")\n')
    write_cache(tree, [])


# (id, program's flags, library's flags, python module's flags or None, --sanitize, --modules,
#  the problems named, or () when the tree is accepted)
SANITIZED = [
    ("thread", TSAN, TSAN, None, "thread", False, ()),
    ("address-undefined", ASAN_UBSAN, ASAN_UBSAN, ASAN_UBSAN, "address,undefined", True, ()),
    ("library-plain", TSAN, [], None, "thread", False,
     ("lib/libt.so is not built with -fsanitize=thread",)),
    ("program-plain", [], TSAN, None, "thread", False,
     ("program is not built with -fsanitize=thread",)),
    ("other-sanitizer", ASAN_UBSAN, ASAN_UBSAN, None, "thread", False,
     ("program is not built with -fsanitize=thread",
      "lib/libt.so is not built with -fsanitize=thread")),
    ("address-without-undefined", ASAN_UBSAN, ["-fsanitize=address"], None, "address,undefined",
     False, ("lib/libt.so is not built with -fsanitize=undefined",)),
    ("module-plain", ASAN_UBSAN, ASAN_UBSAN, [], "address,undefined", True,
     ("python/module.so is not built with -fsanitize=address,undefined",)),
    ("module-not-asked-for", ASAN_UBSAN, ASAN_UBSAN, [], "address,undefined", False, ()),
]


NEEDS_TOOLS = pytest.mark.skipif(CXX is None or shutil.which("ctest") is None,
                                 reason="needs g++ and ctest")


@NEEDS_TOOLS
@pytest.mark.parametrize("program, library, module, sanitize, modules, problems",
                         [s[1:] for s in SANITIZED], ids=[s[0] for s in SANITIZED])
def test_sanitized_files(tmp_path, program, library, module, sanitize, modules, problems):
    tree = tmp_path / "build-sanitize"
    build_tree(tree, program, library, module)
    status, line = check(tree, "--sanitize", sanitize, *(["--modules"] if modules else []))
    if not problems:
        files = 2 + (module is not None and modules)
        assert (status, line) == (0, f"{tree}: {files} files built with -fsanitize={sanitize}")
    else:
        assert status == 1, line
        for problem in problems:
            assert problem in line
        assert line.count("is not built with") == len(problems)


@NEEDS_TOOLS
def test_sanitizer_tree_without_test_programs(tmp_path):
    tree = tmp_path / "build-sanitize"
    write_cache(tree, [])
    (tree / "CTestTestfile.cmake").write_text(f'add_test(python "{PY}" "-c" "pass")\n')
    status, line = check(tree, "--sanitize", "thread")
    assert status == 1 and "CTest runs no program of the tree" in line


@NEEDS_TOOLS
def test_module_that_is_no_elf_file(tmp_path):
    tree = tmp_path / "build-sanitize"
    build_tree(tree, TSAN, TSAN)
    (tree / "python").mkdir()
    (tree / "python" / "stub.so").write_text("INPUT(libstub.so.1)\n")
    status, line = check(tree, "--sanitize", "thread", "--modules")
    assert status == 1 and "python/stub.so is no ELF file that readelf reads" in line
