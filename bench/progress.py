"""Progress on stderr: lines of what was done, and the time left of the run at its pace so far
(tqdm: a bar on a terminal; in a log, each line ends with the time spent and left)."""

import sys
import time

from tqdm import tqdm


def say(text):
    """A progress line on stderr (above the bar, where there is one)."""
    tqdm.write(text, file=sys.stderr)


def duration(seconds):
    """A duration as a reader takes it in: seconds up to two minutes, minutes beyond."""
    return f"{seconds:.0f} s" if seconds < 120 else f"{seconds / 60:.1f} min"


class Progress:
    """The progress of a run of `cells` cells predicted to take `predicted_total` seconds. Each
    step adds its predicted seconds; the time left is that of the predicted seconds still to
    come at the pace of the steps done so far (the predicted seconds done over the time
    spent)."""

    TIMES = "{elapsed} spent, {remaining} left"

    def __init__(self, predicted_total, cells):
        self.total = predicted_total
        self.cells = cells
        self.count = 0
        self.done = 0.0
        self.start = time.perf_counter()
        self.bar = tqdm(total=predicted_total, file=sys.stderr, smoothing=0, leave=False,
                        disable=not sys.stderr.isatty(),
                        bar_format="{percentage:3.0f}% of the predicted time |{bar:24}| " +
                        self.TIMES)

    def step(self, predicted, cell=True):
        """One step done, predicted to take `predicted` seconds: a cell, or a pause between
        cells (cell=False), which the count of steps leaves out."""
        self.count += cell
        self.done += predicted
        self.bar.update(predicted)

    def line(self, text):
        """A progress line "[cells done/cells] text", with the times where no bar shows them."""
        times = ""
        if self.bar.disable:
            times = "; " + tqdm.format_meter(min(self.done, self.total), self.total,
                                             time.perf_counter() - self.start,
                                             bar_format=self.TIMES)
        say(f"[{self.count}/{self.cells}] {text}{times}")

    def close(self):
        self.bar.close()
