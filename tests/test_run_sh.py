"""run.sh's reading of QUARVEL_CMAKE_ARGS: the words, quotes and comments of a POSIX shell (as
bash reads them), a substitution kept within its word, nothing in the value run or expanded, the
same words as setup.py reads; a value that is no list of words is refused before anything is
built. run.sh runs as a child process
with a `cmake` of the test first on PATH, which records the arguments it is given and fails, so
nothing is built.

run.sh on a tree of one configuration and on one of a multi-configuration generator: run on a
stub checkout with the real cmake, it builds, tests and runs one configuration of the tree."""

import os
import re
import shutil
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


# Values holding substitutions that a shell reads to their end within one word, kept in the word
# as written; they run nothing but echo, so bash may expand them (test_words_end_where_a_shells_do).
SUBSTITUTIONS = [
    pytest.param("-DA=$(echo hi there) -DB=x", ["-DA=$(echo hi there)", "-DB=x"],
                 id="substitution_with_spaces"),
    pytest.param("-DA=$( echo $( echo a b ) c )d $( (echo e) )",
                 ["-DA=$( echo $( echo a b ) c )d", "$( (echo e) )"], id="nested_substitutions"),
    pytest.param("-DA=$((1 + 2)) -DB=$(( (1 + 2) * 3 ))",
                 ["-DA=$((1 + 2))", "-DB=$(( (1 + 2) * 3 ))"], id="arithmetic"),
    pytest.param("-DA=${{A:-x y}} -DB=${{A:-'}} z'}}", ["-DA=${{A:-x y}}", "-DB=${{A:-'}} z'}}"],
                 id="parameter_expansion"),
    pytest.param("-DA=`echo a b` -DB=`echo \\`echo b\\` c`",
                 ["-DA=`echo a b`", "-DB=`echo \\`echo b\\` c`"], id="backquotes"),
    pytest.param("-DA=$(echo ')' \\)) -DB=$(echo \"(\")",
                 ["-DA=$(echo ')' \\))", '-DB=$(echo "(")'],
                 id="quotes_and_backslashes_inside_substitutions"),
    pytest.param('"-DA=$(echo "a b")" "-DB=${{A:-"c d"}}" "-DC=`echo "e f"`"',
                 ['-DA=$(echo "a b")', '-DB=${{A:-"c d"}}', '-DC=`echo "e f"`'],
                 id="quotes_inside_substitutions_in_double_quotes"),
    pytest.param("-DA=$(echo a) #$(echo b\n-DB=`echo c`#d", ["-DA=$(echo a)", "-DB=`echo c`#d"],
                 id="comment_after_substitution"),
    pytest.param("-DA=$(echo a #)\n) b", ["-DA=$(echo a #)\n)", "b"],
                 id="comment_inside_substitution"),
]

# Values of QUARVEL_CMAKE_ARGS and the words a POSIX shell reads in them; {tmp} is the test's
# scratch folder. A reader that ran or expanded anything would create {tmp}/ran, or give other
# words. The words of every value that holds nothing a shell would run or expand are bash's own
# (test_words_are_a_shells).
VALUES = [
    pytest.param(None, [], id="unset"),
    pytest.param("", [], id="empty"),
    pytest.param(" \t\n ", [], id="blank"),
    pytest.param('-DCMAKE_CXX_FLAGS="-g -O1" -DQUARVEL_WERROR=ON',
                 ["-DCMAKE_CXX_FLAGS=-g -O1", "-DQUARVEL_WERROR=ON"], id="double_quotes"),
    pytest.param("-DCMAKE_CXX_FLAGS='-g -O1' '-DNOTE=it'\"'\"'s'",
                 ["-DCMAKE_CXX_FLAGS=-g -O1", "-DNOTE=it's"], id="single_quotes"),
    pytest.param(r'-DA=one\ word "-DB=C:\\path\"x\a" -DC=\$HOME',
                 ["-DA=one word", r'-DB=C:\path"x\a', "-DC=$HOME"], id="backslashes"),
    pytest.param(r'"-DA=\$HOME \`x\`" -DB=\`x\`', ["-DA=$HOME `x`", "-DB=`x`"],
                 id="backslashes_before_dollar_and_backquote"),
    pytest.param("-DA=x\\\ny \"-DB=x\\\ny\" '-DC=x\\\ny'", ["-DA=xy", "-DB=xy", "-DC=x\\\ny"],
                 id="continued_lines"),
    pytest.param("-DA=$(touch {tmp}/ran) -DB=`touch {tmp}/ran`",
                 ["-DA=$(touch {tmp}/ran)", "-DB=`touch {tmp}/ran`"], id="command_substitution"),
    pytest.param('-DA=$HOME "-DB=${{HOME}}"', ["-DA=$HOME", "-DB=${{HOME}}"], id="variables"),
    pytest.param("-DA=* * ?ake* [A-Z]*", ["-DA=*", "*", "?ake*", "[A-Z]*"], id="patterns"),
    pytest.param("-DA=1; touch {tmp}/ran && touch {tmp}/ran | cat",
                 ["-DA=1;", "touch", "{tmp}/ran", "&&", "touch", "{tmp}/ran", "|", "cat"],
                 id="operators"),
    pytest.param("-DA=1; -DCMAKE_CONFIGURATION_TYPES=Debug;Release -DB=$(echo a; echo b)&c|d",
                 ["-DA=1;", "-DCMAKE_CONFIGURATION_TYPES=Debug;Release",
                  "-DB=$(echo a; echo b)&c|d"], id="operators_beside_substitutions"),
    pytest.param("-DA=1\n-DB=2\t-DC=3", ["-DA=1", "-DB=2", "-DC=3"], id="newlines_and_tabs"),
    pytest.param("-DA=1\r-DB=2\x0b\x0c", ["-DA=1\r-DB=2\x0b\x0c"], id="other_white_space"),
    # Comments: an unquoted # that begins a word, to the end of its line.
    pytest.param("#-DA=1 -DB=2", [], id="comment_alone"),
    pytest.param("# flags\n-DA=1", ["-DA=1"], id="comment_first"),
    pytest.param("-DA=1 #it's \"a note\n-DB=2 #", ["-DA=1", "-DB=2"], id="comment_after_words"),
    pytest.param("-DA=x#y -DB=#z a# #", ["-DA=x#y", "-DB=#z", "a#"], id="hash_inside_words"),
    pytest.param("'#a' \"#b\" \\#c ''#d \"\"#e", ["#a", "#b", "#c", "#d", "#e"],
                 id="hash_quoted_or_after_quotes"),
    pytest.param("-DA=1 #c\n  #d\n\t#e\n-DB=2 # f\n", ["-DA=1", "-DB=2"],
                 id="comments_after_newlines"),
    pytest.param("-DA=1 #c \\\n-DB=2", ["-DA=1", "-DB=2"], id="comment_ends_at_its_line"),
    pytest.param("-DA=1 \\\n#c\n-DB=2", ["-DA=1", "-DB=2"], id="comment_after_continued_line"),
    pytest.param("-DA=x\\\n#y", ["-DA=x#y"], id="hash_after_continued_line_in_a_word"),
    pytest.param("'-DA=x\n#y' \"-DB=\n#z\"", ["-DA=x\n#y", "-DB=\n#z"],
                 id="hash_after_quoted_newline"),
    pytest.param("-DA=1 #$(touch {tmp}/ran) `touch {tmp}/ran`", ["-DA=1"],
                 id="comment_holding_substitutions"),
    *SUBSTITUTIONS,
]
# The characters that a shell would run, expand or read as an operator: the rows that hold any
# are not given to bash.
ACTIVE = set("$`()[]{}*?~;&|<>!")


@pytest.mark.parametrize("value, words", VALUES)
def test_words_as_a_shell_reads_them(run_sh, setup_py, tmp_path, monkeypatch, value, words):
    value = value if value is None else value.format(tmp=tmp_path)
    words = [word.format(tmp=tmp_path) for word in words]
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


def bash_words(value, parse_only=False):
    """bash's words of `value`, read as the elements of an array (where newlines and comments
    may stand between words) with file name patterns and field splitting off, so that each word
    stays one however it expands; (exit status, words)."""
    script = (f"set -f\nIFS=\nwords=(\n{value}\n)\n"
              "for word in \"${words[@]}\"; do printf '%s\\0' \"$word\"; done")
    done = subprocess.run(["bash", *(["-n"] if parse_only else []), "-c", script],
                          capture_output=True, env={"PATH": os.environ["PATH"]})
    return done.returncode, done.stdout.decode().split("\0")[:-1]


@pytest.mark.parametrize("value, words", [p for p in VALUES
                                          if not ACTIVE & set(p.values[0] or "")])
def test_words_are_a_shells(value, words):
    assert bash_words(value or "") == (0, words)


@pytest.mark.parametrize("value, words", SUBSTITUTIONS)
def test_words_end_where_a_shells_do(value, words):
    # bash expands the substitutions, so its words are not these; but it finds as many, and each
    # of its words begins as this one does up to the word's first substitution.
    status, expanded = bash_words(value.format())
    words = [word.format() for word in words]
    assert (status, len(expanded)) == (0, len(words)), expanded
    for word, bash_word in zip(words, expanded):
        assert bash_word.startswith(re.split("[$`]", word)[0]), expanded


# Values that no shell reads to an end of their words, with the reason of the refusal: an
# unclosed quote or substitution (where a shell reads no end of it, bash finds none either), and a
# backslash at the end, which escapes nothing (a shell would read the next line, and there is
# none).
QUOTE = "No closing quotation"
COMMAND = "No closing parenthesis of $(...)"
REFUSED = [
    pytest.param('-DCMAKE_CXX_FLAGS="-g -O1', QUOTE, True, id="unclosed_double_quote"),
    pytest.param("-DA='b", QUOTE, True, id="unclosed_single_quote"),
    pytest.param("-DA=x#'y", QUOTE, True, id="quote_after_hash_inside_a_word"),
    pytest.param('"-DA=x\\"', QUOTE, True, id="escaped_double_quote"),
    pytest.param("-DA=b\\", "No escaped character", False, id="backslash_at_the_end"),
    pytest.param("-DA=$(echo a", COMMAND, True, id="unclosed_command_substitution"),
    pytest.param('-DA=$(echo ")" \\)', COMMAND, True,
                 id="quoted_and_escaped_parentheses_close_nothing"),
    pytest.param('"-DA=$(echo ")"', COMMAND, True, id="quote_inside_substitution_in_double_quotes"),
    pytest.param("-DA=$((1 + 2)", "No closing parentheses of $((...))", True,
                 id="unclosed_arithmetic"),
    pytest.param("-DA=${A:-x", "No closing brace of ${...}", True, id="unclosed_parameter"),
    pytest.param("-DA=${A:-'}'", "No closing brace of ${...}", True, id="quoted_brace"),
    pytest.param("-DA=`echo a", "No closing backquote of `...`", True, id="unclosed_backquote"),
    pytest.param("-DA=`echo \\`", "No closing backquote of `...`", True,
                 id="escaped_backquote"),
]


@pytest.mark.parametrize("value, reason, shell_refuses", REFUSED)
def test_value_that_is_no_list_of_words_refused(run_sh, setup_py, monkeypatch, value, reason,
                                                shell_refuses):
    status, stderr, args = run_sh(value)
    message = "QUARVEL_CMAKE_ARGS is not a list of words as a shell reads them"
    assert status == 2, stderr
    assert stderr.splitlines()[-1] == f"run.sh: {message} ({reason}): {value}"
    assert args is None                  # nothing configured, nothing built
    monkeypatch.setenv("QUARVEL_CMAKE_ARGS", value)
    with pytest.raises(SystemExit) as exit:
        setup_py.extra_cmake_args()
    assert exit.value.code == f"quarvel: {message} ({reason}): {value}"
    if shell_refuses:
        assert bash_words(value, parse_only=True)[0] != 0


# A stub of the checkout for run.sh: a CMake project laid out as the real one lays out its python
# folders (<build>/python, or <build>/<Config>/python of a multi-configuration generator), whose
# build copies a module naming its configuration there, whose one CTest test records the
# configuration it was run for, and whose demo and pytest suite report what they imported from
# where. run.sh and setup.py (which run.sh reads QUARVEL_CMAKE_ARGS with) are the checkout's.
STUB_PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(stub NONE)
get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(multi_config)
  set(python_dir ${CMAKE_BINARY_DIR}/$<CONFIG>/python)
else()
  if("${CMAKE_BUILD_TYPE}" STREQUAL "")
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
  endif()
  set(python_dir ${CMAKE_BINARY_DIR}/python)
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/$<CONFIG>/stubmod.py
     CONTENT "CONFIG = '$<CONFIG>'\\n")
add_custom_target(stubmod ALL
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/generated/$<CONFIG>/stubmod.py
          ${python_dir}/stubmod.py)
enable_testing()
add_test(NAME stub_test COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/tested-$<CONFIG>)
"""
STUB_DEMO = "import stubmod\nprint('demo:', stubmod.CONFIG, stubmod.__file__)\n"
STUB_TEST = """\
import stubmod


def test_import():
    with open("pytest-record", "w") as f:
        f.write(f"{stubmod.CONFIG} {stubmod.__file__}")
"""
# The variables of the caller's environment that would choose a generator or configurations.
CMAKE_CHOICES = ("CMAKE_GENERATOR", "CMAKE_BUILD_TYPE", "CMAKE_CONFIGURATION_TYPES",
                 "QUARVEL_CMAKE_ARGS", "PYTHONPATH")
MULTI = "Ninja Multi-Config"


@pytest.fixture
def stub_checkout(tmp_path):
    """run(command, env): runs `bash run.sh command` of a stub checkout (STUB_PROJECT) with the
    real cmake, a dpkg-query that reports every package installed and the variables `env`;
    returns (the checkout, its build tree, stdout)."""
    if shutil.which("ninja") is None:
        pytest.skip("ninja is not installed (Debian's ninja-build)")
    checkout = tmp_path / "checkout"
    (checkout / "tests").mkdir(parents=True)
    for name in ("run.sh", "setup.py"):
        shutil.copy2(os.path.join(REPO, name), checkout / name)
    (checkout / "CMakeLists.txt").write_text(STUB_PROJECT)
    (checkout / "demo.py").write_text(STUB_DEMO)
    (checkout / "tests" / "test_stub.py").write_text(STUB_TEST)
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "dpkg-query").write_text("#!/bin/sh\necho 'install ok installed'\n")
    (tools / "dpkg-query").chmod(0o755)
    build = checkout / "build"

    def run(command, env):
        full = {k: v for k, v in os.environ.items() if k not in CMAKE_CHOICES}
        full.update(env, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}")
        done = subprocess.run(["bash", str(checkout / "run.sh"), command], env=full,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    return checkout, build, run


# (environment, a configure of the tree before run.sh's, the configuration run.sh must choose,
# None for a single-configuration tree).
TREES = [
    pytest.param({}, None, None, id="single_configuration"),
    pytest.param({"CMAKE_GENERATOR": MULTI}, None, "Release", id="generator_in_environment"),
    pytest.param({"QUARVEL_CMAKE_ARGS": f'-G "{MULTI}" -DCMAKE_DEFAULT_BUILD_TYPE=Debug'}, None,
                 "Debug", id="default_build_type"),
    pytest.param({"QUARVEL_CMAKE_ARGS":
                  f"-G '{MULTI}' -DCMAKE_CONFIGURATION_TYPES='Debug;release'"},
                 None, "release", id="release_in_another_case"),
    pytest.param({"CMAKE_GENERATOR": MULTI, "CMAKE_CONFIGURATION_TYPES": "MinSizeRel;Debug"},
                 None, "MinSizeRel", id="first_configuration"),
    pytest.param({}, ["-G", MULTI], "Release", id="existing_tree"),
]


@pytest.mark.parametrize("env, configure, config", TREES)
def test_tree_of_one_or_many_configurations(stub_checkout, env, configure, config):
    checkout, build, run = stub_checkout
    if configure:
        subprocess.run(["cmake", "-S", checkout, "-B", build, *configure], check=True,
                       stdout=subprocess.DEVNULL)
    python = build / config / "python" if config else build / "python"
    tested = config or "Release"
    out = run("test", env)
    named = f", configuration {config}" if config else ""
    assert out.splitlines()[0].startswith(f"== building in {build}{named} (")
    # That configuration alone built, its CTest test run with -C, its python folder imported.
    assert sorted(p.relative_to(build) for p in build.glob("**/stubmod.py")
                  if "generated" not in p.parts) == [python.relative_to(build) / "stubmod.py"]
    assert sorted(p.name for p in build.glob("tested-*")) == [f"tested-{tested}"]
    assert (checkout / "pytest-record").read_text() == f"{tested} {python / 'stubmod.py'}"
    out = run("demo", env)
    assert out.splitlines()[-1] == f"demo: {tested} {python / 'stubmod.py'}"
