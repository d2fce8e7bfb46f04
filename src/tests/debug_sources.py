"""Checks that a debugger started from any folder finds the sources of a build's libraries and
modules (Debug and RelWithDebInfo builds, whose debug information names each source by its
absolute path: the top CMakeLists.txt).

  debug_sources.py COMPILE_COMMANDS FILE...
      For each compile unit of each FILE's debug information (read with pyelftools): the file it
      names, its compilation folder joined with its name, must be an absolute path, exist, and be
      a file that the build compiled (a "file" of COMPILE_COMMANDS, the build's
      compile_commands.json); and every file of its line table, joined the same way with its
      folder, must be an absolute path that exists (the headers, and generated sources and
      headers of the same tree). A FILE with no compile unit is a problem too: it was built
      without debug information.

Exit status 1 when a check fails, one line per compile unit and fault (at most a few files named
per unit).
"""

import json
import os
import sys

from elftools.elf.elffile import ELFFile

SHOWN = 3  # files named per compile unit and fault


def compiled_files(compile_commands):
    """The real paths of the sources that compile_commands.json compiles."""
    with open(compile_commands) as f:
        entries = json.load(f)
    return {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in entries}


def decode(value):
    return os.fsdecode(value) if isinstance(value, bytes) else value


def line_table_files(dwarf, cu, comp_dir):
    """The files of the compile unit's line table, each joined with its folder and that folder
    with the compilation folder (DWARF 5 counts both from 0, earlier versions from 1, where entry
    0 is the compilation folder and the unit's file)."""
    program = dwarf.line_program_for_CU(cu)
    if program is None:
        return []
    version = program.header.version
    folders = [decode(d) for d in program["include_directory"]]
    paths = []
    for entry in program["file_entry"]:
        index = entry.dir_index
        if version < 5:
            folder = comp_dir if index == 0 else folders[index - 1]
        else:
            folder = folders[index]
        paths.append(os.path.join(comp_dir, folder, decode(entry.name)))
    return paths


def problems_of(path, compiled):
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if not elf.has_dwarf_info():
            return [f"{path}: has no debug information"], 0
        dwarf = elf.get_dwarf_info()
        problems, units = [], 0
        for cu in dwarf.iter_CUs():
            top = cu.get_top_DIE()
            if "DW_AT_name" not in top.attributes:
                continue
            units += 1
            name = decode(top.attributes["DW_AT_name"].value)
            comp_dir = decode(top.attributes["DW_AT_comp_dir"].value) \
                if "DW_AT_comp_dir" in top.attributes else ""
            named = os.path.join(comp_dir, name)
            where = f"{path}: the compile unit of {name!r} (compilation folder {comp_dir!r})"
            if not os.path.isabs(named):
                problems.append(f"{where} names the relative path {named!r}, which a debugger "
                                "looks up from its working directory")
            elif not os.path.isfile(named):
                problems.append(f"{where} names {named!r}, which does not exist")
            elif os.path.realpath(named) not in compiled:
                problems.append(f"{where} names {named!r}, which the build did not compile")
            # "<built-in>" is the compiler's own, no file.
            missing = [p for p in dict.fromkeys(line_table_files(dwarf, cu, comp_dir))
                       if os.path.basename(p) != "<built-in>"
                       and (not os.path.isabs(p) or not os.path.isfile(p))]
            if missing:
                more = f" and {len(missing) - SHOWN} more" if len(missing) > SHOWN else ""
                problems.append(f"{where} has line-table files that are relative or do not "
                                f"exist: {', '.join(map(repr, missing[:SHOWN]))}{more}")
    if units == 0:
        problems.append(f"{path}: has no compile unit")
    return problems, units


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    compiled = compiled_files(argv[0])
    problems, units = [], 0
    for path in argv[1:]:
        found, count = problems_of(path, compiled)
        problems += found
        units += count
    for p in problems:
        print(p)
    print(f"{len(problems)} problems in {units} compile units of {len(argv) - 1} files")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
