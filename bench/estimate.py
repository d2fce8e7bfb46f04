"""The run's duration, predicted once the weights are ready: a few calls of every peer and of each
mode at each shape and at the smallest and largest batch size, at the load of that moment, give a
call's time; the rule by which a figure is taken (timing.figure_duration, for a peer's figure as
for quarvel's, and the pause before a peer's figure) gives what each figure of a round then
costs."""

import time

import hostxpu

from . import peers, timing, weights
from .rounds import quarvel_call


def probe(cases, batches, formats, modes):
    """A call's time, in seconds, of every peer (PyTorch's thread count) and of each mode (the
    first format that the module takes, float16 activations) at the smallest and the largest
    batch size of every shape: {(what, n, k, batch): seconds}, what a peer or a mode. The peers
    go first and quarvel after a pause (peers.SETTLE), as in a round. A refused or failed call
    gives way to the next format; the round books it."""
    times = {}
    ends = sorted({batches[0], batches[-1]})
    for (n, k), (calls, _, inputs) in cases.items():
        for batch in ends:
            for peer in peers.PEERS:
                times[(peer, n, k, batch)] = timing.quick_seconds(
                    lambda: calls[peer](inputs[batch][0]))
    time.sleep(peers.SETTLE)
    for mode in modes:
        hostxpu.set_host_kernels(mode)
        for (n, k), (_, weight, inputs) in cases.items():
            for batch in ends:
                for name in formats:
                    call = quarvel_call(inputs[batch][1]["float16"], weight[(name, "float16")],
                                        weights.FORMATS[name].qtype)
                    try:
                        times[(mode, n, k, batch)] = timing.quick_seconds(call)
                        break
                    except Exception:  # noqa: BLE001 - refused or failed: the round books it
                        continue
    hostxpu.set_host_kernels("fast")
    return times


def call_seconds(probes, what, n, k, batch, batches):
    """A call's time at `batch` from the probes: linear in the batch size between the smallest
    and the largest one (a refused call: none)."""
    lo, hi = batches[0], batches[-1]
    if (what, n, k, lo) not in probes or (what, n, k, hi) not in probes:
        return 0.0
    t_lo, t_hi = probes[(what, n, k, lo)], probes[(what, n, k, hi)]
    return t_lo if hi == lo else t_lo + (t_hi - t_lo) * (batch - lo) / (hi - lo)


def predict(shapes, batches, formats, modes, run_times, thread_counts, probes):
    """Seconds each step of a round takes, by the step's key in rounds.run(): (n, k, batch,
    peer) or (mode, n, k, batch, format, dtype), and (n, k, batch) for the pause before the
    cells."""
    def figure(t, run_time):
        return timing.figure_duration(t, run_time) if t > 0 else 0.0

    steps = {}
    for n, k in shapes:
        for batch in batches:
            for peer in peers.PEERS:
                t = call_seconds(probes, peer, n, k, batch, batches)
                steps[(n, k, batch, peer)] = len(thread_counts) * (
                    peers.SETTLE + figure(t, run_times["peers"]))
            steps[(n, k, batch)] = peers.SETTLE
            for mode in modes:
                t = call_seconds(probes, mode, n, k, batch, batches)
                for name in formats:
                    for dname in weights.DTYPES:
                        steps[(mode, n, k, batch, name, dname)] = figure(t, run_times[mode])
    return steps
