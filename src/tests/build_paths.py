"""Checks that no library or module of a build holds the path of its source or build folder:
the compile flags map both away (the top CMakeLists.txt), so that two builds of one commit in two
folders give the same bytes and a moved tree names nothing of where it was built.

  build_paths.py SOURCE_DIR BINARY_DIR FILE...
      Each FILE is read as bytes; every occurrence of either folder's path is a problem.

Exit status 1 when a file holds either path, one line per file and folder, with the first string
that holds it.
"""

import os
import re
import sys

# A run of printable characters: the string around an occurrence, for the message.
PRINTABLE = re.compile(rb"[\x20-\x7e]*")


def occurrences(data, path):
    """(count, first string holding it) of path in data."""
    count, first, start = 0, None, data.find(path)
    while start >= 0:
        if first is None:
            begin = start
            while begin > 0 and 0x20 <= data[begin - 1] <= 0x7e:
                begin -= 1
            first = PRINTABLE.match(data, begin).group().decode("ascii", "replace")
        count += 1
        start = data.find(path, start + 1)
    return count, first


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    folders = {"source": argv[0], "build": argv[1]}
    problems = []
    for path in argv[2:]:
        with open(path, "rb") as f:
            data = f.read()
        for what, folder in folders.items():
            # The folder as the build names it, and through no link.
            count, first = 0, None
            for name in dict.fromkeys([folder, os.path.realpath(folder)]):
                n, string = occurrences(data, os.fsencode(name))
                count, first = count + n, first or string
            if count:
                times = f"{count} time{'s' if count > 1 else ''}"
                problems.append(f"{path}: holds the {what} folder's path {folder} {times}, "
                                f"first in {first!r}")
    for p in problems:
        print(p)
    print(f"{len(problems)} problems in {len(argv) - 2} files")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
