"""run.sh's reading of QUARVEL_CMAKE_ARGS: the words and quotes of a POSIX shell, nothing in the
value run or expanded, the same words as setup.py reads; a value that is no list of words is
refused before anything is built. run.sh runs as a child process with a `cmake` of the test
first on PATH, which records the arguments it is given and fails, so nothing is built."""

import os
import shlex
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"

FAKE_CMAKE = """\
#!{python}
import sys
with open({record!r}, "w") as f:
    f.write("".join(word + "\\0" for word in sys.argv[1:]))
sys.exit(1)
"""


@pytest.fixture
def run_sh(tmp_path):
    """run(value): runs `bash run.sh demo` with QUARVEL_CMAKE_ARGS=value (None: unset), a fake
    cmake (records its arguments, exits 1) and a dpkg-query that reports every package
    installed, so nothing is installed or built. Returns (exit status, stderr, the arguments
    cmake was given or None if it was not run)."""
    tools = tmp_path / "tools"
    tools.mkdir()
    record = tmp_path / "cmake-args"
    (tools / "cmake").write_text(FAKE_CMAKE.format(python=PY, record=str(record)))
    (tools / "dpkg-query").write_text("#!/bin/sh\necho 'install ok installed'\n")
    for tool in tools.iterdir():
        tool.chmod(0o755)

    def run(value):
        env = {k: v for k, v in os.environ.items() if k != "QUARVEL_CMAKE_ARGS"}
        env["PATH"] = f"{tools}{os.pathsep}{env['PATH']}"
        env["QUARVEL_BUILD_DIR"] = str(tmp_path / "build")
        if value is not None:
            env["QUARVEL_CMAKE_ARGS"] = value
        if record.exists():
            record.unlink()
        done = subprocess.run(["bash", os.path.join(REPO, "run.sh"), "demo"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=120)
        args = record.read_bytes().decode().split("\0")[:-1] if record.exists() else None
        return done.returncode, done.stderr, args

    return run


# Values of QUARVEL_CMAKE_ARGS; {tmp} is the test's scratch folder. A shell that ran or expanded
# anything would create {tmp}/ran, or give other words than shlex.
VALUES = [
    pytest.param(None, id="unset"),
    pytest.param("", id="empty"),
    pytest.param(" \t\n ", id="blank"),
    pytest.param('-DCMAKE_CXX_FLAGS="-g -O1" -DQUARVEL_WERROR=ON', id="double_quotes"),
    pytest.param("-DCMAKE_CXX_FLAGS='-g -O1' '-DNOTE=it'\"'\"'s'", id="single_quotes"),
    pytest.param(r'-DA=one\ word "-DB=C:\\path\"x" -DC=\$HOME', id="backslashes"),
    pytest.param("-DA=$(touch {tmp}/ran) -DB=`touch {tmp}/ran`", id="command_substitution"),
    pytest.param('-DA=$HOME "-DB=${{HOME}}"', id="variables"),
    pytest.param("-DA=* * ?ake* [A-Z]*", id="patterns"),
    pytest.param("-DA=1; touch {tmp}/ran && touch {tmp}/ran | cat", id="operators"),
    pytest.param("-DA=1\n-DB=2\t-DC=3", id="newlines_and_tabs"),
]


@pytest.mark.parametrize("value", VALUES)
def test_words_as_a_shell_reads_them(run_sh, setup_py, tmp_path, monkeypatch, value):
    value = value if value is None else value.format(tmp=tmp_path)
    words = shlex.split(value or "")
    status, stderr, args = run_sh(value)
    assert status == 1, stderr           # the fake cmake's failure
    assert args is not None, stderr
    # run.sh's own arguments, the interpreter last, then the value's words.
    own = args.index(f"-DPython3_EXECUTABLE={PY}") + 1
    assert args[own:] == words
    assert not (tmp_path / "ran").exists()
    if value is None:
        monkeypatch.delenv("QUARVEL_CMAKE_ARGS", raising=False)
    else:
        monkeypatch.setenv("QUARVEL_CMAKE_ARGS", value)
    assert setup_py.extra_cmake_args() == words


@pytest.mark.parametrize("value", ['-DCMAKE_CXX_FLAGS="-g -O1', "-DA='b", "-DA=b\\"])
def test_value_that_is_no_list_of_words_refused(run_sh, setup_py, monkeypatch, value):
    status, stderr, args = run_sh(value)
    message = "QUARVEL_CMAKE_ARGS is not a list of words as a shell reads them"
    assert status == 2, stderr
    assert stderr.splitlines()[-1].startswith(f"run.sh: {message} (")
    assert stderr.splitlines()[-1].endswith(f"): {value}")
    assert args is None                  # nothing configured, nothing built
    monkeypatch.setenv("QUARVEL_CMAKE_ARGS", value)
    with pytest.raises(SystemExit, match=rf"^quarvel: {message} \("):
        setup_py.extra_cmake_args()
