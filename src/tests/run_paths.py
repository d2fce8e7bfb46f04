"""Checks that no executable or shared object of a build tree finds its libraries through the
working directory: every element of its run path (DT_RUNPATH, DT_RPATH) is an absolute folder
or one relative to $ORIGIN (why: the run-path section of the top CMakeLists.txt).

  run_paths.py READELF ROOT FILE...
      Every ELF executable and shared object under ROOT (found by walking it; symbolic links
      are not followed), read with readelf -d. Each FILE must be among them: the check names
      the build's libraries, modules and test executables that it must have seen.

Exit status 1 when a check fails, each problem on a line of its own: a faulty run path on one
line, naming each of its faulty elements once.
"""

import os
import re
import subprocess
import sys

# e_type of an executable (ET_EXEC) and of a shared object or position-independent executable
# (ET_DYN).
LINKED_TYPES = {2, 3}
RUN_PATH = re.compile(r"\((RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]$")
ORIGIN = re.compile(r"^\$(ORIGIN|\{ORIGIN\})(/|$)")


def is_linked_elf(path):
    """Whether path is an ELF executable or shared object."""
    try:
        with open(path, "rb") as f:
            header = f.read(18)
    except OSError:  # a file another test removes while the tree is walked
        return False
    if len(header) < 18 or header[:4] != b"\x7fELF":
        return False
    order = "little" if header[5] == 1 else "big"
    return int.from_bytes(header[16:18], order) in LINKED_TYPES


def run_paths(readelf, path):
    """(kind, elements) of each run path of the file."""
    out = subprocess.run([readelf, "-d", "-W", path], capture_output=True, text=True,
                         check=True).stdout
    return [(m.group(1), m.group(2).split(":"))
            for m in map(RUN_PATH.search, out.splitlines()) if m]


def run_path_problem(elements):
    """What is wrong with a run path of these elements, or None."""
    faults = []
    if "" in elements:
        faults.append("an empty element (the working directory)")
    relative = [e for e in dict.fromkeys(elements)
                if e and not e.startswith("/") and not ORIGIN.match(e)]
    if relative:
        faults.append(f"the relative element{'s' if len(relative) > 1 else ''} "
                      f"{', '.join(map(repr, relative))} (read from the working directory)")
    return " and ".join(faults) or None


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    readelf, root, expected = argv[0], argv[1], argv[2:]
    files = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if not os.path.islink(path) and is_linked_elf(path):
                files.append(path)
    problems, with_run_path = [], 0
    for path in files:
        found = run_paths(readelf, path)
        with_run_path += bool(found)
        for kind, elements in found:
            why = run_path_problem(elements)
            if why:
                problems.append(f"{path}: the {kind} {':'.join(elements)!r} has {why}")
    seen = {os.path.realpath(p) for p in files}
    for path in expected:
        if os.path.realpath(path) not in seen:
            problems.append(f"{path}: not found under {root} as an executable or shared object")
    for p in problems:
        print(p)
    print(f"{len(problems)} problems in {len(files)} executables and shared objects "
          f"({with_run_path} with a run path)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
