"""What a build tree of CI was configured and built as, against what CI's summary says of it: a
checkout may hold the trees of an earlier run, or of a developer, whose cache keeps every value
that a configure does not give again.

  tree_check.py TREE [NAME=VALUE ...] [--python PYTHON] [--sanitize SANITIZERS [--modules]]

NAME=VALUE: the entry NAME of TREE/CMakeCache.txt must hold VALUE. Booleans are compared as CMake
reads them (ON, on, TRUE and 1 alike), build types in any case, anything else as written; an
empty VALUE is also met by a cache without the entry.

--python PYTHON: the tree's interpreter (FindPython's _Python3_EXECUTABLE, else
Python3_EXECUTABLE) must run in PYTHON's environment: the same sys.prefix, /usr for Debian's
/usr/bin/python3 and the environment's folder for the interpreter of a virtual environment.

--sanitize SANITIZERS (address,undefined or thread): every program of the tree that CTest runs,
and every library of the tree it loads, must call that sanitizer's runtime (undefined symbols
__asan_, __ubsan_handle_ or __tsan_ in its dynamic symbol table), as only code compiled with the
sanitizer does; --modules: every shared object of TREE/python too.

Prints one line, TREE and what it checked or what differs, and exits 1 when anything differs.
"""

import argparse
import json
import os
import re
import subprocess
import sys

TRUE = {"1", "on", "yes", "true", "y"}
FALSE = {"0", "off", "no", "false", "n", "", "ignore", "notfound"}
# Entries whose values CMake compares in any case.
ANY_CASE = {"CMAKE_BUILD_TYPE"}
# The runtime entries that code compiled with each sanitizer calls.
RUNTIME = {"address": "__asan_", "undefined": "__ubsan_handle_", "thread": "__tsan_"}


def read_cache(tree):
    """The entries of TREE/CMakeCache.txt, name to value."""
    entries = {}
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([^#/\s][^:=]*)(?::[^=]*)?=(.*)$", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(2)
    return entries


def boolean(value):
    """True or False for a value CMake reads as a boolean, None for another value."""
    word = value.lower()
    if word in TRUE:
        return True
    if word in FALSE or word.endswith("-notfound"):
        return False
    return None


def entry_problem(entries, name, want):
    """What differs between the cache's entry NAME and the value WANT, or None."""
    have = entries.get(name)
    if have is None:
        return None if want == "" else f"{name} is not in the cache (wanted {want!r})"
    if boolean(want) is not None and want != "" and boolean(have) is not None:
        same = boolean(have) == boolean(want)
    elif name in ANY_CASE:
        same = have.lower() == want.lower()
    else:
        same = have == want
    return None if same else f"{name} is {have!r}, not {want!r}"


def prefix_of(python):
    """sys.prefix of the interpreter PYTHON, or None when it does not run."""
    try:
        run = subprocess.run([python, "-c", "import sys; print(sys.prefix)"],
                             capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    return run.stdout.strip() if run.returncode == 0 else None


def python_check(entries, python):
    """(what differs between the tree's interpreter and PYTHON's environment or None, what was
    checked)."""
    tree_python = entries.get("_Python3_EXECUTABLE") or entries.get("Python3_EXECUTABLE")
    if not tree_python:
        return "the cache names no interpreter", None
    want = prefix_of(python)
    if want is None:
        return f"{python} does not run", None
    have = prefix_of(tree_python)
    if have is None:
        return f"the tree's interpreter {tree_python} does not run", None
    if os.path.realpath(have) != os.path.realpath(want):
        return (f"the tree's interpreter {tree_python} runs in {have}, not in {python}'s "
                f"environment {want}"), None
    return None, f"interpreter {tree_python} of the environment {want}"


def test_programs(tree):
    """The programs of the tree that CTest runs in it."""
    run = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree, capture_output=True,
                         text=True, check=True)
    top = os.path.realpath(tree) + os.sep
    programs = []
    for test in json.loads(run.stdout).get("tests", []):
        command = test.get("command") or [""]
        path = os.path.realpath(command[0])
        if path.startswith(top) and path not in programs:
            programs.append(path)
    return programs


def tree_libraries(program, tree):
    """The shared objects of the tree that the loader loads for PROGRAM (ldd)."""
    run = subprocess.run(["ldd", program], capture_output=True, text=True)
    top = os.path.realpath(tree) + os.sep
    found = re.findall(r"=> (/\S+)", run.stdout)
    return [os.path.realpath(p) for p in found if os.path.realpath(p).startswith(top)]


def calls_runtime(path, prefix):
    """Whether the ELF file PATH has an undefined dynamic symbol that begins with PREFIX."""
    run = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True,
                         check=True)
    for line in run.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND" and fields[7].startswith(prefix):
            return True
    return False


def sanitize_problems(tree, sanitizers, modules):
    """The files of the tree that do not call each of SANITIZERS' runtimes, one problem each, and
    the number of files read."""
    try:
        programs = test_programs(tree)
    except subprocess.CalledProcessError as e:
        return [f"CTest cannot list the tree's tests ({e.stderr.strip()})"], 0
    if not programs:
        return ["CTest runs no program of the tree"], 0
    files = list(programs)
    for program in programs:
        files += tree_libraries(program, tree)
    if modules:
        python_dir = os.path.join(tree, "python")
        for folder, _, names in os.walk(python_dir):
            files += [os.path.realpath(os.path.join(folder, n)) for n in names if ".so" in n]
    files = list(dict.fromkeys(files))
    problems = []
    for path in files:
        try:
            missing = [s for s in sanitizers.split(",") if not calls_runtime(path, RUNTIME[s])]
        except subprocess.CalledProcessError:
            problems.append(f"{os.path.relpath(path, tree)} is no ELF file that readelf reads")
            continue
        if missing:
            problems.append(f"{os.path.relpath(path, tree)} is not built with "
                            f"-fsanitize={','.join(missing)}")
    return problems, len(files)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tree")
    parser.add_argument("entries", nargs="*", metavar="NAME=VALUE")
    parser.add_argument("--python")
    parser.add_argument("--sanitize", choices=["address,undefined", "thread"])
    parser.add_argument("--modules", action="store_true")
    args = parser.parse_args(argv)
    try:
        entries = read_cache(args.tree)
    except OSError as e:
        print(f"{args.tree}: no cache ({e.strerror})")
        return 1
    problems, checked = [], []
    for entry in args.entries:
        name, sep, want = entry.partition("=")
        if not sep:
            parser.error(f"{entry!r} is no NAME=VALUE")
        problem = entry_problem(entries, name, want)
        problems += [problem] if problem else []
        checked.append(f"{name}={want}")
    if args.python:
        problem, what = python_check(entries, args.python)
        problems += [problem] if problem else []
        checked.append(what)
    if args.sanitize:
        found, count = sanitize_problems(args.tree, args.sanitize, args.modules)
        problems += found
        checked.append(f"{count} files built with -fsanitize={args.sanitize}")
    if problems:
        print(f"{args.tree}: not as CI's summary says: {'; '.join(problems)}")
        return 1
    print(f"{args.tree}: {', '.join(checked)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
