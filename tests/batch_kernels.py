"""Checks shared by the tests of the batch-kernel families (q4_0, q4_1, q4_0_woq, fp8_e5m2 and
fp8_e4m3): the instance a call must select, a run under the profiler, the refusal of a call,
bitwise comparison with the float16 model, and random cases with their models."""

import collections

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from reference import batch_model, fp8, q4_0, q4_0_woq, q4_1
from bits import assert_bits_equal

DEVICE = "xpu:0"

# launcher: the launcher template; record_name: the profiler name of its launches; ms: blocks
# per main-loop step; rows32, rows16: the largest batch of the register form with 32 and 16
# lanes; fmt: the reference writer and reader of the weight layout.
Family = collections.namedtuple("Family", "launcher record_name ms rows32 rows16 fmt")
FAMILIES = {
    2: Family("vec_q4_0_batch_kernel", "q4_0 batch forward kernel", 8, 8, 8, q4_0),
    3: Family("vec_q4_1_batch_kernel", "q4_1 batch forward kernel", 8, 4, 8, q4_1),
    34: Family("vec_q4_0_woq_batch_kernel", "q4_0_woq batch forward kernel", 8, 4, 8, q4_0_woq),
    # Both fp8 families record their launches under one name.
    19: Family("vec_fp8_e5m2_batch_kernel", "fp8_e5m2 batch forward kernel", 4, 4, 4, fp8.e5m2),
    15: Family("vec_fp8_e4m3_batch_kernel", "fp8_e5m2 batch forward kernel", 4, 4, 4, fp8.e4m3),
}

DTYPE_MESSAGE = "unsupported dtype, only fp32 and fp16 are supported"


def expected_instance(qtype, dtype, device_class, batch):
    f = FAMILIES[qtype]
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


def halves(*values):
    return np.array(values, np.float16)


def half_of_bits(bits):
    """The value of the half with the 16-bit pattern `bits`."""
    return float(np.array([bits], np.uint16).view(np.float16)[0])


def lanes(instance):
    return int(instance.split(", ")[3])


def rows_of(instance):
    return int(instance.split(", ")[4])


def kernel_of(record):
    return record["kernel"].split("(", 1)[0]


def on_device(a):
    if isinstance(a, torch.Tensor):
        return a
    return torch.from_numpy(np.ascontiguousarray(a)).to(DEVICE)


def run(x, w, qtype):
    """(output on the CPU, the one launch record) of a call on x and w (arrays or tensors)."""
    x, w = on_device(x), on_device(w)
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, w, qtype)
    assert len(records) == 1
    assert records[0]["name"] == FAMILIES[qtype].record_name
    return out.cpu(), records[0]


def refused(x, w, qtype):
    """The message of the RuntimeError a call raises; checks that nothing was submitted."""
    with hostxpu.profile() as records:
        with pytest.raises(RuntimeError) as e:
            quarvel.batch_forward(x, w, qtype)
    assert records == []
    return str(e.value)


def half_if(dtype, x):
    """The activations as the kernels of activation dtype `dtype` see them in the model."""
    return x if dtype == torch.float32 else x.astype(np.float16)


def random_case(qtype, rng, rows, k, n):
    """Activations [rows, k], the bytes of a random [n, k] weight, and its decoded values."""
    fmt = FAMILIES[qtype].fmt
    x = rng.standard_normal((rows, k)).astype(np.float32)
    buf = fmt.quantize(rng.standard_normal((n, k)).astype(np.float32) * 0.1)
    return x, buf, fmt.decode(buf, n, k)


def models_of(x, w):
    """The model's results for both activation dtypes and both lane counts."""
    return {(dt, vl): batch_model.batch_forward(half_if(dt, x), w, vl)
            for dt in (torch.float32, torch.float16) for vl in (16, 32)}
