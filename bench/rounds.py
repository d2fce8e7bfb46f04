"""The run: weights and activations made once, then rounds, each timing every peer and every
cell (host-kernel mode, shape, batch size, format, activation dtype) once on the host engine in
use. A call the module refuses is booked as "unsupported", any other failure as an error with
its message; neither is timed again, and the run goes on."""

import time

import numpy as np
import torch

import hostxpu
import quarvel

from . import peers, timing, weights
from .progress import Progress, say
from .results import Results

# The module's refusals of a call it has no kernel for: the start of each message, as the
# module writes it (batch_forward's unsupported condition; the dispatchers' refusals of a qtype,
# a dtype, a dtype or batch size of the tiled path, a batch size of the vector kernels; the fp16
# kernels' widths). Those messages are fixed values of the module; any other error, whatever
# its words, is an error of the run.
REFUSALS = (
    "Unsupported condition for batch forward, qtype: ",
    "unsupported qtype: ",
    "unsupported dtype, only fp32 and fp16 are supported",
    "unsupported dtype or batch_size,only fp32 and fp16, batch_size <= 64 are supported",
    "unsupported batch size: ",
    "fp16 batch forward: kernels exist for in_features 4096 and 11008 only, got ",
)


def refused(error):
    """Whether `error` is one of the module's refusals (see REFUSALS)."""
    return isinstance(error, RuntimeError) and str(error).startswith(REFUSALS)


def book_failure(res, key, error):
    """Books the failed call of cell `key` in `res`: "unsupported" for a refusal, else "error",
    with the error's message among the run's errors. Returns what it booked."""
    res.failed[key] = "unsupported" if refused(error) else "error"
    if res.failed[key] == "error":
        isa, mode, n, k, batch, name, dname = key
        res.errors.append(f"{isa} {mode} {n} x {k} batch {batch} {name} {dname}: "
                          f"{type(error).__name__}: {error}")
    return res.failed[key]


def quarvel_call(x, weight, qtype):
    """One call as a user makes it: batch_forward, then waiting for its result."""
    def call():
        quarvel.batch_forward(x, weight, qtype)
        hostxpu.synchronize()
    return call


def prepare(shapes, batches, formats, rng):
    """Weights and activations of every shape, made once for all rounds: {(n, k): (the peers'
    calls, {(format, dtype): weight}, {batch: (float32 CPU activations, {dtype: xpu
    activations})})}."""
    cases = {}
    for n, k in shapes:
        say(f"== {n} x {k}: preparing weights")
        weight = {}
        for name in formats:
            f = weights.FORMATS[name]
            tensors = weights.weight_tensors(f, weights.make_weight(f, rng, n, k, say), n, k)
            weight.update(((name, dname), w) for dname, w in tensors.items())
        inputs = {}
        for batch in batches:
            x = torch.from_numpy(rng.standard_normal((batch, k), dtype=np.float32))
            inputs[batch] = (x, {dname: x.to(dtype).to("xpu")
                                 for dname, dtype in weights.DTYPES.items()})
        cases[(n, k)] = (peers.peer_calls(n, k, rng), weight, inputs)
    return cases


def time_cell(res, key, call, run_time, progress):
    """Times one cell into `res` (a failure booked instead; a cell that failed in an earlier
    round is not called again) and says how it went."""
    if key in res.failed:
        return
    _, mode, n, k, batch, name, dname = key
    what = f"{n} x {k} batch {batch:2d} {mode} {name} {dname}"
    try:
        seconds = timing.median_seconds(call, run_time)
    except Exception as e:  # noqa: BLE001 - booked, and the run goes on
        progress.line(f"{what}: {book_failure(res, key, e)}: {e}")
        return
    res.cells[key].append(seconds)
    progress.line(f"{what}: {seconds * 1e3:.3f} ms")


def run(isa, cases, batches, formats, modes, rounds, run_times, thread_counts, steps):
    """The figures of every round on the host engine in use, which is `isa`. run_times: the
    run time of a figure by mode and for the peers ("peers"); steps: the predicted
    seconds of each step of a round (see estimate.predict), for the time left."""
    res = Results()
    res.isas.append(isa)
    per_round = len(cases) * len(batches) * (
        len(peers.PEERS) + len(modes) * len(formats) * len(weights.DTYPES))
    progress = Progress(rounds * sum(steps.values()), rounds * per_round)
    for r in range(rounds):
        say(f"== engine {isa}: round {r + 1} of {rounds}")
        for (n, k), (calls, weight, inputs) in cases.items():
            for batch in batches:
                x, xd = inputs[batch]
                for peer in peers.PEERS:
                    seconds, threads = peers.peer_seconds(lambda: calls[peer](x),
                                                          run_times["peers"], thread_counts)
                    res.peers[(isa, n, k, batch, peer)].append((seconds, threads))
                    progress.step(steps[(n, k, batch, peer)])
                    progress.line(f"{n} x {k} batch {batch:2d} peer {peer}: "
                                  f"{seconds * 1e3:.3f} ms ({threads} threads)")
                time.sleep(peers.SETTLE)
                progress.step(steps[(n, k, batch)], cell=False)
                for mode in modes:
                    hostxpu.set_host_kernels(mode)
                    for name in formats:
                        for dname in weights.DTYPES:
                            progress.step(steps[(mode, n, k, batch, name, dname)])
                            call = quarvel_call(xd[dname], weight[(name, dname)],
                                                weights.FORMATS[name].qtype)
                            time_cell(res, (isa, mode, n, k, batch, name, dname), call,
                                      run_times[mode], progress)
    hostxpu.set_host_kernels("fast")
    progress.close()
    return res
