"""The peers: what a user without quarvel would use for the same layer, on CPU tensors with
float32 activations:

  fp32   torch.nn.functional.linear with float32 weights (OpenBLAS)
  bf16   x.bfloat16() @ W_bf16 (oneDNN where the CPU has bf16 support, else PyTorch's own kernel)
  int8   torch.ao.nn.quantized.dynamic.Linear (int8 weights, dynamically quantised activations)

Each is timed with each of a few PyTorch thread counts, the faster kept, by the figure that
times quarvel's calls (timing.median_seconds), the count set outside the timed calls
(SETTLE)."""

import os
import time

import numpy as np
import torch

from . import timing

PEERS = ("fp32", "bf16", "int8")
# PyTorch's thread count is set only here (peer_seconds), before a peer's figure and outside its
# timed calls, and only where it changes: a setting, also to the count PyTorch has, wakes
# PyTorch's worker threads, which then spin for a while, and calls timed meanwhile come out
# slower, a peer's as much as quarvel's, whose pool needs the same cores. So this many seconds
# of pause follow before a peer's figure, and before quarvel's first call after the peers'
# (rounds, estimate), for the idle threads to stop spinning, also those that a peer's own calls
# woke. The other accounts of the thread setting point here.
SETTLE = 0.1


def usable_processors():
    """The processors this process may run on (its CPU affinity), the count quarvel's pool
    takes: os.cpu_count() where the OS does not tell."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count()


def thread_counts():
    """PyTorch's own thread count, at most one a processor this process may use, and one
    thread a processor it may use (quarvel's pool uses every one of them)."""
    usable = usable_processors()
    return sorted({min(torch.get_num_threads(), usable), usable})


def peer_calls(n, k, rng):
    """The peers' calls for one shape: name -> function of the float32 activations."""
    w = torch.from_numpy(rng.standard_normal((n, k), dtype=np.float32) * 0.02)
    w_bf16_t = w.bfloat16().t()
    int8 = torch.ao.nn.quantized.dynamic.Linear(k, n, bias_=False)
    scale = float(w.abs().max()) / 127
    int8.set_weight_bias(torch.quantize_per_tensor(w, scale, 0, torch.qint8), None)
    return {
        "fp32": lambda x: torch.nn.functional.linear(x, w),
        "bf16": lambda x: x.bfloat16() @ w_bf16_t,
        "int8": lambda x: int8(x),
    }


def peer_seconds(call, run_time, counts):
    """(seconds, threads): the best figure of a peer over the thread counts `counts`. For each
    count, PyTorch's thread count is set to it where it differs, then a pause (SETTLE), then
    the figure; the count it had is set back at the end, where it changed."""
    before = torch.get_num_threads()
    best = None
    try:
        for threads in counts:
            if torch.get_num_threads() != threads:
                torch.set_num_threads(threads)
            time.sleep(SETTLE)
            seconds = timing.median_seconds(call, run_time)
            if best is None or seconds < best[0]:
                best = (seconds, threads)
    finally:
        if torch.get_num_threads() != before:
            torch.set_num_threads(before)
    return best
