"""Figures of a call: the peers' taken with torch.utils.benchmark.Timer, quarvel's with the
standard library's timeit; and what a figure costs.

A peer's figure is Timer.blocked_autorange: a warm-up that also sizes the block (the calls timed
per clock reading: 1, 10, 100, ... until the reading's overhead is negligible against the block,
or the block alone passes the run time), then blocks until `min_run_time` seconds of blocks are
spent; the figure is the median over blocks of the time per call. The Timer sets PyTorch's
thread count for the measurement (`threads`) and restores it. What that costs besides the calls:
the Timer sets the count and sets it back around its warm-up and again around its blocks, and
with PyTorch 1.13 each setting takes 5 to 20 ms here (also to the same count), which a figure of
a fast call, 0.05 s of calls, feels; the estimate counts it (figure_seconds).

quarvel's figure is not the Timer's, for that setting: it wakes PyTorch's worker threads, which
then spin for some 50 ms on the cores that quarvel's own pool needs (quarvel does not use
PyTorch's thread count). Measured here, q4_0 4096 x 4096 at batch 1: 0.60 ms a call by a Timer
figure of 0.05 s against 0.32 ms by the same calls timed without the setting; the calls within
20 ms of a setting took 0.42 to 0.64 ms, those after 100 ms 0.31 to 0.33 ms. So a quarvel figure
(module_seconds) is timeit's: a few warm-up calls, then one call a clock reading (a call takes a
tenth of a millisecond or more, the reading well under a microsecond) until the run time is
spent, and the median of those calls. A call of quarvel ends with hostxpu.synchronize() inside
the timed statement (rounds.quarvel_call), so its time is the time until its result is ready.
"""

import math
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
    """A rough time of one call of a peer, for the estimate: Timer.timeit, two warm-up calls and
    then `runs` calls under one clock reading."""
    return _timer(call, None).timeit(runs).median


# A quarvel figure: warm-up calls, then as many calls as fill the run time, at least and at most
# these many.
MODULE_WARM_UP = 3
MODULE_CALLS = (5, 5000)


def module_calls(t, min_run_time):
    """The timed calls of a quarvel figure of calls of `t` seconds."""
    lo, hi = MODULE_CALLS
    return max(lo, min(hi, math.ceil(min_run_time / t))) if t > 0 else hi


def module_seconds(call, min_run_time, timer=time.perf_counter):
    """The figure of a quarvel call (see the module's docstring): the median time of one call,
    over calls that fill `min_run_time` seconds after the warm-up. PyTorch's thread count is not
    touched."""
    t = timeit.Timer(call, timer=timer)
    first = min(t.repeat(repeat=MODULE_WARM_UP, number=1))
    return statistics.median(t.repeat(repeat=module_calls(first, min_run_time), number=1))


def module_figure_seconds(t, min_run_time):
    """Seconds module_seconds takes for a call of `t` seconds."""
    return (MODULE_WARM_UP + module_calls(t, min_run_time)) * t


def module_quick_seconds(call, runs=3):
    """A rough time of one quarvel call, for the estimate: the fastest of `runs` calls after one
    warm-up call (timeit, PyTorch's thread count untouched)."""
    t = timeit.Timer(call)
    t.timeit(1)
    return min(t.repeat(repeat=runs, number=1))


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
