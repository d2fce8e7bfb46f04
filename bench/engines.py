"""The host engines (the instruction sets of the host implementations), as hostxpu gives them:
host_engines(), the build's engines, baseline first, each with what it needs of the CPU and the
OS and whether this machine runs it; host_isa(), the engine chosen at import (HOSTXPU_ISA forces
one). With --isa the cells run on each named engine that the machine runs, each engine in a run
of the benchmark of its own with HOSTXPU_ISA set, peers included; the runs' figures come
together in one Results."""

import json
import os
import subprocess
import sys
import tempfile

# The folder that holds the package: a run of one engine is `python3 -m bench` from there.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def needs(engine):
    """What an engine record needs, as a reader takes it in: "AVX512F, AVX512BW of the CPU; ZMM
    state of the OS"."""
    parts = [f"{', '.join(engine[what])} of the {who}" for what, who in (("cpu", "CPU"),
                                                                         ("os", "OS"))
             if engine[what]]
    return "; ".join(parts) or "nothing"


def parse_engines(text, engines):
    """(engines to run, engine records named but not run here) for the value of --isa: "all" or
    a comma-separated list of host engines. `engines`: the build's engine records
    (hostxpu.host_engines()). ValueError names what is wrong: a name that is no engine of the
    build, or a list of engines none of which this machine runs."""
    known = [e["name"] for e in engines]
    available = [e["name"] for e in engines if e["runs"]]
    if text.strip() == "all":
        return available, []
    names = list(dict.fromkeys(t.strip() for t in text.split(",") if t.strip()))
    if not names:
        raise ValueError("--isa takes a comma-separated list of host engines, or all")
    unknown = [name for name in names if name not in known]
    if unknown:
        what = "is no host engine" if len(unknown) == 1 else "are no host engines"
        raise ValueError(f"{', '.join(map(repr, unknown))} {what}; the engines are "
                         f"{', '.join(known)} (this machine runs {', '.join(available)})")
    run = [name for name in names if name in available]
    if not run:
        raise ValueError(f"this machine runs none of the engines {', '.join(names)}; it runs "
                         f"{', '.join(available)}")
    missing = [e for name in names for e in engines if e["name"] == name and not e["runs"]]
    return run, missing


def run_engine(isa, argv, say):
    """(figures as Results.to_json() gives them, None) of a run of the benchmark with
    HOSTXPU_ISA=isa and the arguments `argv`, or (None, what went wrong)."""
    with tempfile.TemporaryDirectory(prefix="quarvel-bench-") as tmp:
        path = os.path.join(tmp, "results.json")
        say(f"== engine {isa}: a run of its own with HOSTXPU_ISA={isa}")
        done = subprocess.run([sys.executable, "-m", "bench", *argv, "--results-json", path],
                              cwd=ROOT, env=dict(os.environ, HOSTXPU_ISA=isa),
                              stdout=subprocess.DEVNULL)
        if done.returncode != 0 or not os.path.exists(path):
            return None, f"engine {isa}: its run failed (exit status {done.returncode})"
        with open(path) as f:
            data = json.load(f)
    if data["isas"] != [isa]:
        return None, (f"engine {isa}: HOSTXPU_ISA={isa} ran engine {', '.join(data['isas'])}; "
                      "its figures are left out")
    return data, None
