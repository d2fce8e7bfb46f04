"""The plot: time against batch size, a panel per format and shape, with the peers, quarvel's
calls in each mode (and engine) with float16 and float32 activations, and the time to read the
weight once at copy bandwidth. Panels of a shape share one y range, so they compare at a glance."""

import math
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter  # noqa: E402

from .peers import PEERS  # noqa: E402
from .results import peer_times  # noqa: E402
from .weights import DTYPES, FORMATS, read_bytes  # noqa: E402

# Colours of quarvel's series (an engine and mode each), one hue apart, and the peers' styles;
# float16 activations draw solid lines with filled markers, float32 dashed lines with open ones.
SERIES_COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:cyan", "tab:pink")
PEER_STYLES = {"fp32": ("black", "o"), "bf16": ("tab:brown", "s"), "int8": ("tab:purple", "^")}
DTYPE_STYLES = {"float16": ("-", True), "float32": ("--", False)}
FAMILY_TITLES = {"batch": "batch kernels", "vector": "vector kernels", "fp16": "fp16 kernels"}
READ_STYLE = {"color": "0.45", "linestyle": ":", "linewidth": 1.8}


def _peer_ms(res, n, k, batch, peer):
    return statistics.median(peer_times(res, n, k, batch, peer)) * 1e3


def _cell_points(res, series, n, k, batches, name, dname):
    """(batch, ms) of each timed cell of one series (engine, mode) and format and dtype."""
    isa, mode = series
    return [(b, statistics.median(res.cells[key]) * 1e3) for b in batches
            for key in [(isa, mode, n, k, b, name, dname)] if res.timed(key)]


def _read_ms(name, n, k, bandwidth):
    """The time to read the weight once at copy bandwidth, by activation dtype."""
    return {dname: read_bytes(FORMATS[name], dname, n, k) / bandwidth * 1e3 for dname in DTYPES}


def _shape_range(res, series, shape, batches, formats, bandwidth):
    """(lowest, highest) ms of every line of a shape's panels."""
    n, k = shape
    values = [_peer_ms(res, n, k, b, p) for b in batches for p in PEERS]
    for name in formats:
        values += _read_ms(name, n, k, bandwidth).values()
        values += [ms for s in series for dname in DTYPES
                   for _, ms in _cell_points(res, s, n, k, batches, name, dname)]
    return min(values), max(values)


def _panel(ax, res, series, colour, name, shape, batches, bandwidth, y_range):
    n, k = shape
    for peer in PEERS:
        c, marker = PEER_STYLES[peer]
        ax.plot(batches, [_peer_ms(res, n, k, b, peer) for b in batches],
                color=c, marker=marker, markersize=5, linewidth=1.3, alpha=0.9)
    drawn = False
    for s in series:
        for dname in DTYPES:
            line, filled = DTYPE_STYLES[dname]
            pts = _cell_points(res, s, n, k, batches, name, dname)
            if pts:
                drawn = True
                ax.plot(*zip(*pts), line, color=colour[s], marker="o", markersize=6,
                        linewidth=2.2, markerfacecolor=colour[s] if filled else "white")
    reads = _read_ms(name, n, k, bandwidth)
    for dname, ms in reads.items():
        ax.axhline(ms, **READ_STYLE)
        if len(set(reads.values())) > 1:  # a plain weight: one read time per dtype
            ax.annotate(dname, (1.0, ms), xycoords=("axes fraction", "data"),
                        xytext=(-3, 3), textcoords="offset points", ha="right",
                        fontsize=9, color="0.35")
    if not drawn:
        ax.text(0.5, 0.5, "every call refused", transform=ax.transAxes, ha="center",
                fontsize=11, color="0.35")
    family = FORMATS[name].family
    ax.set_title(f"{name} ({FAMILY_TITLES.get(family, f'{family} kernels')}), {n} x {k}",
                 fontsize=12)
    _axes(ax, batches, y_range)


def _axes(ax, batches, y_range):
    """Log axes: the batch sizes on x, 1-2-5 steps of ms on y, both as plain numbers."""
    ax.set_xscale("log", base=2)
    ax.xaxis.set_major_locator(FixedLocator(list(batches)))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.yaxis.set_minor_formatter(NullFormatter())
    low, high = y_range
    ax.set_ylim(low / 1.3, high * 1.3)
    ax.tick_params(labelsize=10)
    ax.grid(True, which="major", alpha=0.35)
    ax.grid(True, which="minor", axis="y", alpha=0.12)


def _legend(fig, series, colour, engine_column):
    """The title and the legend above the panels."""
    handles = []
    for isa, mode in series:
        for dname in DTYPES:
            line, filled = DTYPE_STYLES[dname]
            c = colour[(isa, mode)]
            name = f"quarvel {mode}" + (f" {isa}" if engine_column else "")
            handles.append(Line2D([], [], color=c, linestyle=line, linewidth=2.2, marker="o",
                                  markersize=7, markerfacecolor=c if filled else "white",
                                  label=f"{name}, {dname}"))
    for peer in PEERS:
        c, marker = PEER_STYLES[peer]
        handles.append(Line2D([], [], color=c, marker=marker, linewidth=1.2, markersize=6,
                              label=f"PyTorch {peer}"))
    handles.append(Line2D([], [], label="weight read once at copy bandwidth", **READ_STYLE))
    # The legend fills column by column: a series a column (its float16 and float32 lines) up
    # to two series, two series a column beyond; then the peers and the read time.
    legend_rows = 2 if len(series) <= 2 else 4
    height = fig.get_figheight()
    fig.suptitle("quarvel.batch_forward against PyTorch's CPU layers: ms per call, median over "
                 "rounds (lower is faster)\nfloat16, float32: quarvel's activations; the PyTorch "
                 "layers take float32 activations", fontsize=13, y=1 - 0.1 / height, va="top")
    fig.legend(handles=handles, loc="upper center", ncol=math.ceil(len(handles) / legend_rows),
               fontsize=12, frameon=False, handlelength=3.5,
               bbox_to_anchor=(0.5, 1 - 0.6 / height))
    fig.tight_layout(rect=(0, 0, 1, 1 - (0.55 + 0.22 * legend_rows) / height))


def plot(path, shapes, batches, formats, modes, res, bandwidth, engine_column):
    """Writes the plot of the run's figures `res` to `path` (PNG)."""
    series = [(isa, mode) for isa in res.isas for mode in modes]
    colour = {s: SERIES_COLOURS[i % len(SERIES_COLOURS)] for i, s in enumerate(series)}
    y_range = {shape: _shape_range(res, series, shape, batches, formats, bandwidth)
               for shape in shapes}
    panels = [(name, shape) for name in formats for shape in shapes]
    columns = len(shapes) * math.ceil(3 / len(shapes))
    rows = math.ceil(len(panels) / columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.8 * columns, 3.4 * rows + 1.4),
                             squeeze=False)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax, (name, shape) in zip(axes.flat, panels):
        _panel(ax, res, series, colour, name, shape, batches, bandwidth, y_range[shape])
    for ax in axes[:, 0]:
        ax.set_ylabel("ms per call", fontsize=11)
    for ax in axes.flat[max(0, len(panels) - columns):len(panels)]:
        ax.set_xlabel("batch size (rows)", fontsize=11)
    _legend(fig, series, colour, engine_column)
    fig.savefig(path, dpi=100)
    plt.close(fig)
