"""The command line: python3 -m bench [options], or bash run.sh bench [options].

    bash run.sh bench [--quick] [--modes fast] [--formats q4_0,fp8_e4m3] [--rounds 3] [--isa all]
                      [--out DIR]

Prints the Markdown report to stdout and progress to stderr; with --out DIR it also writes
DIR/results.md and DIR/results.png. With --isa the cells run on each named host engine in a run
of its own (engines.run_engine), which writes its figures to the hidden --results-json file."""

import argparse
import datetime
import json
import os
import sys
import time

import numpy as np

try:
    import torch  # noqa: F401  (before hostxpu, which registers the xpu device with it)
    import hostxpu
    import quarvel  # noqa: F401  (the module under test: a missing one is told here)
except ImportError as e:  # pragma: no cover - message for a wrong environment
    sys.exit(f"bench: {e}; run it as `bash run.sh bench`, with PYTHONPATH=<build>/python, "
             "or with quarvel installed")

from . import __doc__ as overview  # noqa: E402
from . import engines, estimate, peers, report, rounds, timing  # noqa: E402
from .progress import duration, say  # noqa: E402
from .results import Results  # noqa: E402
from .weights import FORMATS  # noqa: E402

SHAPES = ((4096, 4096), (11008, 4096), (4096, 11008))
BATCHES = (1, 8, 32)
MODES = ("fast", "esimd")
ROUNDS = 3
# --quick: one shape and one round, every format, mode and batch size above: under a minute on
# 15 processors, by load.
QUICK_SHAPES = ((4096, 4096),)
QUICK_ROUNDS = 1
# The run time of a figure, in seconds (see timing), by mode and for the peers: a fast call is
# the shortest, so its run time holds many calls; an esimd call or a peer's is longer and gets
# more. A call longer than the run time is timed all the same, by the few calls that every
# figure takes at least (timing.CALLS), so the run time bounds no call: a peer without the CPU's
# help (bf16 without bf16 instructions) can take seconds a call.
RUN_TIMES = {"fast": 0.05, "esimd": 0.1, "peers": 0.2}


def _names(text, known, what, parser):
    names = [t.strip() for t in text.split(",") if t.strip()]
    unknown = [t for t in names if t not in known]
    if unknown or not names:
        parser.error(f"unknown {what} {unknown}; choose from {', '.join(known)}")
    return names


def parser():
    p = argparse.ArgumentParser(prog="bench", description=overview.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help=f"one shape ({' and '.join(f'{n} x {k}' for n, k in QUICK_SHAPES)}) "
                        f"and {QUICK_ROUNDS} round unless --rounds says otherwise")
    p.add_argument("--formats", default=",".join(FORMATS),
                   help="comma-separated formats (default: %(default)s)")
    p.add_argument("--modes", default=",".join(MODES),
                   help="comma-separated host-kernel modes (default: %(default)s)")
    p.add_argument("--batches", default=",".join(map(str, BATCHES)),
                   help="comma-separated batch sizes (default: %(default)s)")
    p.add_argument("--rounds", type=int,
                   help=f"rounds; each times every cell and peer once (default: {ROUNDS}, "
                        f"with --quick {QUICK_ROUNDS})")
    p.add_argument("--run-time", type=float, default=RUN_TIMES["fast"], metavar="SECONDS",
                   help="seconds of timed calls a figure at least in fast mode (the same "
                        "figure for quarvel and the peers: timeit, warm-up calls, then one call "
                        "a clock reading, the median call; default: %(default)s)")
    p.add_argument("--esimd-run-time", type=float, default=RUN_TIMES["esimd"], metavar="SECONDS",
                   help="the same in esimd mode (default: %(default)s)")
    p.add_argument("--peer-run-time", type=float, default=RUN_TIMES["peers"], metavar="SECONDS",
                   help="the same for a peer at each thread count (default: %(default)s)")
    p.add_argument("--isa", metavar="LIST",
                   help="comma-separated host engines (for example avx2,avx512), or all: the "
                        "cells run on each of them that the machine runs, each engine in a "
                        "subprocess with HOSTXPU_ISA set (default: the engine chosen at import)")
    p.add_argument("--out", metavar="DIR", help="also write DIR/results.md and DIR/results.png")
    # From a run of several engines (--isa) to its run of one engine.
    p.add_argument("--results-json", help=argparse.SUPPRESS)
    return p


def engines_to_run(text, parse):
    """engines.parse_engines for this machine, as parser errors; reports the engines left
    out and what they need."""
    try:
        run, missing = engines.parse_engines(text, hostxpu.host_engines())
    except ValueError as e:
        parse.error(f"--isa: {e}")
    for e in missing:
        say(f"== engine {e['name']}: not on this machine (it needs {engines.needs(e)}), left out")
    return run, [e["name"] for e in missing]


def run_here(args, shapes, batches, formats, modes, run_times, thread_counts, started):
    """The figures of the rounds on the engine in use, with the estimate first."""
    cases = rounds.prepare(shapes, batches, formats, np.random.default_rng(0))
    steps = estimate.predict(shapes, batches, formats, modes, run_times, thread_counts,
                             estimate.probe(cases, batches, formats, modes))
    per_round = sum(steps.values())
    so_far = time.perf_counter() - started
    say(f"== estimate: about {duration(so_far + args.rounds * per_round)} in all, "
        f"{duration(so_far)} of it spent; {args.rounds} round{'s' if args.rounds > 1 else ''} "
        f"of about {duration(per_round)} (from a few calls per peer and mode at each shape and "
        "end batch size, at the current load); the progress gives the time left at the pace of "
        "the run")
    return rounds.run(hostxpu.host_isa(), cases, batches, formats, modes, args.rounds,
                      run_times, thread_counts, steps)


def run_engines(args, isas, formats, modes, batches):
    """The figures of a run of its own per engine of `isas`, merged."""
    res = Results()
    argv = ["--formats", ",".join(formats), "--modes", ",".join(modes),
            "--batches", ",".join(map(str, batches)), "--rounds", str(args.rounds),
            "--run-time", repr(args.run_time), "--esimd-run-time", repr(args.esimd_run_time),
            "--peer-run-time", repr(args.peer_run_time)]
    argv += ["--quick"] if args.quick else []
    say(f"== {len(isas)} engine{'s' if len(isas) > 1 else ''}, a run of "
        f"{'its' if len(isas) == 1 else 'their'} own each: each run gives its estimate once its "
        "weights are ready")
    for isa in isas:
        data, error = engines.run_engine(isa, argv, say)
        if error:
            say(f"== {error}")
            res.errors.append(error)
        else:
            res.merge(data)
    if not res.isas:
        sys.exit("bench: no engine's run gave figures:\n" + "\n".join(res.errors))
    return res


def main(argv=None):
    parse = parser()
    args = parse.parse_args(argv)
    formats = _names(args.formats, list(FORMATS), "formats", parse)
    modes = _names(args.modes, MODES, "modes", parse)
    try:
        batches = sorted({int(b) for b in args.batches.split(",") if b.strip()})
    except ValueError:
        parse.error(f"batch sizes must be integers, got {args.batches!r}")
    if not batches or not all(0 < b <= 64 for b in batches):
        parse.error("batch sizes must be 1 to 64")
    if args.rounds is None:
        args.rounds = QUICK_ROUNDS if args.quick else ROUNDS
    if args.rounds < 1:
        parse.error("--rounds must be at least 1")
    if not min(args.run_time, args.esimd_run_time, args.peer_run_time) > 0:
        parse.error("--run-time, --esimd-run-time and --peer-run-time must be above 0")
    if args.isa is not None and args.results_json:
        parse.error("--isa runs other processes; it does not go with --results-json")
    shapes = QUICK_SHAPES if args.quick else SHAPES
    run_times = {"fast": args.run_time, "esimd": args.esimd_run_time,
                 "peers": args.peer_run_time}
    if args.isa is not None:
        isas, missing = engines_to_run(args.isa, parse)

    thread_counts = peers.thread_counts()
    hostxpu.memory_checks(False)
    started = time.perf_counter()
    info = {"load_before": os.getloadavg()[0], "threads": thread_counts, "rounds": args.rounds,
            "run_times": run_times, "date": f"{datetime.datetime.now():%Y-%m-%d %H:%M}",
            "engine_column": args.isa is not None}
    if not args.results_json:  # a run of one engine for --isa leaves the bandwidth to its caller
        say("== copy bandwidth")
        info["bandwidth"], info["bandwidth_spread"], info["copies"] = timing.copy_bandwidth()
        say(f"copy bandwidth {info['bandwidth'] / 1e9:.1f} GB/s, spread "
            f"{info['bandwidth_spread']:.0f} % over {info['copies']} copies")
    if args.isa is None:
        res = run_here(args, shapes, batches, formats, modes, run_times, thread_counts, started)
        if args.results_json:
            with open(args.results_json, "w") as f:
                json.dump(res.to_json(), f)
            return 0
        forced = os.environ.get("HOSTXPU_ISA")
        info["engines"] = res.isas[0] + (f" (HOSTXPU_ISA={forced})" if forced else "")
    else:
        res = run_engines(args, isas, formats, modes, batches)
        info["engines"] = (f"{', '.join(res.isas)}, each in a run of its own (a subprocess with "
                           "HOSTXPU_ISA set) with its own peer figures; each cell is compared "
                           "with the peers of its own run")
        if missing:
            info["engines"] += f"; not on this machine: {', '.join(missing)}"
    info["load_after"] = os.getloadavg()[0]
    info["seconds"] = time.perf_counter() - started

    text = report.markdown(shapes, batches, formats, modes, res, info)
    print(text)
    if args.out:
        from . import plot  # matplotlib only where a plot is drawn
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "results.md"), "w") as f:
            f.write(text)
        plot.plot(os.path.join(args.out, "results.png"), shapes, batches, formats, modes, res,
                  info["bandwidth"], info["engine_column"])
        say(f"== results in {args.out}")
    say(f"== done in {info['seconds']:.0f} s")
    return 0
