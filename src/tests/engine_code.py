"""Checks that code compiled for a wide host engine (every engine but the baseline) can only run
where its engine was selected: no function outside the engine's namespace host::<engine>:: holds
an instruction that needs the engine's instruction set, so no copy that the linker may keep for
every caller, the baseline's included, needs more than the baseline. The instructions are found
by disassembly (objdump): every EVEX-encoded instruction (AVX-512, whatever its register width),
every opmask instruction or operand, and every use of zmm registers or of the vector registers
16 to 31.

  engine_code.py objects OBJDUMP NM ENGINE=OBJECT[,OBJECT...] ...
      The objects of each wide engine, before linking: besides the instructions, they define
      functions of the engine's namespace and no static initializer (which would run when the
      library loads, on any CPU). Every copy of an inline function that an object holds is
      looked at, also those the linker will discard.
  engine_code.py modules OBJDUMP ENGINE[,ENGINE...] MODULE...
      Linked modules (shared libraries and executables): the copies the linker kept.

A function belongs to an engine when its name has the engine's namespace (demangled, or for a
name objdump cannot demangle, the namespace's source name in the mangled name): its own
functions, the instances of templates over its types and the lambdas it defines. Exit status 1
when a check fails, each problem on a line of its own.
"""

import re
import subprocess
import sys

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\t([0-9a-f ]+)\t(\S+)\s*(.*)$")
LEGACY_PREFIXES = {"66", "67", "f2", "f3", "f0", "2e", "3e", "26", "36", "64", "65"}
WIDE_REGISTER = re.compile(r"%(zmm\d+|k[0-7]\b|[xy]mm(1[6-9]|2\d|3[01])\b)")


def needs_wide(raw, operands):
    """Why an instruction needs AVX-512, or None. raw: its bytes as objdump prints them."""
    codes = raw.split()
    i = 0
    while i < len(codes) and codes[i] in LEGACY_PREFIXES:
        i += 1
    if i < len(codes) and codes[i] == "62":  # in 64-bit mode 0x62 starts an EVEX prefix
        return "EVEX-encoded"
    if WIDE_REGISTER.search(operands):  # opmask, zmm and registers 16-31 are AVX-512's own
        return "AVX-512 register"
    return None


def disassemble(objdump, path):
    """{function name: [first instruction that needs AVX-512, or None]} of every function."""
    out = subprocess.run([objdump, "-d", "-C", "-w", path], capture_output=True, text=True,
                         check=True).stdout
    functions = {}
    name = None
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            name = m.group(1)
            functions.setdefault(name, None)
            continue
        m = INSTRUCTION.match(line)
        if m and name is not None and functions[name] is None:
            why = needs_wide(m.group(1), m.group(3))
            if why:
                functions[name] = f"{why}: {m.group(2)} {m.group(3)}".strip()
    return functions


def engine_matcher(engine):
    namespace = f"host::{engine}::"
    mangled = re.compile(rf"(?<![0-9]){len(engine)}{engine}")
    return lambda name: namespace in name or (name.startswith("_Z") and bool(mangled.search(name)))


def wide_outside(functions, of_engines, where):
    """Problems: functions of none of the engines that hold an instruction needing AVX-512."""
    problems = []
    for name, why in sorted(functions.items()):
        if why and not any(of(name) for of in of_engines):
            problems.append(f"{where}: {name} holds an instruction of a wide engine ({why})")
    return problems


def check_objects(objdump, nm, groups):
    problems = []
    if not groups:
        problems.append("no engine objects were given")
    for group in groups:
        engine, _, objects = group.partition("=")
        objects = [o for o in objects.split(",") if o]
        of_engine = engine_matcher(engine)
        inside = 0
        if not objects:
            problems.append(f"{engine}: no objects")
        for obj in objects:
            symbols = subprocess.run([nm, "-C", "--defined-only", obj], capture_output=True,
                                     text=True, check=True).stdout
            for line in symbols.splitlines():
                if "_GLOBAL__sub_I" in line:
                    problems.append(f"{obj}: a static initializer ({line.split(None, 2)[-1]})")
            functions = disassemble(objdump, obj)
            inside += sum(1 for name in functions if of_engine(name))
            problems += wide_outside(functions, [of_engine], obj)
        if objects and inside == 0:
            problems.append(f"{engine}: no function of host::{engine}:: in its objects")
    return problems, f"{len(groups)} object libraries of wide engines"


def check_modules(objdump, engines, modules):
    problems = []
    of_engines = [engine_matcher(e) for e in engines.split(",") if e]
    if not of_engines or not modules:
        problems.append("no engines or no modules were given")
    inside = 0
    for module in modules:
        functions = disassemble(objdump, module)
        inside += sum(1 for name in functions if any(of(name) for of in of_engines))
        problems += wide_outside(functions, of_engines, module)
    if modules and inside == 0:
        problems.append(f"no function of the engines {engines} in the modules")
    return problems, f"{len(modules)} linked modules"


def main(argv):
    if len(argv) >= 3 and argv[0] == "objects":
        problems, what = check_objects(argv[1], argv[2], argv[3:])
    elif len(argv) >= 3 and argv[0] == "modules":
        problems, what = check_modules(argv[1], argv[2], argv[3:])
    else:
        print(__doc__)
        return 2
    for p in problems:
        print(p)
    print(f"{len(problems)} problems in {what}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
