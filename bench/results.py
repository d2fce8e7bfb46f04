"""The figures of a run, one entry a round, merged across the runs of each host engine, and what
the report takes of them over rounds: medians, spreads, the ratios against the peers and the
targets."""

import collections
import statistics

from .timing import spread

# Targets for the fast mode with float16 activations, by batch size: the peers the cell is
# compared with, the factor it may take longer than the fastest of them, and how the report
# words it.
TARGETS = {
    1: (("fp32", "int8"), 1.0, "no slower than the fastest of fp32 and int8"),
    8: (("fp32",), 1.0, "no slower than fp32"),
    32: (("fp32",), 1.5, "within 1.5x of fp32"),
}


class Results:
    """Figures of every round of the runs of each host engine (isa): peers[(isa, n, k, batch,
    peer)] is a list of (seconds, threads) and cells[(isa, mode, n, k, batch, format, dtype)] a
    list of seconds, one entry a round; failed[cell] is "unsupported" (a call the module
    refuses) or "error" (any other failure, also listed in errors), and such a cell is not
    timed again. isas: the engines, in the order they ran."""

    def __init__(self):
        self.isas = []
        self.peers = collections.defaultdict(list)
        self.cells = collections.defaultdict(list)
        self.failed = {}
        self.errors = []

    def to_json(self):
        return {"isas": self.isas,
                "peers": [[list(key), value] for key, value in self.peers.items()],
                "cells": [[list(key), value] for key, value in self.cells.items()],
                "failed": [[list(key), value] for key, value in self.failed.items()],
                "errors": self.errors}

    def merge(self, data):
        """Adds the figures of another run, as its to_json() gave them."""
        self.isas += [isa for isa in data["isas"] if isa not in self.isas]
        for key, value in data["peers"]:
            self.peers[tuple(key)] += [tuple(v) for v in value]
        for key, value in data["cells"]:
            self.cells[tuple(key)] += value
        self.failed.update((tuple(key), value) for key, value in data["failed"])
        self.errors += data["errors"]

    def timed(self, key):
        """Whether the cell `key` has figures."""
        return key not in self.failed and bool(self.cells[key])


def spread_text(times):
    """The spread over rounds of a table cell; "-" for a single round, which has none."""
    return "-" if len(times) < 2 else f"{spread(times):.0f} %"


def peer_times(res, n, k, batch, peer):
    """A peer's times of every round of every engine's run."""
    return [s for isa in res.isas for s, _ in res.peers[(isa, n, k, batch, peer)]]


def fastest_peer(res, isa, n, k, batch, peers):
    """The one of `peers` with the shortest median time over the rounds of the run of `isa` (the
    first of them on a tie)."""
    def median(peer):
        return statistics.median(s for s, _ in res.peers[(isa, n, k, batch, peer)])
    return min(peers, key=median)


def round_ratios(res, key, peer, factor=1.0):
    """factor x the time of `peer` over the cell's, round by round, with the peer's figures of
    the run of the cell's engine."""
    isa, _, n, k, batch, _, _ = key
    times = res.peers[(isa, n, k, batch, peer)]
    return [factor * times[r][0] / s for r, s in enumerate(res.cells[key])]


def ratio(res, key, peers, factor=1.0):
    """(peer, ratio) of a cell: the fastest of `peers` in the run of the cell's engine (see
    fastest_peer), and the median over rounds of factor x that peer's time / quarvel's, each
    round on its own."""
    isa, _, n, k, batch, _, _ = key
    peer = fastest_peer(res, isa, n, k, batch, peers)
    return peer, statistics.median(round_ratios(res, key, peer, factor))


def target(res, key):
    """(met, ratio, peer) of a fast float16 cell against its batch size's target, or None."""
    _, mode, _, _, batch, _, dname = key
    if mode != "fast" or dname != "float16" or batch not in TARGETS or not res.timed(key):
        return None
    peers, factor, _ = TARGETS[batch]
    peer, r = ratio(res, key, peers, factor)
    return r >= 1.0, r, peer
