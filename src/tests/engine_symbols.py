"""Checks the objects of the wider engines (every engine but the baseline) for code that another
engine or the baseline could end up running:

- every global or weak function they define is named inside the engine's namespace
  (host::<engine>::, also as a template argument): an inline function or template instance of
  any other name may be defined by baseline objects too, and the linker keeps one copy for all.
  A name that nm cannot demangle is looked at as it is mangled, for the namespace's source name;
- they have no static initializers, which would run when the library loads, on any CPU.

usage: engine_symbols.py NM ENGINE=OBJECT[,OBJECT...] ...
"""

import re
import subprocess
import sys

CODE_TYPES = set("TWi")  # global, weak and indirect functions


def defined_symbols(nm, obj):
    """(type, demangled name) of every symbol `obj` defines."""
    out = subprocess.run([nm, "-C", "--defined-only", obj], capture_output=True, text=True,
                         check=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            symbols.append((parts[1], parts[2]))
    return symbols


def main(argv):
    nm, groups = argv[0], argv[1:]
    problems = []
    if not groups:
        problems.append("no engine objects were given")
    for group in groups:
        engine, _, objects = group.partition("=")
        objects = [o for o in objects.split(",") if o]
        namespace = f"host::{engine}::"
        # The engine's namespace in a mangled name: its source name, <length><identifier>.
        mangled = re.compile(rf"(?<![0-9]){len(engine)}{engine}")
        inside = 0
        if not objects:
            problems.append(f"{engine}: no objects")
        for obj in objects:
            for kind, name in defined_symbols(nm, obj):
                if name.startswith("_GLOBAL__sub_I"):
                    problems.append(f"{obj}: a static initializer ({name})")
                elif kind in CODE_TYPES:
                    if namespace in name or (name.startswith("_Z") and mangled.search(name)):
                        inside += 1
                    else:
                        problems.append(f"{obj}: {kind} {name} is outside {namespace}")
        if objects and inside == 0:
            problems.append(f"{engine}: no function of {namespace} in its objects")
    for p in problems:
        print(p)
    print(f"{len(problems)} problems in the objects of {len(groups)} engine object libraries")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
