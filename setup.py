"""Build of `quarvel` and `hostxpu` with CMake, for `pip install .` (see pyproject.toml).

The CMake build's install rules lay out a site-packages directory: quarvel's extension module at
the top with quarvel.libs/ beside it (libquarvel_module, which holds quarvel's code and which
quarvel loads after its CPU check), and the package hostxpu (__init__.py, _cpu_check, _hostxpu,
libhostxpu, libhostsycl), as the build tree's python folder is, every library finding the others
through $ORIGIN (run paths: the top CMakeLists.txt). build_ext configures and builds the modules
in its build_temp directory and installs them into build_lib as they were built, from which
setuptools makes the wheel. build_temp and build_lib lie in build-pip/ of the source folder (the
build_base option below). build_lib holds exactly the files of this install (install() below):
setup.py removes its own build_lib before installing into it, so a file that an earlier install
left there is not packed into the wheel; a build_lib that the user named (--build-lib, outside
build-pip/) is never removed, and one that holds files this install did not put there is refused.

Every install configures that build tree afresh, with exactly the arguments it is given: the
CMake cache of an earlier install is removed first, so neither a failed configure nor an extra
argument of an earlier install outlives it. The object files stay, and the build recompiles only
what the new configuration changes.

Environment:
  QUARVEL_CMAKE_ARGS           extra arguments for the CMake configure step (this install only),
                               words, quotes and comments as a POSIX shell reads them, a
                               substitution kept within its word (shell_words; nothing in it is
                               run or expanded), read by run.sh with the same function
  CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default: the processors this process may run on)
"""

import os
import shlex
import shutil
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


def run_command(command, env=None):
    print(" ".join(shlex.quote(c) for c in command), flush=True)
    subprocess.run(command, check=True, env=env)


# The reasons of shell_words' ValueError for a construct that the value ends inside of: a shell
# reads each to its end, and without one it reads no words at all. The quote's is shlex's.
UNCLOSED = {
    "quote": "No closing quotation",
    "$(": "No closing parenthesis of $(...)",
    "$((": "No closing parentheses of $((...))",
    "${": "No closing brace of ${...}",
    "`": "No closing backquote of `...`",
}
BLANKS = " \t\n"
# The characters after which a command's next character begins a word (where # begins a
# comment): blanks and the characters of operators.
WORD_BREAKS = BLANKS + ";&|()<>"


def single_quoted_end(value, at):
    """The end of single quotes whose text begins at value[at]: past the next '."""
    end = value.find("'", at)
    if end < 0:
        raise ValueError(UNCLOSED["quote"])
    return end + 1


def double_quoted(value, at):
    """(text, end) of double quotes whose text begins at value[at]: a backslash escapes $, `, ",
    a backslash and a newline (removed) and stays before any other character; a substitution is
    read to its end, so a " inside it closes nothing, and kept as written."""
    text = []
    while at < len(value):
        char = value[at]
        if char == '"':
            return "".join(text), at + 1
        if char == "\\" and at + 1 < len(value):
            escaped = value[at + 1]
            if escaped in '$`"\\':
                text.append(escaped)
            elif escaped != "\n":
                text.append(char + escaped)
            at += 2
        elif char in "$`" and (end := substitution_end(value, at, quoted=True)) is not None:
            text.append(value[at:end])
            at = end
        else:
            text.append(char)
            at += 1
    raise ValueError(UNCLOSED["quote"])


def substitution_end(value, at, quoted=False):
    """The end of the substitution that begins at value[at], $(...), $((...)), ${...} or `...`,
    found as a shell finds it; None when value[at] begins none (a $ before any other character is
    a character of the word). `quoted`: inside double quotes, where ${...} takes a ' for a
    character."""
    if value[at] == "`":
        return backquoted_end(value, at + 1)
    if value.startswith("$(", at):
        return command_end(value, at + 2, arithmetic=value.startswith("$((", at))
    if value.startswith("${", at):
        return parameter_end(value, at + 2, quoted)
    return None


def backquoted_end(value, at):
    """The end of a backquoted command whose text begins at value[at]: past the next backquote
    that no backslash escapes. Quotes inside are characters here, as a shell reads them."""
    while at < len(value):
        if value[at] == "\\":
            at += 2
        elif value[at] == "`":
            return at + 1
        else:
            at += 1
    raise ValueError(UNCLOSED["`"])


def command_end(value, at, arithmetic):
    """The end of $(...) (or of $((...)) when `arithmetic`) whose text begins at value[at]: past
    the ) that pairs with its (, where parentheses that are quoted, escaped, inside a nested
    substitution or (in a command) inside a comment do not count."""
    depth = 1
    word_start = True  # whether value[at] begins a word, where # begins a comment
    while at < len(value):
        char = value[at]
        starts, word_start = word_start, char in WORD_BREAKS
        if char == "\\":
            if value.startswith("\n", at + 1):
                word_start = starts  # a continued line, nothing of a word
            at += 2
        elif char == "'":
            at = single_quoted_end(value, at + 1)
        elif char == '"':
            at = double_quoted(value, at + 1)[1]
        elif char in "$`" and (end := substitution_end(value, at)) is not None:
            at = end
        elif char == "#" and starts and not arithmetic:
            newline = value.find("\n", at)
            at = len(value) if newline < 0 else newline
        else:
            if char == "(":
                depth += 1
            elif char == ")":
                depth -= 1
                if depth == 0:
                    return at + 1
            at += 1
    raise ValueError(UNCLOSED["$((" if arithmetic else "$("])


def parameter_end(value, at, quoted):
    """The end of ${...} whose text begins at value[at]: past the first } that is not quoted,
    escaped or inside a nested substitution. Inside double quotes (`quoted`) a ' is a character,
    and double quotes inside quote anew."""
    while at < len(value):
        char = value[at]
        if char == "\\":
            at += 2
        elif char == "}":
            return at + 1
        elif char == "'" and not quoted:
            at = single_quoted_end(value, at + 1)
        elif char == '"':
            at = double_quoted(value, at + 1)[1]
        elif char in "$`" and (end := substitution_end(value, at, quoted)) is not None:
            at = end
        else:
            at += 1
    raise ValueError(UNCLOSED["${"])


def shell_words(value):
    """The words of `value` as a POSIX shell reads the words of a command, and no further:
    space, tab and newline separate words; a backslash keeps the character after it, and with
    a newline after it both are removed (a continued line); single quotes keep everything up to
    the next one; double quotes keep everything up to the next unescaped one, a backslash in them
    escaping only $, `, ", a backslash and a newline (removed); an unquoted # that begins a word
    begins a comment, to the end of its line, while inside a word or quoted it is a character
    of the word. $(...), $((...)), ${...} and `...`, unquoted or in double quotes, are read to
    their end as a shell reads them (nested, with the quotes, backslashes and comments inside)
    and kept within the word exactly as written. Nothing is run or expanded, and operators are
    not split off: $, `, patterns and operator characters are characters of the words. A value
    that ends inside a quote or a substitution, or with a backslash, raises ValueError (with
    shlex's messages for the quote and the backslash)."""
    words = []
    word = None  # the parts of the word being read; None between words
    at = 0
    while at < len(value):
        char = value[at]
        if char in BLANKS:
            if word is not None:
                words.append("".join(word))
            word = None
            at += 1
            continue
        if char == "#" and word is None:
            newline = value.find("\n", at)
            at = len(value) if newline < 0 else newline
            continue
        if char == "\\":
            if at + 1 == len(value):
                raise ValueError("No escaped character")
            at += 2
            if value[at - 1] == "\n":
                continue  # a continued line: nothing of a word, nor its start
            part = value[at - 1]
        elif char == "'":
            end = single_quoted_end(value, at + 1)
            part, at = value[at + 1:end - 1], end
        elif char == '"':
            part, at = double_quoted(value, at + 1)
        elif char in "$`" and (end := substitution_end(value, at)) is not None:
            part, at = value[at:end], end
        else:
            part, at = char, at + 1
        if word is None:
            word = []
        word.append(part)
    if word is not None:
        words.append("".join(word))
    return words


def extra_cmake_args(program="quarvel"):
    """QUARVEL_CMAKE_ARGS split into words as a POSIX shell splits them (shell_words), with
    nothing run or expanded; run.sh reads it with this function too (as `program` "run.sh").
    A value that no shell could split (an unclosed quote or substitution, a backslash at its end)
    ends the program with a message."""
    value = os.environ.get("QUARVEL_CMAKE_ARGS", "")
    try:
        return shell_words(value)
    except ValueError as error:
        sys.exit(f"{program}: QUARVEL_CMAKE_ARGS is not a list of words as a shell reads them "
                 f"({error}): {value}")


def configure(source_dir, build_dir, args):
    """Configures the build tree build_dir of source_dir with exactly `args`: the cache that an
    earlier configure left there, whose values CMake would otherwise keep for every option not
    given again, is removed first; the rest of the tree (object files) stays."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        os.remove(cache)
    run_command(["cmake", "-S", source_dir, "-B", build_dir, *args])


def install(build_dir, staging, owned):
    """Installs the build tree build_dir into the folder `staging` (cmake --install), which then
    holds the files of this install alone: a file that an earlier install left there (of other
    install rules, say) would otherwise go into the wheel. A folder that setup.py owns (`owned`:
    one inside its build base) is removed first, with everything in it (a symbolic link in it
    removed as a link, never followed). A folder that the user named may hold the user's own
    files: one that holds files other than those this install's manifest lists (setuptools'
    build_py may have copied some of the same there before) is refused after the install, and
    nothing in it removed."""
    if owned and os.path.lexists(staging):
        print(f"quarvel: removing {staging}, to install into it afresh", flush=True)
        shutil.rmtree(staging)
    manifest = os.path.join(build_dir, "install_manifest.txt")
    if os.path.exists(manifest):
        os.remove(manifest)
    # DESTDIR would install below another root, not into `staging`.
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    # --config Release: the configuration the build made, also with a multi-configuration
    # generator (CMAKE_GENERATOR in the environment), whose default would be another.
    run_command(["cmake", "--install", build_dir, "--config", "Release", "--prefix", staging],
                env=env)
    if owned:
        return
    with open(manifest) as f:
        installed = {os.path.normpath(line) for line in f.read().splitlines() if line}
    others = []
    for root, dirs, files in os.walk(staging):
        links = [d for d in dirs if os.path.islink(os.path.join(root, d))]
        for name in files + links:
            path = os.path.normpath(os.path.join(root, name))
            if path not in installed:
                others.append(path)
    if others:
        others.sort()
        named = ", ".join(others[:10]) + (f" and {len(others) - 10} more" if others[10:] else "")
        sys.exit(f"quarvel: {staging} holds files that this install did not put there, which "
                 f"the wheel would hold: {named}; remove them, or build into an empty folder")


def stage(source_dir, build_dir, staging, targets, owned):
    """Configures the build tree build_dir of source_dir for the wheel (configure()), builds the
    `targets` and installs them into `staging` (install())."""
    configure(source_dir, build_dir, [
        f"-DPython3_EXECUTABLE={sys.executable}",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DBUILD_TESTING=OFF",
        *extra_cmake_args(),
        # The Python files at the top of the prefix, as the wheel holds them: given last, so that
        # no extra argument moves them.
        "-DQUARVEL_PYTHON_INSTALL_DIR=.",
    ])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
    run_command(["cmake", "--build", build_dir, "--config", "Release", "-j", jobs, "--target",
                 *targets])
    install(build_dir, staging, owned)


class CMakeBuild(build_ext):
    def run(self):
        if self.inplace:
            sys.exit("quarvel: in-place and editable builds are not supported; for development "
                     "build with CMake and use PYTHONPATH=build/python")
        staging = os.path.abspath(self.build_lib)
        # setuptools' own build_lib lies inside the build base (build-pip/lib.<platform>); one
        # given with --build-lib may lie anywhere.
        base = os.path.abspath(self.get_finalized_command("build").build_base)
        owned = staging != base and os.path.commonpath([staging, base]) == base
        stage(HERE, os.path.abspath(self.build_temp), staging,
              [ext.target for ext in self.extensions], owned)


# setuptools runs this file as __main__ (`pip install .`, `python3 setup.py ...`); the tests
# import it for its functions alone.
if __name__ == "__main__":
    setup(
        packages=["hostxpu"],
        package_dir={"hostxpu": "platform/xpu/python/hostxpu"},
        ext_modules=[CMakeModule("quarvel", "quarvel"),
                     CMakeModule("hostxpu._cpu_check", "_cpu_check"),
                     CMakeModule("hostxpu._hostxpu", "_hostxpu")],
        cmdclass={"build_ext": CMakeBuild},
        options={"build": {"build_base": "build-pip"}},
        zip_safe=False,
    )
