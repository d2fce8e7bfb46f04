"""Figures of a call, taken with torch.utils.benchmark.Timer, and what a figure costs.

A figure is Timer.blocked_autorange: a warm-up that also sizes the block (the calls timed per
clock reading: 1, 10, 100, ... until the reading's overhead is negligible against the block, or
the block alone passes the run time), then blocks until `min_run_time` seconds of blocks are
spent; the figure is the median over blocks of the time per call. The Timer sets PyTorch's
thread count for the measurement (`threads`) and restores it. A call of quarvel ends with
hostxpu.synchronize() inside the timed statement (rounds.quarvel_call), so its time is the time
until its result is ready. No loop of our own times anything.

What that costs besides the calls: the Timer sets PyTorch's thread count and sets it back around
its warm-up and again around its blocks, and with PyTorch 1.13 each setting takes 5 to 20 ms here
(also to the same count), which a figure of a fast call, 0.05 s of calls, feels; the estimate
counts it (figure_seconds).
"""

import statistics
import time
import timeit

import torch
from torch.utils.benchmark import Timer

# The copy bandwidth: a 1 GiB float32 tensor copied into another, for at least this many seconds
# (about five copies here) after the warm-up copy, which also puts the destination's pages in
# place.
COPY_BYTES = 1 << 30
COPY_RUN_TIME = 0.25


def _timer(call, threads):
    return Timer("call()", globals={"call": call},
                 num_threads=torch.get_num_threads() if threads is None else threads)


def median_seconds(call, min_run_time, threads=None):
    """The figure of `call` (see the module's docstring), with `threads` PyTorch threads
    (default: the current count)."""
    return _timer(call, threads).blocked_autorange(min_run_time=min_run_time).median


def quick_seconds(call, runs=3):
    """A rough time of one call, for the estimate: Timer.timeit, two warm-up calls and then
    `runs` calls under one clock reading."""
    return _timer(call, None).timeit(runs).median


def spread(times):
    """(max - min) / median, in percent."""
    return (max(times) - min(times)) / statistics.median(times) * 100


def copy_bandwidth():
    """(bytes per second, spread in percent, copies) of copying a 1 GiB float32 tensor into
    another with PyTorch's threads: the median over the timed copies (see COPY_RUN_TIME) and
    (max - min) / median of their times."""
    src = torch.ones(COPY_BYTES // 4)
    dst = torch.empty_like(src)
    m = Timer("dst.copy_(src)", globals={"src": src, "dst": dst},
              num_threads=torch.get_num_threads()).blocked_autorange(min_run_time=COPY_RUN_TIME)
    del src, dst
    return COPY_BYTES / m.median, spread(m.times), len(m.times)


def timer_overhead():
    """Seconds of one clock reading with nothing timed: what the Timer's block sizing weighs a
    block against (the median of five, as the Timer takes it)."""
    return statistics.median(timeit.Timer(timer=time.perf_counter).timeit(0) for _ in range(5))


# The times a figure sets PyTorch's thread count: before and after the warm-up, before and after
# the blocks.
THREAD_SETTINGS = 4


def thread_setting():
    """Seconds of one setting of PyTorch's thread count (to the count it has): the median of
    three."""
    def once():
        start = time.perf_counter()
        torch.set_num_threads(torch.get_num_threads())
        return time.perf_counter() - start
    return statistics.median(once() for _ in range(3))


def figure_seconds(t, min_run_time, overhead, setting=0.0):
    """Seconds median_seconds takes for a call of `t` seconds: the Timer's warm-up, which sizes
    the block (a block of 1, 10, 100, ... calls until its overhead is at most 1e-4 of it and it
    takes 1/1000 of the run time, or until it alone passes the run time), then the blocks until
    the run time is spent, and its settings of the thread count. `overhead`: timer_overhead();
    `setting`: thread_setting()."""
    spent, number = 0.0, 1
    while True:
        block = number * t
        spent += block
        if (overhead / block <= 1e-4 and block >= min_run_time / 1000) or block > min_run_time:
            break
        number *= 10
    blocks = block
    while blocks < min_run_time:
        blocks += block
    return spent + blocks + THREAD_SETTINGS * setting
