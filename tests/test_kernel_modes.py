"""The host-kernel modes: their interface (the call, the environment variable), and one contract
for both. A representative call of every kernel family and form, and random shapes and formats,
give the same result bits and the same profiler records field by field in "fast" and in
"esimd"; refused calls give the same messages."""

import numpy as np
import pytest
import torch

import batch_kernels as bk
import hostxpu
import quarvel
import vector_kernels as vk
from helpers import (DEVICE, DTYPE_MESSAGE, HOST_MODES, assert_bits_equal, host_kernels, kernel_of,
                     start_python)
from reference import formats

F32, F16 = torch.float32, torch.float16


# ---------------------------------------------------------------------------------------------
# The interface.

def test_set_and_get(host_kernel_mode):
    hostxpu.set_host_kernels("fast")
    assert hostxpu.host_kernels() == "fast"
    assert hostxpu.set_host_kernels("esimd") == "fast"
    assert hostxpu.host_kernels() == "esimd"
    assert hostxpu.set_host_kernels("esimd") == "esimd"
    assert hostxpu.set_host_kernels("fast") == "esimd"
    assert hostxpu.host_kernels() == "fast"


@pytest.mark.parametrize("mode", HOST_MODES)
@pytest.mark.parametrize("bad", ["FAST", "Esimd", "", "fast ", "host", None, 0, True, b"fast"])
def test_bad_mode_is_refused(host_kernel_mode, mode, bad):
    hostxpu.set_host_kernels(mode)
    with pytest.raises(ValueError, match="host-kernel mode must be"):
        hostxpu.set_host_kernels(bad)
    assert hostxpu.host_kernels() == mode


def start_with(value, code):
    """A fresh interpreter that imports hostxpu with HOSTXPU_KERNELS set to `value` (None:
    unset) and runs `code`."""
    return start_python({"HOSTXPU_KERNELS": value}, code)


# Set but empty, the variable is as if unset.
@pytest.mark.parametrize("value, mode",
                         [(None, "fast"), ("", "fast"), ("fast", "fast"), ("esimd", "esimd")])
def test_mode_from_environment(value, mode):
    other = "esimd" if mode == "fast" else "fast"
    out = start_with(value, f"print(hostxpu.host_kernels(), hostxpu.set_host_kernels({other!r}),"
                            " hostxpu.host_kernels())")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [mode, mode, other]


@pytest.mark.parametrize("value", ["turbo", " ", "ESIMD"])
def test_bad_mode_from_environment_fails_the_import(value):
    out = start_with(value, "print('imported')")
    assert out.returncode != 0 and "imported" not in out.stdout
    assert f'HOSTXPU_KERNELS must be "fast" or "esimd", got "{value}"' in out.stderr, out.stderr


# ---------------------------------------------------------------------------------------------
# One call in both modes.

def call(x, w, qtype):
    """("ok", output on the CPU, records) of a call, or ("refused", message, records)."""
    with hostxpu.profile() as records:
        try:
            out = quarvel.batch_forward(x, w, qtype).cpu()
        except RuntimeError as e:
            outcome = ("refused", str(e))
        else:
            outcome = ("ok", out)
    return (*outcome, records)


def in_both_modes(x, w, qtype):
    """{mode: call(x, w, qtype) in that mode}."""
    results = {}
    for mode in HOST_MODES:
        with host_kernels(mode):
            results[mode] = call(x, w, qtype)
    return results


def assert_same_records(fast, esimd):
    """The records of the two modes are equal, field by field."""
    assert len(fast) == len(esimd)
    for i, (a, b) in enumerate(zip(fast, esimd)):
        assert sorted(a) == sorted(b), f"record {i}: fields"
        for field in a:
            assert a[field] == b[field], f"record {i}, field {field}: {a[field]!r} != {b[field]!r}"


def assert_same_contract(results):
    """Both modes gave the same outcome: equal output bits (or refusal messages) and equal
    records. Returns the outcome of the esimd mode."""
    fast, esimd = results["fast"], results["esimd"]
    assert_same_records(fast[2], esimd[2])
    assert fast[0] == esimd[0], (fast[:2], esimd[:2])
    if esimd[0] == "ok":
        assert fast[1].dtype == esimd[1].dtype
        assert_bits_equal(fast[1], esimd[1].numpy(), "fast against esimd")
    else:
        assert fast[1] == esimd[1]
    return esimd


def weight_of(f, n, k, rng, dtype=F16):
    """A random [n, k] weight of format record f as the tensor batch_forward takes."""
    w = (rng.standard_normal((n, k)) * 0.1).astype(np.float32)
    buf = f.quantize(w)
    if f.family == "fp16":
        return torch.from_numpy(buf.view(np.float16).reshape(n, k)).to(dtype).to(DEVICE)
    return torch.from_numpy(buf).to(DEVICE)


def representative_calls():
    """(id, qtype, dtype, device class, rows, K, N, the instance the call selects; None for
    fp16, which makes no record)."""
    cases = []
    for f in formats.family("batch"):
        q = f.qtype
        cases += [
            (f"{f.name}-register-32", q, F32, 1, 4, 256, 100, bk.expected_instance(q, F32, 1, 4)),
            (f"{f.name}-register-16", q, F16, 2, 3, 384, 70, bk.expected_instance(q, F16, 2, 3)),
            (f"{f.name}-slm", q, F16, 0, 5, 640, 100, bk.expected_instance(q, F16, 0, 5)),
            (f"{f.name}-slm-48", q, F32, 6, 20, 256, 65, bk.expected_instance(q, F32, 6, 20)),
            (f"{f.name}-tiled", q, F16, 1, 17, 512, 128, bk.tiled_instance(F16, 32, 17, q)[0]),
            (f"{f.name}-tiled-16", q, F32, 0, 9, 256, 64, bk.tiled_instance(F32, 16, 9, q)[0]),
        ]
    for f in formats.family("vector"):
        q = f.qtype
        cases += [
            (f"{f.name}-generic", q, F32, 0, 9, 512, 64, vk.expected_launch(q, F32, 0, 9)[0]),
            (f"{f.name}-generic-16", q, F16, 1, 3, 256, 32, vk.expected_launch(q, F16, 1, 3)[0]),
        ]
        if f.vector.exact_rows:
            cases.append((f"{f.name}-exact-rows", q, F16, 2, 3, 512, 64,
                          vk.expected_launch(q, F16, 2, 3)[0]))
    cases += [("fp16-4096", 12, F16, 0, 5, 4096, 32, None),
              ("fp16-11008", 12, F32, 1, 3, 11008, 32, None)]
    return cases


REPRESENTATIVE = representative_calls()


@pytest.mark.parametrize("qtype, dtype, cls, rows, k, n, instance",
                         [c[1:] for c in REPRESENTATIVE], ids=[c[0] for c in REPRESENTATIVE])
def test_one_call_is_the_same_in_both_modes(device_class, qtype, dtype, cls, rows, k, n, instance):
    device_class(cls)
    rng = np.random.default_rng(qtype * 1000 + rows + k + n)
    x = torch.from_numpy(rng.standard_normal((rows, k)).astype(np.float32)).to(dtype).to(DEVICE)
    w = weight_of(formats.of(qtype), n, k, rng, dtype)
    outcome, out, records = assert_same_contract(in_both_modes(x, w, qtype))
    assert outcome == "ok", out
    assert out.shape == (rows, n) and out.dtype == dtype
    if instance is None:
        # The fp16 kernels make no record: only the results can be compared.
        assert records == []
    else:
        assert [kernel_of(r) for r in records] == [instance]
        assert np.count_nonzero(out.numpy()) > out.numel() // 2


def zeros(*shape, dtype=F32):
    return torch.zeros(*shape, dtype=dtype, device=DEVICE)


UNSUPPORTED = "Unsupported condition for batch forward, qtype: {}, batch size: {}"
# (id, device class, activations, weight, qtype, message)
REFUSALS = [
    ("batch-dtype", 1, lambda: zeros(4, 256, dtype=torch.float64),
     lambda: zeros(formats.weight_bytes(2, 64, 256), dtype=torch.uint8), 2, DTYPE_MESSAGE),
    ("batch-weight-dtype", 0, lambda: zeros(4, 256),
     lambda: zeros(formats.weight_bytes(3, 64, 256), dtype=torch.int8), 3,
     "expected scalar type Byte but found Char"),
    ("batch-65-rows", 1, lambda: zeros(65, 256),
     lambda: zeros(formats.weight_bytes(34, 64, 256), dtype=torch.uint8), 34,
     UNSUPPORTED.format(34, 65)),
    ("tiled-dtype", 1, lambda: zeros(16, 512, dtype=torch.float64),
     lambda: zeros(formats.weight_bytes(19, 64, 512), dtype=torch.uint8), 19,
     "unsupported dtype or batch_size,only fp32 and fp16, batch_size <= 64 are supported"),
    ("vector-dtype", 2, lambda: zeros(3, 256, dtype=torch.bfloat16),
     lambda: zeros(formats.weight_bytes(8, 32, 256), dtype=torch.uint8), 8, DTYPE_MESSAGE),
    ("vector-class-6", 6, lambda: zeros(3, 256),
     lambda: zeros(formats.weight_bytes(27, 32, 256), dtype=torch.uint8), 27,
     UNSUPPORTED.format(27, 3)),
    ("vector-batch-0", 2, lambda: zeros(0, 256),
     lambda: zeros(formats.weight_bytes(16, 32, 256), dtype=torch.uint8), 16,
     "unsupported batch size: 0"),
    ("fp16-dtype", 0, lambda: zeros(2, 4096, dtype=torch.bfloat16),
     lambda: zeros(32, 4096, dtype=torch.bfloat16), 12,
     "\"fp16 batch forward\" not implemented for 'BFloat16'"),
    ("fp16-width", 0, lambda: zeros(2, 256, dtype=F16), lambda: zeros(32, 256, dtype=F16), 12,
     "fp16 batch forward: kernels exist for in_features 4096 and 11008 only, got 256"),
    ("fp16-class-7", 7, lambda: zeros(2, 4096, dtype=F16), lambda: zeros(32, 4096, dtype=F16),
     12, UNSUPPORTED.format(12, 2)),
]


@pytest.mark.parametrize("cls, make_x, make_w, qtype, message", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
def test_refusals_are_the_same_in_both_modes(device_class, cls, make_x, make_w, qtype, message):
    device_class(cls)
    outcome, got, records = assert_same_contract(in_both_modes(make_x(), make_w(), qtype))
    assert outcome == "refused" and message in got
    assert records == []


# ---------------------------------------------------------------------------------------------
# Random shapes and formats, within the path conditions: both modes agree bit for bit.

def random_cases(per_format, seed):
    """(qtype, dtype, device class, rows, K, N, seed) of random calls that some path takes,
    `per_format` of every format in a random order; small, since the esimd mode runs every
    work-item. A third of the batch-family calls take the tiled path, half of the vector calls
    have at most 8 rows (the exact-row form on device class 2)."""
    rng = np.random.default_rng(seed)
    order = [f for f in formats.FORMATS for _ in range(per_format)]
    cases = []
    for i in rng.permutation(len(order)):
        f = order[i]
        dtype = (F32, F16)[rng.integers(2)]
        if f.family == "batch":
            cls = int(rng.choice([0, 1, 2, 3, 5, 6, 7]))
            form = rng.integers(3)
            if form == 0:     # 0 to 8 rows: the register forms where the class has them
                k, n, rows = 128 * int(rng.integers(1, 9)), int(rng.integers(1, 131)), \
                    int(rng.integers(0, 9))
            elif form == 1:   # the tiled path
                k, n, rows = 256 * int(rng.integers(1, 5)), 64 * int(rng.integers(1, 3)), \
                    int(rng.integers(9, 65))
            else:             # 9 to 48 rows of the common path
                k, n, rows = 128 * (2 * int(rng.integers(0, 4)) + 1), \
                    int(rng.integers(1, 131)), int(rng.integers(9, 49))
        elif f.family == "vector":
            cls = int(rng.choice([0, 1, 2, 3, 5]))
            k, n = 256 * int(rng.integers(1, 5)), 32 * int(rng.integers(1, 4))
            rows = int(rng.integers(1, 9) if rng.integers(2) else rng.integers(9, 49))
        else:
            cls = int(rng.choice([0, 1, 2, 3, 5]))
            # The two widths in turn.
            k = (4096, 11008)[sum(c[0] == f.qtype for c in cases) % 2]
            n, rows = 32, int(rng.integers(0, 9))
            dtype = (F32, F16, torch.float64)[rng.integers(3)]
        cases.append((f.qtype, dtype, cls, rows, k, n, seed * 1000 + len(cases)))
    return cases


RANDOM_CASES = random_cases(4, 5)


@pytest.mark.parametrize("qtype, dtype, cls, rows, k, n, seed", RANDOM_CASES,
                         ids=[f"{formats.of(q).name}-{str(d)[6:]}-class{c}-{r}x{k}x{n}"
                              for q, d, c, r, k, n, _ in RANDOM_CASES])
def test_random_calls_are_the_same_in_both_modes(device_class, qtype, dtype, cls, rows, k, n,
                                                 seed):
    device_class(cls)
    rng = np.random.default_rng(seed)
    x = torch.from_numpy(rng.standard_normal((rows, k)).astype(np.float32)).to(dtype).to(DEVICE)
    w = weight_of(formats.of(qtype), n, k, rng, dtype)
    outcome, out, records = assert_same_contract(in_both_modes(x, w, qtype))
    assert outcome == "ok", out
    assert out.shape == (rows, n)
    # One launch, even of no rows; the fp16 kernels make no record.
    assert len(records) == (0 if qtype == 12 else 1)
