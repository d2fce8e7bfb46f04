"""Checks that a Python module that checks the CPU at import is code for any x86-64 CPU: it needs
(DT_NEEDED) none of the given libraries, whose code is built for x86-64-v3 and would be loaded,
its load-time code run, before the check; and no instruction of its own needs more than the
baseline: none is VEX- or EVEX-encoded (AVX, AVX2, FMA, F16C, BMI1, BMI2, AVX-512) and none is
LZCNT or MOVBE. (TZCNT is not counted: it is the encoding of `rep bsf`, which GCC emits for the
baseline, and runs as BSF where the CPU lacks BMI1.) The instructions are found by disassembly
(objdump).

  baseline_code.py OBJDUMP MODULE[,MODULE...] LIBRARY...
      Each MODULE checked against the file names of the LIBRARY paths.

Exit status 1 when a check fails, each problem on a line of its own.
"""

import os
import subprocess
import sys

# How objdump's lines read (the script's own folder is on the module path).
from engine_code import FUNCTION, INSTRUCTION, LEGACY_PREFIXES

# In 64-bit mode 0xc4 and 0xc5 start a VEX prefix, 0x62 an EVEX prefix.
EXTENDED_PREFIXES = {"c4": "VEX-encoded", "c5": "VEX-encoded", "62": "EVEX-encoded"}
BEYOND_BASELINE = {"lzcnt", "movbe"}


def beyond_baseline(raw, mnemonic):
    """Why an instruction needs more than the baseline, or None. raw: its bytes as objdump
    prints them."""
    codes = raw.split()
    i = 0
    while i < len(codes) and codes[i] in LEGACY_PREFIXES:
        i += 1
    if i < len(codes) and codes[i] in EXTENDED_PREFIXES:
        return EXTENDED_PREFIXES[codes[i]]
    if mnemonic in BEYOND_BASELINE:
        return mnemonic.upper()
    return None


def needed(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return [line.split()[1] for line in out.splitlines() if line.strip().startswith("NEEDED")]


def instruction_problems(objdump, path):
    """One problem for each function that holds an instruction beyond the baseline (its first)."""
    out = subprocess.run([objdump, "-d", "-C", "-w", path], capture_output=True, text=True,
                         check=True).stdout
    problems, name, flagged, count = [], None, False, 0
    for line in out.splitlines():
        m = FUNCTION.match(line)
        if m:
            name, flagged = m.group(1), False
            continue
        m = INSTRUCTION.match(line)
        if m:
            count += 1
            why = beyond_baseline(m.group(1), m.group(2))
            if why and not flagged:
                flagged = True
                instruction = " ".join(m.group(2, 3)).strip()
                problems.append(f"{path}: {name} holds an instruction beyond the baseline "
                                f"({why}: {instruction})")
    if count == 0:
        problems.append(f"{path}: no instruction found")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    objdump, modules, libraries = argv[0], [m for m in argv[1].split(",") if m], argv[2:]
    forbidden = {os.path.basename(lib) for lib in libraries}
    problems = [] if modules and forbidden else ["no modules or no libraries were given"]
    for module in modules:
        for lib in needed(objdump, module):
            if lib in forbidden:
                problems.append(f"{module}: needs {lib}, which is built for x86-64-v3")
        problems += instruction_problems(objdump, module)
    for p in problems:
        print(p)
    print(f"{len(problems)} problems in {len(modules)} modules")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
