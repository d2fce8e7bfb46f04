"""The torch the modules run on: the build's (Debian's python3-torch here). A torch of another
build, whose libraries have other names, is refused by `import hostxpu` and `import quarvel`
alike with an ImportError that names the build's torch (its series and the folders of the
libraries the build linked), the build's libraries it has not loaded and where it was imported
from, before anything of the module that needs torch's libraries is loaded."""

import concurrent.futures
import ctypes
import os
import shutil
import subprocess
import sys

import pytest
import torch

import hostxpu
import quarvel
from helpers import start_python

# The build's torch libraries, libtorch_python first, by the names the loader knows them.
LIBRARIES = hostxpu._cpu_check.torch_libraries
SERIES = ".".join(torch.__version__.split(".")[:2])
BUILD_PYTHON = os.path.dirname(quarvel.__file__)
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The libraries of this build that link torch's.
BUILD_LIBRARIES = ("libhostxpu.so", "libhostsycl.so", "libquarvel_module.so")
# The beginnings of the names of PyTorch's own libraries.
TORCH_NAMES = ("libtorch", "libc10", "libshm", "libcaffe2")


def listed(names):
    return " and ".join([", ".join(names[:-1])] * (len(names) > 1) + list(names[-1:]))


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return {line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}


class _LinkMap(ctypes.Structure):
    # The head of glibc's struct link_map (<link.h>).
    _fields_ = [("l_addr", ctypes.c_size_t), ("l_name", ctypes.c_char_p)]


def loaded_file(name):
    """The file of the loaded library of SONAME `name`, as the loader names it."""
    library = ctypes.CDLL(name, mode=os.RTLD_NOLOAD)
    entry = ctypes.POINTER(_LinkMap)()
    rtld_di_linkmap = 2
    assert ctypes.CDLL(None).dlinfo(ctypes.c_void_p(library._handle), rtld_di_linkmap,
                                    ctypes.byref(entry)) == 0
    return os.fsdecode(entry.contents.l_name)


def built_files():
    """The shared objects of the build's python folder: quarvel's extension module, the files of
    quarvel.libs/ and of the package hostxpu."""
    top = os.path.dirname(os.path.realpath(quarvel.__file__))
    files = [os.path.realpath(quarvel.__file__)]
    for folder in (os.path.join(top, "quarvel.libs"), os.path.dirname(hostxpu.__file__)):
        files += [os.path.realpath(os.path.join(folder, name))
                  for name in sorted(os.listdir(folder)) if ".so" in name]
    return files


# The folders of the build's torch libraries, each once, as the files the loader loaded for the
# torch imported here (the build's: hostxpu's check passed) lie.
TORCH_FOLDERS = list(dict.fromkeys(os.path.dirname(os.path.realpath(loaded_file(name)))
                                   for name in LIBRARIES))


def refusal(module, folders, torch_file, missing):
    """The refusal by `module` of a build whose torch libraries lie in `folders` of the torch
    imported from `torch_file` that has not loaded `missing`."""
    return (f"{module} is built for PyTorch {SERIES} with the libraries in {listed(folders)} "
            f"and needs {listed(LIBRARIES)}; the torch imported from {torch_file} has not loaded "
            f"{listed(missing)}")


def test_checked_libraries_are_the_torch_libraries_the_build_needs():
    # The check knows every torch library that a built file needs, whichever the link flags
    # kept (a sanitizer's keep libtorch, which --as-needed drops), and no other library than
    # those and the ones the build's libtorch_python needs, which torch loads with it.
    files = built_files()
    names = {os.path.basename(f) for f in files}
    assert set(BUILD_LIBRARIES) <= names
    for module in (quarvel, hostxpu._C, hostxpu._cpu_check):
        assert os.path.realpath(module.__file__) in files
    build_needs = {name for f in files for name in needed(f) if name.startswith(TORCH_NAMES)}
    assert build_needs <= set(LIBRARIES)
    assert LIBRARIES[0].startswith("libtorch_python.") and LIBRARIES[0] in build_needs
    # Imported with hostxpu, whose check passed: the build's libtorch_python is loaded.
    torch_python_needs = needed(loaded_file(LIBRARIES[0]))
    assert set(LIBRARIES) <= build_needs | torch_python_needs
    assert len(set(LIBRARIES)) == len(LIBRARIES)


# Torches planted before the build's python folder on the path: a package torch of version
# 1.13.1 whose __init__.py loads, with ctypes, the libraries of its lib/ folder in this order
# (copies of one tiny library), as a torch of another build loads its own.
PLANTED = {
    # A torch of another build: libraries of the build's stems but other names, and one whose
    # stem only begins like one of the build's (libc10_cuda; libtorch_cpu and libtorch_python
    # begin like libtorch, and are of the build's stems too).
    "libraries of other names": ("libc10.so", "libc10_cuda.so", "libtorch_cpu.so", "libtorch.so",
                                 "libtorch_python.so"),
    # A torch of Python code alone.
    "no libraries": (),
}

PLANTED_INIT = """\
import ctypes
import os

__version__ = "1.13.1"

for _name in %r:
    ctypes.CDLL(os.path.join(os.path.dirname(__file__), "lib", _name))
"""

# The folders the planted torches lie in: a name in UTF-8, and one that is not (the messages
# quote paths as os.fsdecode names them).
FOLDERS = {"utf-8": "planted_\u00e9", "latin-1": b"latin1_\xe9"}

# What the child imports, in this order, before the import of its module that is refused.
ORDERS = {"hostxpu": ("hostxpu",), "quarvel": ("quarvel",), "torch, quarvel": ("torch", "quarvel")}

# Imports the last module of ORDER, prints its ImportError's message in ASCII and then which of
# the watched libraries the process has loaded.
IMPORT = """
import ctypes
import importlib
import os

try:
    for name in %(order)r:
        importlib.import_module(name)
    print("imported")
except ImportError as e:
    print(ascii(str(e)))
loaded = []
for name in %(watched)r:
    try:
        ctypes.CDLL(name, mode=os.RTLD_NOLOAD)
        loaded.append(name)
    except OSError:
        pass
print(loaded)
"""


def plant(where, libraries):
    """A torch in folder `where` (bytes) that loads `libraries`; the child's environment."""
    lib = os.path.join(where, b"torch", b"lib")
    os.makedirs(lib)
    with open(os.path.join(where, b"torch", b"__init__.py"), "w") as f:
        f.write(PLANTED_INIT % (libraries,))
    if libraries:
        source = os.path.join(lib, b"planted.c")
        with open(source, "w") as f:
            f.write("int planted_torch_library;\n")
        first = os.path.join(lib, os.fsencode(libraries[0]))
        subprocess.run([os.environ.get("CC") or "cc", "-shared", "-fPIC", "-o", first, source],
                       check=True)
        # Copies, not links: each is a library of its own to the loader.
        for name in libraries[1:]:
            with open(first, "rb") as a, open(os.path.join(lib, os.fsencode(name)), "wb") as b:
                b.write(a.read())
    return {"PYTHONPATH": os.pathsep.join([os.fsdecode(where), BUILD_PYTHON])}


@pytest.fixture(scope="module")
def planted_runs(tmp_path_factory):
    """For each (planted torch, folder, order): the torch's folder as Python names it and the
    child's completed run, the children run side by side."""
    cases = [(case, folder, order) for case in PLANTED for folder in FOLDERS for order in ORDERS]
    folders = [os.path.join(os.fsencode(tmp_path_factory.mktemp("torch")), os.fsencode(FOLDERS[f]))
               for _, f, _ in cases]

    def run(case, order, where):
        env = plant(where, PLANTED[case])
        code = IMPORT % {"order": ORDERS[order], "watched": BUILD_LIBRARIES + tuple(LIBRARIES)}
        return os.fsdecode(os.path.join(where, b"torch")), start_python(env, code, imports=())

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        runs = pool.map(run, [c[0] for c in cases], [c[2] for c in cases], folders)
        return dict(zip(cases, runs))


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("folder", FOLDERS)
@pytest.mark.parametrize("case", PLANTED)
def test_torch_of_another_build_is_refused(planted_runs, case, folder, order):
    planted, out = planted_runs[(case, folder, order)]
    assert out.returncode == 0, out.stderr
    module = ORDERS[order][-1]
    message = refusal(module, TORCH_FOLDERS, os.path.join(planted, "__init__.py"), LIBRARIES)
    # The copies of the build's libraries that the planted torch loaded, in the order of the
    # build's libraries; libc10_cuda.so is of another stem.
    others = [os.path.join(planted, "lib", f"{name.split('.')[0]}.so") for name in LIBRARIES]
    if PLANTED[case]:
        message += f" (the process has other copies: {listed(others)})"
    lines = out.stdout.splitlines()
    assert lines[0] == ascii(message)
    # Nothing of the build that links torch was loaded; hostxpu's check runs before anything
    # needs torch's libraries, quarvel's after the loader has loaded those it links itself.
    loaded = eval(lines[1])
    assert not set(loaded) & set(BUILD_LIBRARIES)
    if module == "hostxpu":
        assert loaded == []


# A libtorch of the build's series whose CMake package lies elsewhere (Torch_DIR): its imported
# targets torch, torch_cpu and c10 name their files in a folder of their own, each in another way
# (a SONAME of the imported configuration, a SONAME and file of no configuration, a file alone,
# whose SONAME the build reads), and libtorch_python lies in lib/ of the prefix. Every file is a
# link to the one the loader loaded here, so the libraries are the build's by name.
ELSEWHERE_CONFIG = """\
get_filename_component(TORCH_INSTALL_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(other [=[%(other)s]=])
add_library(torch SHARED IMPORTED)
set_property(TARGET torch APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(torch PROPERTIES
  IMPORTED_LOCATION_RELWITHDEBINFO "${TORCH_INSTALL_PREFIX}/${other}/%(torch)s"
  IMPORTED_SONAME_RELWITHDEBINFO %(torch_soname)s)
add_library(torch_cpu SHARED IMPORTED)
set_target_properties(torch_cpu PROPERTIES
  IMPORTED_LOCATION "${TORCH_INSTALL_PREFIX}/${other}/%(torch_cpu)s"
  IMPORTED_SONAME %(torch_cpu_soname)s)
add_library(c10 SHARED IMPORTED)
set_property(TARGET c10 APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(c10 PROPERTIES
  IMPORTED_LOCATION_RELWITHDEBINFO "${TORCH_INSTALL_PREFIX}/${other}/%(c10)s")
"""
# The folder of the three, below the prefix: a name with a quote, which the generated header
# must escape, and a letter beyond ASCII.
ELSEWHERE_FOLDER = 'lib/the "other" torch \u00e9'


def test_refusal_names_the_torch_the_build_found(tmp_path):
    # A tree configured for that libtorch, of which the torch check's module _cpu_check is
    # built, refuses a torch of Python code alone naming the folders it found the libraries in.
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    names = {"torch": "libtorch.so.", "torch_cpu": "libtorch_cpu.so.", "c10": "libc10.so."}
    sonames = {target: next(n for n in LIBRARIES if n.startswith(stem))
               for target, stem in names.items()}
    prefix = tmp_path / "torch \u00e9"
    other = prefix / ELSEWHERE_FOLDER
    other.mkdir(parents=True)
    config = prefix / "share" / "cmake" / "Torch"
    config.mkdir(parents=True)
    os.symlink(os.path.realpath(loaded_file(LIBRARIES[0])), prefix / "lib" / "libtorch_python.so")
    files = {}
    for target, soname in sonames.items():
        real = os.path.realpath(loaded_file(soname))
        files[target] = os.path.basename(real)
        os.symlink(real, other / files[target])
    (config / "TorchConfig.cmake").write_text(ELSEWHERE_CONFIG % dict(
        other=ELSEWHERE_FOLDER, **files, **{f"{t}_soname": n for t, n in sonames.items()}))
    (config / "TorchConfigVersion.cmake").write_text(
        f"set(PACKAGE_VERSION {SERIES}.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("CXXFLAGS", "LDFLAGS", "CMAKE_GENERATOR", "PYTHONPATH")}
    build = tmp_path / "build"
    for command in ([cmake, "-S", REPO, "-B", str(build), f"-DPython3_EXECUTABLE={sys.executable}",
                     f"-DTorch_DIR={config}", "-DBUILD_TESTING=OFF"],
                    [cmake, "--build", str(build), "--target", "_cpu_check"]):
        run = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=300)
        assert run.returncode == 0, run.stdout
    planted = os.path.join(os.fsencode(tmp_path), b"planted")
    env = plant(planted, ())
    env["PYTHONPATH"] = os.pathsep.join([os.fsdecode(planted), str(build / "python" / "hostxpu")])
    code = ("import torch, _cpu_check\n"
            "print(_cpu_check.torch_libraries)\n"
            "try:\n"
            "    _cpu_check.check_torch(torch)\n"
            "except ImportError as e:\n"
            "    print(ascii(str(e)))\n")
    out = start_python(env, code, imports=())
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert eval(lines[0]) == LIBRARIES
    folders = [os.path.realpath(prefix / "lib"), os.path.realpath(other)]
    torch_file = os.path.join(os.fsdecode(planted), "torch", "__init__.py")
    assert lines[1] == ascii(refusal("hostxpu", folders, torch_file, LIBRARIES))


@pytest.mark.parametrize("module", ["hostxpu", "quarvel"])
def test_build_torch_is_imported_by_either_module(module):
    # Imported first, each module imports Debian's torch itself and runs on it; quarvel loads
    # the torch libraries it links before torch does.
    code = (f"import {module}\n"
            "import torch\n"
            "import quarvel\n"
            "y = quarvel.batch_forward(torch.ones(1, 128, device='xpu'), "
            "torch.zeros(72, dtype=torch.uint8, device='xpu'), 2)\n"
            "print(tuple(y.shape), y.abs().max().item())")
    out = start_python({"PYTHONPATH": BUILD_PYTHON}, code, imports=())
    assert out.returncode == 0, out.stderr
    assert out.stdout == "(1, 1) 0.0\n"


def test_error_of_the_torch_import_is_the_modules():
    # quarvel imports torch itself; the error of that import is its import's, as it is for
    # hostxpu, whose package imports torch first.
    code = ("import sys\n"
            "sys.modules['torch'] = None\n"
            "for name in ('quarvel', 'hostxpu'):\n"
            "    try:\n"
            "        __import__(name)\n"
            "    except ImportError as e:\n"
            "        print(type(e).__name__, e, e.__cause__)\n")
    out = start_python({"PYTHONPATH": BUILD_PYTHON}, code, imports=())
    assert out.returncode == 0, out.stderr
    halted = "ModuleNotFoundError import of torch halted; None in sys.modules None\n"
    assert out.stdout == halted * 2
