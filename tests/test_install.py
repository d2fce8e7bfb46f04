"""The steps of `pip install .` (setup.py): every install configures its build tree with exactly
the arguments it is given, whatever an earlier install configured there, and leaves in the folder
that the wheel is made from exactly the files that it installed there. Run with CMake on stub
projects, which configure, build and install in a fraction of a second."""

import os
import shutil
import subprocess

import pytest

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
    # A configure that fails reaches no later one: its cache is removed by the next configure.
    with pytest.raises(subprocess.CalledProcessError):
        configure("-DSTUB_FAIL=ON")
    assert configure() == "OFF default"
    # Extra arguments take effect, and hold for their own configure only.
    assert configure("-DSTUB_OPTION=ON", "-DSTUB_VALUE=other") == "ON other"
    assert configure("-DSTUB_VALUE=third") == "OFF third"
    assert configure() == "OFF default"
    assert (build / "object.o").exists()


# A stub whose install rules put Python files, a module and a library with its link below
# QUARVEL_PYTHON_INSTALL_DIR, whose default (as for a system prefix) is not the top of the
# prefix; STUB_EARLIER_RULES adds a file that an earlier version's rules installed (as one did
# with libquarvel_module in hostxpu/).
STAGED_STUB = """\
cmake_minimum_required(VERSION 3.25)
project(stub NONE)
set(QUARVEL_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING "Python files' folder")
option(STUB_EARLIER_RULES "the install rules of an earlier version" OFF)
add_custom_target(stub_module
  COMMAND ${CMAKE_COMMAND} -E touch module.so libstub.so.1
  COMMAND ${CMAKE_COMMAND} -E create_symlink libstub.so.1 libstub.so)
set(dest ${QUARVEL_PYTHON_INSTALL_DIR})
install(FILES pkg/__init__.py DESTINATION ${dest}/pkg)
install(FILES ${CMAKE_BINARY_DIR}/module.so DESTINATION ${dest})
install(FILES ${CMAKE_BINARY_DIR}/libstub.so.1 ${CMAKE_BINARY_DIR}/libstub.so
        DESTINATION ${dest}/stub.libs)
if(STUB_EARLIER_RULES)
  install(FILES ${CMAKE_BINARY_DIR}/libstub.so.1 DESTINATION ${dest}/pkg)
endif()
"""
STAGED = {"pkg", "pkg/__init__.py", "module.so", "stub.libs", "stub.libs/libstub.so.1",
          "stub.libs/libstub.so"}


def entries(folder):
    """Every file, link and folder below `folder`, relative to it; links are not followed."""
    found = set()
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(root, name), folder))
    return found


@pytest.fixture
def staged_stub(setup_py, tmp_path, monkeypatch):
    """stage(owned, extra arguments): setup.py's configure, build and install of the stub into
    the staging folder <tmp>/build-pip/lib (returned with the stage's result), as build_ext
    runs them."""
    source = tmp_path / "src"
    (source / "pkg").mkdir(parents=True)
    (source / "CMakeLists.txt").write_text(STAGED_STUB)
    (source / "pkg" / "__init__.py").write_text("# the package\n")
    staging = tmp_path / "build-pip" / "lib"
    staging.mkdir(parents=True)

    def stage(owned, extra=""):
        monkeypatch.setenv("QUARVEL_CMAKE_ARGS", extra)
        setup_py.stage(str(source), str(tmp_path / "build-pip" / "temp"), str(staging),
                       ["stub_module"], owned)
        return staging

    return stage


def test_staging_holds_exactly_this_install(staged_stub, tmp_path):
    precious = tmp_path / "precious"
    precious.mkdir()
    (precious / "keep.txt").write_text("")
    staging = staged_stub(True, "-DSTUB_EARLIER_RULES=ON")
    assert entries(staging) == STAGED | {"pkg/libstub.so.1"}
    # Left by earlier builds: a file and a folder of files, a link to a folder outside, a link
    # to nothing; and build_py's copy of the package's __init__.py, which the install also
    # installs.
    (staging / "stale.py").write_text("")
    (staging / "old" / "deep").mkdir(parents=True)
    (staging / "old" / "deep" / "libold.so").write_text("")
    (staging / "old" / "empty").mkdir()
    (staging / "outside").symlink_to(precious, target_is_directory=True)
    (staging / "pkg" / "dangling.so").symlink_to(tmp_path / "nothing")
    shutil.copy2(tmp_path / "src" / "pkg" / "__init__.py", staging / "pkg" / "__init__.py")
    staged_stub(True)
    assert entries(staging) == STAGED
    assert (staging / "stub.libs" / "libstub.so").is_symlink()
    assert entries(precious) == {"keep.txt"}


def test_staging_folder_of_the_user_with_other_files_refused(staged_stub):
    staging = staged_stub(False)
    assert entries(staging) == STAGED
    (staging / "notes.txt").write_text("")
    with pytest.raises(SystemExit, match=r"holds files that this install did not put there, "
                       r"which the wheel would hold: \S*/notes\.txt; remove them"):
        staged_stub(False)
    assert entries(staging) == STAGED | {"notes.txt"}
