"""The build tree's run-path check (src/tests/run_paths.py, the CTest quarvel.build_run_paths)
on planted libraries: a faulty run path is reported on one line that names each faulty element
once, a run path of absolute and $ORIGIN elements passes, and a file the check must have seen is
named when it is missing."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "src", "tests"))
import run_paths  # noqa: E402

# Run path of a planted library, whether the linker writes it as DT_RPATH, and the report's line
# for it (None: no problem).
CASES = {
    "empty elements": (
        ":::::::", False,
        "the RUNPATH ':::::::' has an empty element (the working directory)"),
    "empty and relative elements": (
        "lib::/usr/lib:$ORIGIN/x:lib:other", False,
        "the RUNPATH 'lib::/usr/lib:$ORIGIN/x:lib:other' has an empty element (the working "
        "directory) and the relative elements 'lib', 'other' (read from the working directory)"),
    "relative element as RPATH": (
        "$ORIGIN:../lib", True,
        "the RPATH '$ORIGIN:../lib' has the relative element '../lib' (read from the working "
        "directory)"),
    "a lookalike of $ORIGIN": (
        "$ORIGINAL", False,
        "the RUNPATH '$ORIGINAL' has the relative element '$ORIGINAL' (read from the working "
        "directory)"),
    "absolute and $ORIGIN elements": ("/usr/lib:$ORIGIN:${ORIGIN}/../hostxpu", False, None),
}


def planted(folder, name, run_path, old_tags):
    source = folder / "planted.c"
    source.write_text("int planted(void) { return 1; }\n")
    library = folder / f"lib{name}.so"
    tags = ["-Wl,--disable-new-dtags"] if old_tags else []
    subprocess.run([os.environ.get("CC") or "cc", "-shared", "-fPIC", "-o", str(library),
                    str(source), f"-Wl,-rpath,{run_path}", *tags], check=True)
    return library


@pytest.mark.parametrize("case", CASES)
def test_faulty_run_path_is_one_line(tmp_path, capsys, case):
    run_path, old_tags, problem = CASES[case]
    library = planted(tmp_path, "planted", run_path, old_tags)
    status = run_paths.main(["readelf", str(tmp_path), str(library)])
    lines = capsys.readouterr().out.splitlines()
    expected = [f"{library}: {problem}"] if problem else []
    assert lines == expected + [f"{len(expected)} problems in 1 executables and shared objects "
                                "(1 with a run path)"]
    assert status == (1 if problem else 0)


def test_file_not_seen_is_named(tmp_path, capsys):
    library = planted(tmp_path, "planted", "$ORIGIN", False)
    missing = tmp_path / "libmissing.so"
    assert run_paths.main(["readelf", str(tmp_path), str(library), str(missing)]) == 1
    assert capsys.readouterr().out.splitlines()[0] == (
        f"{missing}: not found under {tmp_path} as an executable or shared object")
