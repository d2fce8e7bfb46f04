"""The generated kernel launch instances compiled by clang, syntax only: the kernel sources are
standard C++ that a clang-based SYCL toolchain reads, beside GCC, which builds them here.

  clang_syntax.py BUILD_DIR CLANG

Reads BUILD_DIR/compile_commands.json (CMakeLists.txt exports it) and compiles every source of
BUILD_DIR/src/generated/launch/instances/ with CLANG -fsyntax-only, with the flags the build
compiled it with (its include paths, its definitions, QUARVEL_HOST_KERNELS as the build has it,
its warnings and -Werror when the build has them), less the object and dependency-file options.
The host headers that such an instance includes with QUARVEL_HOST_KERNELS=ON declare the engines'
entries inside GCC target regions (`#pragma GCC push_options`/`target`), which clang does not know
and ignores: -Wno-unknown-pragmas. Prints the diagnostics of each file that has any and a summary
line last; exit status 1 when a file fails or when the build lists no such source.
"""

import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

# Options of the build's command lines that name its outputs (each followed by a value), and
# those without a value that make or describe one: dropped for a syntax-only compile.
OUTPUT_OPTIONS = {"-o", "-MF", "-MT", "-MQ"}
OUTPUT_FLAGS = {"-c", "-MD", "-MMD"}


def syntax_command(entry, clang):
    """The clang command that checks the syntax of one compile_commands.json entry."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = []
    it = iter(args[1:])
    for arg in it:
        if arg in OUTPUT_OPTIONS:
            next(it, None)
        elif arg not in OUTPUT_FLAGS and arg != entry["file"]:
            kept.append(arg)
    # After the build's own warning options, which -Wall among them would turn on again.
    return [clang, "-fsyntax-only", *kept, "-Wno-unknown-pragmas", entry["file"]]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: clang_syntax.py BUILD_DIR CLANG")
    build_dir, clang = os.path.abspath(sys.argv[1]), sys.argv[2]
    if shutil.which(clang) is None:
        print(f"clang syntax: no compiler {clang}")
        return 1
    instances = os.path.join(build_dir, "src", "generated", "launch", "instances") + os.sep
    try:
        with open(os.path.join(build_dir, "compile_commands.json")) as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        print(f"clang syntax: cannot read the build's compile commands: {e}")
        return 1
    entries = sorted((e for e in entries if os.path.join(e["directory"], e["file"])
                      .startswith(instances)), key=lambda e: e["file"])
    if not entries:
        print(f"clang syntax: the build lists no source of {instances}")
        return 1

    def check(entry):
        run = subprocess.run(syntax_command(entry, clang), cwd=entry["directory"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return entry["file"], run.returncode, run.stdout

    failed = []
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        for name, status, output in pool.map(check, entries):
            if output:
                print(output, end="" if output.endswith("\n") else "\n")
            if status != 0:
                failed.append(os.path.basename(name))
    version = subprocess.run([clang, "--version"], stdout=subprocess.PIPE, text=True)
    version = version.stdout.splitlines()[0] if version.stdout else clang
    if failed:
        print(f"clang syntax: {len(failed)} of {len(entries)} launch instance files fail with "
              f"{version}: {', '.join(failed)}")
        return 1
    print(f"clang syntax: {len(entries)} launch instance files clean with {version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
