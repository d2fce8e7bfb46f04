"""The figure of a call, one method for quarvel's calls and the peers' alike, and what a figure
costs; the copy bandwidth, by the same method.

A figure (median_seconds) is the standard library's timeit: a few warm-up calls (fewer where
they fill the run time), then one call a clock reading (time.perf_counter: a call takes a tenth
of a millisecond or more, a reading well under a microsecond), as many calls as fill the run
time, at least a few, and the median of those calls. The median of single calls leaves out the
few calls that other work on the machine slows; a mean over blocks of calls would count them.
A call of quarvel ends with hostxpu.synchronize() inside the timed statement
(rounds.quarvel_call), so its time is the time until its result is ready; a peer's call returns
its result.

Nothing here touches PyTorch's thread count: peers.peer_seconds sets a peer's count before its
figure (why, and the pause after it: peers.SETTLE).
"""

import math
import statistics
import time
import timeit

import torch

# The clock of every figure; a test puts a clock of its own here.
clock = time.perf_counter

# A figure: at most this many warm-up calls, and no more once they have taken the run time; then
# as many calls as fill the run time, at least and at most these many. A call that takes
# seconds (bf16 at batch 32 on a CPU without bf16 instructions) thus costs a figure four calls.
WARM_UP = 3
CALLS = (3, 5000)

# The copy bandwidth: a 1 GiB float32 tensor copied into another for at least this many seconds
# (as many copies as fit, at least CALLS[0]; the report gives their count) after the warm-up
# copies, the first of which also puts the destination's pages in place.
COPY_BYTES = 1 << 30
COPY_RUN_TIME = 0.25


def calls(t, run_time):
    """The timed calls of a figure of calls of `t` seconds."""
    lo, hi = CALLS
    return max(lo, min(hi, math.ceil(run_time / t))) if t > 0 else hi


def warm_up_calls(t, run_time):
    """The warm-up calls of a figure of calls of `t` seconds."""
    return min(WARM_UP, max(1, math.ceil(run_time / t))) if t > 0 else WARM_UP


def call_times(call, run_time):
    """The seconds of each timed call of a figure of `call` (see the module's docstring): the
    calls that fill `run_time` seconds after the warm-up, which sizes them by its fastest
    call."""
    t = timeit.Timer(call, timer=clock)
    warm_up = []
    while len(warm_up) < WARM_UP and sum(warm_up) < run_time:
        warm_up.append(t.timeit(1))
    return t.repeat(repeat=calls(min(warm_up), run_time), number=1)


def median_seconds(call, run_time):
    """The figure of `call`: the median time of one call over call_times(call, run_time)."""
    return statistics.median(call_times(call, run_time))


def figure_duration(t, run_time):
    """Seconds median_seconds takes for a call of `t` seconds."""
    return (warm_up_calls(t, run_time) + calls(t, run_time)) * t


def quick_seconds(call, runs=3):
    """A rough time of one call, for the estimate: the fastest of `runs` calls after one warm-up
    call."""
    t = timeit.Timer(call, timer=clock)
    t.timeit(1)
    return min(t.repeat(repeat=runs, number=1))


def spread(times):
    """(max - min) / median, in percent."""
    return (max(times) - min(times)) / statistics.median(times) * 100


def copy_bandwidth():
    """(bytes per second, spread in percent, copies) of copying a 1 GiB float32 tensor into
    another with PyTorch's threads, by the figure of every call: the median over the copies of
    at least COPY_RUN_TIME seconds, and (max - min) / median of their times."""
    src = torch.ones(COPY_BYTES // 4)
    dst = torch.empty_like(src)
    times = call_times(lambda: dst.copy_(src), COPY_RUN_TIME)
    return COPY_BYTES / statistics.median(times), spread(times), len(times)
