"""The report: a Markdown header (machine, load, PyTorch, engines, copy bandwidth, how figures are
taken, what the columns mean, the targets), then the tables of quarvel's cells, of the peers and
of quarvel over each peer, the targets met and the errors. Tables are tabulate's pipe format
(GitHub-flavoured Markdown with the alignment row: numbers right-aligned)."""

import os
import platform
import statistics

import torch
from tabulate import tabulate

from .peers import PEERS, SETTLE, usable_processors
from .results import (TARGETS, peer_times, ratio, round_ratios, spread, spread_text, target)
from .weights import DTYPES, FORMATS, read_bytes


def table(head, rows, align):
    """A Markdown table of text cells; `align`: a letter per column, "l" or "r"."""
    return tabulate(rows, head, tablefmt="pipe", disable_numparse=True,
                    colalign=[{"l": "left", "r": "right"}[a] for a in align]).splitlines()


def machine():
    """(CPU model, processors, processors this process may run on)."""
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return model, os.cpu_count(), usable_processors()


def target_text(batch, met, r, peer):
    """A target cell: "met (1.86 vs fp32)", with the factor where the target allows one."""
    factor = TARGETS[batch][1]
    against = peer if factor == 1.0 else f"{factor:g}x {peer}"
    return f"{'met' if met else 'missed'} ({r:.2f} vs {against})"


def header(modes, res, info):
    model, cores, usable = machine()
    runs = ", ".join(f"{what} {info['run_times'][what]:g} s" for what in [*modes, "peers"])
    return [
        "# quarvel batch_forward against PyTorch CPU peers",
        "",
        f"- machine: {model}, {cores} processors, {usable} of them for this process (nproc); "
        f"load average {info['load_before']:.1f} before the run, {info['load_after']:.1f} after it",
        f"- PyTorch {torch.__version__}; each peer timed with "
        f"{' and '.join(map(str, info['threads']))} threads (PyTorch's own count, at most the "
        f"{usable} processors of this process, and one thread a processor of this process), "
        "the faster kept",
        f"- host engine{'s' if len(res.isas) > 1 else ''}: {info['engines']}",
        f"- copy bandwidth (a 1 GiB tensor copied into another, median of {info['copies']} "
        f"copies): {info['bandwidth'] / 1e9:.1f} GB/s, spread {info['bandwidth_spread']:.0f} %; "
        "weight read: the time to read the weight's bytes once at that pace",
        f"- {info['date']}, {info['rounds']} round{'s' if info['rounds'] > 1 else ''}, "
        f"{info['seconds']:.0f} s in all; each round times every cell and peer once, quarvel "
        "and peers alike (timeit): warm-up calls, then one call a clock reading for at least "
        f"the run time ({runs}), the median call; a quarvel call ends with "
        "hostxpu.synchronize(); a peer's PyTorch thread count is set outside its timed calls, "
        f"then {SETTLE:g} s of pause (bench/peers.py, SETTLE); "
        "quarvel memory checks off",
        "- ms: median over rounds of the time of one call until its result is ready; spread: "
        "(max - min) / median over rounds (- for a single round)",
        "- vs fastest peer: the time of the peer named in the cell, the fastest of "
        f"{', '.join(PEERS)} at that shape and batch size (by median over rounds), over "
        "quarvel's, per round, then the median over rounds (above 1: quarvel is faster)",
        "- target (fast mode, float16): " +
        "; ".join(f"batch {b} {text}" for b, (_, _, text) in TARGETS.items()) +
        "; the cell gives the time of the peer it names (the faster of the two at batch 1), "
        "times the factor the target allows, over quarvel's, per round, then the median "
        "(met at 1 or above)",
    ]


def cells_table(shapes, batches, formats, modes, res, info):
    """The table of quarvel's cells: a row per shape, batch size, format, dtype (and engine)."""
    engine_column = info["engine_column"]
    head = ["N x K", "batch", "format", "activations", "weight read ms"]
    align = "lrllr"
    if engine_column:
        head.append("engine")
        align += "l"
    for mode in modes:
        head += [f"{mode} ms", f"{mode} spread", f"{mode} vs fastest peer"]
        align += "rrr"
    if "fast" in modes:
        head.append("target")
        align += "l"
    rows = []
    for n, k in shapes:
        for batch in batches:
            for name in formats:
                for dname in DTYPES:
                    read = read_bytes(FORMATS[name], dname, n, k) / info["bandwidth"]
                    for isa in res.isas:
                        row = [f"{n} x {k}", str(batch), name, dname, f"{read * 1e3:.3f}"]
                        if engine_column:
                            row.append(isa)
                        for mode in modes:
                            key = (isa, mode, n, k, batch, name, dname)
                            if key in res.failed:
                                row += [res.failed[key], "", ""]
                                continue
                            times = res.cells[key]
                            peer, r = ratio(res, key, PEERS)
                            row += [f"{statistics.median(times) * 1e3:.3f}", spread_text(times),
                                    f"{r:.2f} {peer}"]
                        if "fast" in modes:
                            t = target(res, (isa, "fast", n, k, batch, name, dname))
                            row.append("" if t is None else target_text(batch, *t))
                        rows.append(row)
    return table(head, rows, align)


def peers_table(shapes, batches, res):
    """The table of the peers: median and spread of each, and the fastest with its threads."""
    head = ["N x K", "batch"]
    for peer in PEERS:
        head += [f"{peer} ms", f"{peer} spread"]
    head.append("fastest")
    rows = []
    for n, k in shapes:
        for batch in batches:
            row = [f"{n} x {k}", str(batch)]
            medians = {}
            for peer in PEERS:
                times = peer_times(res, n, k, batch, peer)
                medians[peer] = statistics.median(times)
                row += [f"{medians[peer] * 1e3:.3f}", spread_text(times)]
            best = min(medians, key=medians.get)
            threads = statistics.mode(t for isa in res.isas
                                      for _, t in res.peers[(isa, n, k, batch, best)])
            rows.append(row + [f"{best} ({threads} threads)"])
    return table(head, rows, "lr" + "rr" * len(PEERS) + "l")


def summary(shapes, batches, formats, modes, res, engine_column):
    """Lines of the table of quarvel against each peer with float16 activations, a row per mode,
    engine and batch size: per peer, the median of the cells' ratios (see ratio) over formats
    and shapes and their range; and the median over those cells of the spread over rounds of a
    cell's ratio."""
    lines = ["", "## quarvel over each peer (float16 activations)", "",
             "Per peer: the peer's time over quarvel's (above 1: quarvel is faster), the median "
             "over every format and shape of the cells' medians over rounds, with the smallest and "
             "the largest of them; spread: the median over those cells of (max - min) / median "
             "of a cell's ratio over rounds.", ""]
    head = ["mode"] + (["engine"] if engine_column else []) + ["batch"]
    head += [f"vs {peer}" for peer in PEERS] + ["spread"]
    rows = []
    for mode in modes:
        for isa in res.isas:
            for batch in batches:
                keys = [(isa, mode, n, k, batch, name, "float16") for n, k in shapes
                        for name in formats]
                keys = [key for key in keys if res.timed(key)]
                if not keys:
                    continue
                row = [mode] + ([isa] if engine_column else []) + [str(batch)]
                spreads = []
                for peer in PEERS:
                    per_cell = [round_ratios(res, key, peer) for key in keys]
                    medians = [statistics.median(r) for r in per_cell]
                    spreads += [spread(r) for r in per_cell]
                    row.append(f"{statistics.median(medians):.2f} ({min(medians):.2f} to "
                               f"{max(medians):.2f})")
                one_round = all(len(res.cells[key]) < 2 for key in keys)
                rows.append(row + ["-" if one_round else f"{statistics.median(spreads):.0f} %"])
    align = "l" + ("l" if engine_column else "") + "r" + "r" * (len(PEERS) + 1)
    return lines + table(head, rows, align)


def targets(shapes, batches, formats, res, engine_column):
    """Lines of the targets met: per batch size (and engine), in how many cells and by which
    formats in every shape."""
    lines = ["", "## targets (fast mode, float16 activations)", ""]
    for batch, (_, _, text) in TARGETS.items():
        if batch not in batches:
            continue
        for isa in res.isas:
            checks = [(name, target(res, (isa, "fast", n, k, batch, name, "float16")))
                      for n, k in shapes for name in formats]
            checks = [(name, t) for name, t in checks if t is not None]
            everywhere = [name for name in formats
                          if any(f == name for f, _ in checks)
                          and all(t[0] for f, t in checks if f == name)]
            on = f" on {isa}" if engine_column else ""
            lines.append(f"- batch {batch}, {text}{on}: met in "
                         f"{sum(t[0] for _, t in checks)} of {len(checks)} cells; in every "
                         f"shape by {', '.join(everywhere) or 'no format'}")
    return lines


def markdown(shapes, batches, formats, modes, res, info):
    """The whole report. info: load_before, load_after, threads, rounds, run_times, date,
    engine_column, engines, bandwidth, bandwidth_spread, copies, seconds."""
    lines = header(modes, res, info)
    lines += ["", "## quarvel", ""] + cells_table(shapes, batches, formats, modes, res, info)
    lines += ["", "## peers (float32 activations)", ""] + peers_table(shapes, batches, res)
    lines += summary(shapes, batches, formats, modes, res, info["engine_column"])
    if "fast" in modes:
        lines += targets(shapes, batches, formats, res, info["engine_column"])
    if res.errors:
        lines += ["", "## errors", ""] + [f"- {e}" for e in res.errors]
    return "\n".join(lines) + "\n"
