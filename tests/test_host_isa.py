"""The host engine: the instruction set of the host implementations, chosen once at import from
the CPU, or forced with HOSTXPU_ISA; a value that names no engine this CPU runs fails the
import, naming the value and the engines the CPU runs. The engines are the build's
(hostxpu.host_engines()), each with what it needs of the CPU and of the OS."""

import os

import pytest

import hostxpu
from helpers import ENGINES, SETTING_ERROR, isa_choices, start_python

CPU_ENGINES = hostxpu.host_isas()
NOT_RUN = [e for e in ENGINES if e not in CPU_ENGINES]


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
    assert all(set(e) == {"name", "cpu", "os", "runs"} for e in engines), engines
    assert len(set(ENGINES)) == len(ENGINES) >= 1
    # The baseline needs nothing beyond x86-64-v3, which the import checked; every other engine
    # needs a CPU feature.
    assert engines[0]["cpu"] == [] and engines[0]["os"] == [] and engines[0]["runs"]
    assert all(e["cpu"] for e in engines[1:]), engines
    assert [e["name"] for e in engines if e["runs"]] == CPU_ENGINES
    flags = cpu_flags()
    if not flags:
        pytest.skip("no flags in /proc/cpuinfo")
    for e in engines:
        assert e["runs"] == all(f.lower() in flags for f in e["cpu"]), e


def test_engines_of_this_cpu():
    assert CPU_ENGINES[0] == ENGINES[0]
    assert list(CPU_ENGINES) == [e for e in ENGINES if e in CPU_ENGINES]
    forced = os.environ.get("HOSTXPU_ISA")
    assert hostxpu.host_isa() == (CPU_ENGINES[-1] if forced is None else forced)


# Set but empty, the variable is as if unset.
@pytest.mark.parametrize("value, engine",
                         [(None, CPU_ENGINES[-1]), ("", CPU_ENGINES[-1])] +
                         [(e, e) for e in CPU_ENGINES])
def test_engine_from_environment(value, engine):
    out = start_with(value, "print(hostxpu.host_isa(), *hostxpu.host_isas())")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [engine, *CPU_ENGINES]


def runs():
    return " and ".join(CPU_ENGINES)


# Names near the engines' that name none: another case, a space, a longer name.
@pytest.mark.parametrize("value", ["sse", " ", ENGINES[0].upper(), ENGINES[-1] + " ",
                                   ENGINES[-1] + "fp16"])
def test_unknown_engine_fails_the_import(value):
    out = start_with(value, "print('imported')")
    assert out.returncode != 0 and "imported" not in out.stdout
    assert (f'{SETTING_ERROR}: HOSTXPU_ISA must be {isa_choices()}, got "{value}"; '
            f"this CPU runs {runs()}\n") in out.stderr, out.stderr


@pytest.mark.parametrize("value", NOT_RUN or [pytest.param(
    None, marks=pytest.mark.skip(f"this CPU runs every engine of the build: {', '.join(ENGINES)}"))])
def test_engine_this_cpu_cannot_run_fails_the_import(value):
    needs = next(e for e in hostxpu.host_engines() if e["name"] == value)
    out = start_with(value, "print('imported')")
    assert out.returncode != 0 and "imported" not in out.stdout
    assert (f'{SETTING_ERROR}: HOSTXPU_ISA is "{value}", an engine this CPU cannot run: it lacks '
            in out.stderr and f"; this CPU runs {runs()}\n" in out.stderr), out.stderr
    # What it lacks is among what the engine needs.
    lacks = out.stderr.split("it lacks ", 1)[1].split(";", 1)[0].replace(" and ", ", ").split(", ")
    needed = needs["cpu"] + [f"OS support of the {s}" for s in needs["os"]]
    assert lacks and set(lacks) <= set(needed), (lacks, needed)
