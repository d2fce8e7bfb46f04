"""The registry of the reference formats (reference.formats) against the module, qtype by qtype
from 0 to the largest qtype the size derivation knows: the module serves exactly the formats the
registry has, a batch-family format takes the tiled path exactly where the registry says
`tiled`, and its register-form batch limits are those of the registry's record. The registry is
written from the reference modules, not from the module's list, so each row shows where the two
disagree: a format served without a reference, a tiled flag or a batch limit written differently
on the two sides."""

import numpy as np
import pytest
import torch

import batch_kernels as bk
from helpers import DEVICE, kernel_of, launch, on_device
from reference import formats

F32 = torch.float32
# The qtypes of the size derivation (0 to max_qtype of src/formats.h), and any other qtype the
# registry gives a record.
QTYPES = sorted(set(range(35)) | set(formats.BY_QTYPE))
# Output features of every call: a whole number of the tiled path's 64 and the vector kernels' 32.
N = 64
# Device classes (helpers.CLASS_DEVICES): 0 runs the 48-row forms with 16 lanes and the tiled
# kernels with 16 lanes; 2 runs the register forms with 16 lanes up to rows16, 1 those with 32
# lanes up to rows32.
FLEX, SIMD16, SIMD32 = 0, 2, 1


def unsupported(qtype, batch):
    return f"Unsupported condition for batch forward, qtype: {qtype}, batch size: {batch}"


def weight_of(f, n, k, dtype):
    """The weight of an [n, k] matrix in format `f`, written by the registry's writer: bytes, or
    for the fp16 family halves in the activations' dtype."""
    buf = f.quantize(np.random.default_rng(f.qtype).standard_normal((n, k)).astype(np.float32))
    if f.family == "fp16":
        return torch.from_numpy(buf.view(np.float16).reshape(n, k)).to(dtype).to(DEVICE)
    return on_device(buf)


def in_features(f):
    """The smallest width that every path of the format takes (the fp16 kernels exist for 4096
    and 11008 only)."""
    return 4096 if f.family == "fp16" else 256


def common_kernel(f):
    """The start of the kernel name of the format's common-path launches (None: the registry
    names no kernel of its family)."""
    if f.family == "batch":
        return f.batch.launcher + "<"
    if f.family == "vector":
        return f.vector.kernel
    return None


@pytest.mark.parametrize("qtype", QTYPES, ids=lambda q: f"qtype{q}-"
                         f"{formats.BY_QTYPE[q].name if q in formats.BY_QTYPE else 'none'}")
def test_registry_against_the_module(device_class, qtype):
    device_class(FLEX)
    f = formats.BY_QTYPE.get(qtype)
    if f is None:
        # An empty weight: a format the module serves, of any block, takes the call (output size
        # 0) or refuses it for another reason; only a qtype it does not serve gets this refusal.
        x = torch.ones(1, 256, device=DEVICE)
        w = torch.zeros(0, dtype=torch.uint8, device=DEVICE)
        try:
            _, records = launch(x, w, qtype)
            got = f"accepted, launching {[kernel_of(r) for r in records]}"
        except RuntimeError as e:
            got = str(e)
        assert got == unsupported(qtype, 1), (
            f"the module serves qtype {qtype}, which has no record in the registry "
            f"(tests/reference/formats.py): {got}")
        return

    # A minimal call, one row, is accepted.
    dtype = torch.float16 if f.family == "fp16" else F32
    k = in_features(f)
    w = weight_of(f, N, k, dtype)
    x = torch.ones(1, k, dtype=dtype, device=DEVICE)
    try:
        out, records = launch(x, w, qtype)
    except RuntimeError as e:
        pytest.fail(f"the registry has {f.name} (qtype {qtype}), the module refuses it: {e}")
    assert out.shape == (1, N) and out.dtype == dtype
    # The fp16 path makes no profiler record; every other launch makes one.
    assert len(records) == (0 if f.family == "fp16" else 1)
    if common_kernel(f) is not None:
        assert kernel_of(records[0]).startswith(common_kernel(f)), (f.family, records[0])

    # 16 rows that the tiled path can take (K a multiple of 256, N of 64) take it exactly when
    # the registry says `tiled`.
    x = torch.ones(16, k, dtype=dtype, device=DEVICE)
    _, records = launch(x, w, qtype)
    kernel = kernel_of(records[0]) if records else "no record"
    if f.tiled:
        assert kernel == bk.tiled_instance(dtype, 16, 16, qtype)[0], (
            f"the registry says {f.name} is tiled, the module ran {kernel}")
        assert records[0]["name"] == "batch forward kernel"
    else:
        assert not kernel.startswith("vec_batch_kernel<"), (
            f"the registry says {f.name} is not tiled, the module ran {kernel}")
        if f.family == "batch":
            assert kernel == bk.expected_instance(qtype, dtype, FLEX, 16)

    if f.family != "batch":
        return
    # The register forms' limits of a 16-lane and a 32-lane class, and one row above each, at
    # K 128 (no tiled path): the instance the registry's record predicts.
    w = weight_of(f, N, 128, F32)
    for cls, limit in [(SIMD16, f.batch.rows16), (SIMD32, f.batch.rows32)]:
        device_class(cls)
        for rows in (limit, limit + 1):
            _, record = bk.run(torch.ones(rows, 128, device=DEVICE), w, qtype)
            want = bk.expected_instance(qtype, F32, cls, rows)
            assert kernel_of(record) == want, (
                f"{f.name}, device class {cls}, {rows} rows: the registry's limits "
                f"(rows16 {f.batch.rows16}, rows32 {f.batch.rows32}) predict {want}")
