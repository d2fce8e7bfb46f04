"""The host engine: the instruction set of the host implementations, chosen once at import from
the CPU, or forced with HOSTXPU_ISA; a value that names no engine this CPU runs fails the
import, naming the value and the engines the CPU runs."""

import os

import pytest

import hostxpu
from helpers import start_python

# Every engine of the build, baseline first.
ENGINES = ("avx2", "avx512")
CPU_ENGINES = hostxpu.host_isas()


def start_with(value, code):
    """A fresh interpreter that imports hostxpu with HOSTXPU_ISA set to `value` (None: unset)
    and runs `code`."""
    return start_python({"HOSTXPU_ISA": value}, code)


def cpu_flags():
    """The CPU flags in /proc/cpuinfo: the kernel lists a feature only when it saves its state."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def test_engines_of_the_build():
    engines = hostxpu.host_engines()
    assert [e["name"] for e in engines] == list(ENGINES)
    assert all(set(e) == {"name", "cpu", "os", "runs"} for e in engines), engines
    # The baseline needs nothing beyond x86-64-v3, which the import checked.
    assert engines[0]["cpu"] == [] and engines[0]["os"] == [] and engines[0]["runs"]
    assert [e["name"] for e in engines if e["runs"]] == CPU_ENGINES
    flags = cpu_flags()
    if not flags:
        pytest.skip("no flags in /proc/cpuinfo")
    for e in engines:
        assert e["runs"] == all(f.lower() in flags for f in e["cpu"]), e


def test_engines_of_this_cpu():
    assert CPU_ENGINES[0] == "avx2"
    assert list(CPU_ENGINES) == [e for e in ENGINES if e in CPU_ENGINES]
    forced = os.environ.get("HOSTXPU_ISA")
    assert hostxpu.host_isa() == (CPU_ENGINES[-1] if forced is None else forced)


@pytest.mark.parametrize("value, engine", [(None, CPU_ENGINES[-1])] + [(e, e) for e in CPU_ENGINES])
def test_engine_from_environment(value, engine):
    out = start_with(value, "print(hostxpu.host_isa(), *hostxpu.host_isas())")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [engine, *CPU_ENGINES]


def runs():
    return " and ".join(CPU_ENGINES)


@pytest.mark.parametrize("value", ["sse", "", "AVX2", "avx512 ", "avx512fp16"])
def test_unknown_engine_fails_the_import(value):
    out = start_with(value, "print('imported')")
    assert out.returncode != 0 and "imported" not in out.stdout
    assert (f'RuntimeError: HOSTXPU_ISA must be "avx2" or "avx512", got "{value}"; '
            f"this CPU runs {runs()}\n") in out.stderr, out.stderr


@pytest.mark.parametrize("value", [e for e in ENGINES if e not in CPU_ENGINES] or
                         [pytest.param(None, marks=pytest.mark.skip("this CPU runs every engine"))])
def test_engine_this_cpu_cannot_run_fails_the_import(value):
    out = start_with(value, "print('imported')")
    assert out.returncode != 0 and "imported" not in out.stdout
    assert (f'RuntimeError: HOSTXPU_ISA is "{value}", an engine this CPU cannot run: it lacks '
            in out.stderr and f"; this CPU runs {runs()}\n" in out.stderr), out.stderr
