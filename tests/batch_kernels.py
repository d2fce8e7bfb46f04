"""Checks shared by the tests of the batch-kernel families (q4_0, q4_1, q4_0_woq, fp8_e5m2 and
fp8_e4m3) on the common path and the tiled kernels (the tiled path): the instance a call must
select, a run under the profiler, and random cases with their models."""

import numpy as np
import torch

from reference import batch_model, formats
from helpers import launch

# The formats of the batch-kernel families, by qtype; each record's `batch` holds the
# launcher, the profiler name, blocks per main-loop step and the register forms' largest batches.
FAMILIES = {f.qtype: f for f in formats.family("batch")}


def expected_instance(qtype, dtype, device_class, batch):
    f = FAMILIES[qtype].batch
    t = "float" if dtype == torch.float32 else "sycl::half"
    if device_class in (1, 3, 4):
        rows32 = 1 <= batch <= f.rows32
        form = f"32, {batch}, 64, false, false" if rows32 else "32, 48, 64, true, false"
    elif device_class in (2, 5):
        rows16 = 1 <= batch <= f.rows16
        form = f"16, {batch}, 64, false, true" if rows16 else "16, 48, 64, true, true"
    elif device_class == 0:
        form = "16, 48, 64, true, true"
    else:
        form = "16, 48, 64, true, false"
    return f"{f.launcher}<{t}, {f.ms}, 2, {form}>"


def tiled_instance(dtype, lanes, rows, qtype):
    """(instance, (KS, VS, WN, WM)) that a call of 9 to 64 rows on the tiled path must select:
    the tiled kernel's tile shape by activation dtype and rows."""
    if dtype == torch.float32:
        t, shape = "float", (64, 16, 4, 4) if rows <= 16 else (32, 64, 8, 8)
    else:
        t = "sycl::half"
        shape = (64, 16, 4, 4) if rows <= 16 else (32, 32, 4, 8) if rows <= 32 else (32, 64, 8, 8)
    return f"vec_batch_kernel<{t}, {lanes}, {', '.join(map(str, shape))}, {qtype}>", shape


def lanes(instance):
    return int(instance.split(", ")[3])


def rows_of(instance):
    return int(instance.split(", ")[4])


def run(x, w, qtype):
    """(output on the CPU, the one launch record) of a call on x and w (arrays or tensors)."""
    out, records = launch(x, w, qtype)
    assert len(records) == 1
    assert records[0]["name"] == FAMILIES[qtype].batch.record_name
    return out, records[0]


def half_if(dtype, x):
    """The activations as the kernels of activation dtype `dtype` see them in the model."""
    return x if dtype == torch.float32 else x.astype(np.float16)


def random_case(qtype, rng, rows, k, n):
    """Activations [rows, k], the bytes of a random [n, k] weight, and its decoded values."""
    fmt = FAMILIES[qtype]
    x = rng.standard_normal((rows, k)).astype(np.float32)
    buf = fmt.quantize(rng.standard_normal((n, k)).astype(np.float32) * 0.1)
    return x, buf, fmt.decode(buf, n, k)


def models_of(x, w):
    """The model's results for both activation dtypes and both lane counts."""
    return {(dt, vl): batch_model.batch_forward(half_if(dt, x), w, vl)
            for dt in (torch.float32, torch.float16) for vl in (16, 32)}
