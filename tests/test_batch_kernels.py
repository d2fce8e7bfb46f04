"""Every dispatch cell, loop shape and the large-K precision of the batch-kernel families
(q4_0, q4_1, q4_0_woq, fp8_e5m2, fp8_e4m3), each checked against the float16 model, and the
dispatchers' refusal of other dtypes."""

import itertools

import numpy as np
import pytest
import torch

import batch_kernels as bk
from helpers import (DEVICE, DTYPE_MESSAGE, assert_bits_equal, both_modes, halves, kernel_of,
                     on_device, refused)
from reference import batch_model, formats, half_bound

F32, F16 = torch.float32, torch.float16


# ---------------------------------------------------------------------------------------------
# Every dispatch cell: qtype, activation dtype, device class, batch size 0 to 48.

# (in_features, seed) of each family's case: 48 rows against N 100 (a last work-group with 28
# spare work-items); one main step and one tail step, never the tiled path.
# - K 640 (q4 families, nb 10): q4_1 pair rows start 8 bytes off a 16-byte boundary on odd
#   weight rows, q4_0 and q4_0_woq scale rows start off a 16-byte boundary;
# - K 384 (fp8): the e4m3 scale rows of odd weight rows start 8 bytes past a 16-byte boundary.
DISPATCH_CASES = {2: (640, 2), 3: (640, 2), 34: (640, 3), 19: (384, 19), 15: (384, 15)}


@pytest.fixture(scope="module", params=sorted(DISPATCH_CASES), ids=lambda q: f"qtype{q}")
def table_case(request):
    qtype = request.param
    k, seed = DISPATCH_CASES[qtype]
    x, buf, w = bk.random_case(qtype, np.random.default_rng(seed), 48, k, 100)
    models = bk.models_of(x, w)
    # The case tells the two lane counts apart.
    assert np.count_nonzero(models[F32, 16] != models[F32, 32]) > 1000
    return qtype, x, on_device(buf), models


@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5, 6, 7])
@pytest.mark.parametrize("dtype", [F32, F16])
@both_modes
def test_dispatch_every_batch_size(table_case, device_class, dtype, cls):
    # Each batch size selects its instance, launches it on whole work-groups with its local
    # memory, and matches its lane count's model.
    qtype, x, weight, models = table_case
    device_class(cls)
    xd = torch.from_numpy(x).to(dtype).to(DEVICE)
    for batch in range(0, 49):
        out, record = bk.run(xd[:batch], weight, qtype)
        want = bk.expected_instance(qtype, dtype, cls, batch)
        assert kernel_of(record) == want, f"batch {batch}"
        assert (record["global_range"][0], record["local_range"][0]) == (128, 64)
        assert record["slm_bytes"] == bk.rows_of(want) * bk.FAMILIES[qtype].batch.ms * 128
        assert out.dtype == dtype and out.shape == (batch, 100)
        model = models[dtype, bk.lanes(want)][:batch]
        assert_bits_equal(out, model, f"batch {batch}, {want}")


# ---------------------------------------------------------------------------------------------
# Other dtypes are refused before anything is submitted, whatever the batch size and device
# class: activations other than float32 and float16 by the dispatcher, weights other than bytes
# by the typed byte accessor, before the dispatcher looks at the activations.

BYTE = "expected scalar type Byte but found "
DTYPE_CASES = {   # qtype: (activation dtype, weight dtype, message) cases
    2: [(torch.float64, torch.uint8, DTYPE_MESSAGE)],
    3: [(torch.float64, torch.uint8, DTYPE_MESSAGE),
        (torch.bfloat16, torch.uint8, DTYPE_MESSAGE),
        (torch.float64, torch.int8, BYTE + "Char"),
        (F32, F32, BYTE + "Float")],
    34: [(torch.float64, torch.uint8, DTYPE_MESSAGE),
         (torch.int32, torch.uint8, DTYPE_MESSAGE),
         (torch.float64, torch.int8, BYTE + "Char"),
         (F16, F32, BYTE + "Float")],
    19: [(torch.float64, torch.uint8, DTYPE_MESSAGE),
         (F32, torch.int32, BYTE + "Int"),
         (torch.float64, torch.int32, BYTE + "Int")],
}
DTYPE_CASES[15] = DTYPE_CASES[19]
# Empty, register-form and 48-row batches; 8 and 4 rows are the largest register forms, 9 and
# 5 the smallest 48-row ones.
REFUSAL_FORMS = [(0, 1), (2, 8), (1, 4), (6, 48), (3, 0), (0, 9), (2, 5), (1, 5), (6, 0)]


@pytest.mark.parametrize("qtype, x_dtype, w_dtype, message", [
    (qtype, *case) for qtype, cases in DTYPE_CASES.items() for case in cases])
@pytest.mark.parametrize("cls, batch", REFUSAL_FORMS)
def test_dispatch_refuses_other_dtypes(device_class, qtype, x_dtype, w_dtype, message, cls,
                                       batch):
    device_class(cls)
    x = torch.ones(batch, 128, dtype=x_dtype, device=DEVICE)
    nbytes = formats.weight_bytes(qtype, 2, 128)
    w = torch.zeros(nbytes, dtype=w_dtype, device=DEVICE)
    got = refused(x, w, qtype)
    if message == DTYPE_MESSAGE:
        assert got == message
    else:
        assert message in got


# ---------------------------------------------------------------------------------------------
# Every form on loop shapes: a random case of [batch, k] x [n, k] selects its instance and
# matches the model bit for bit.

# q4 families: no main step (K 128, 384), no tail step (512, 1536), several of each (2944:
# five main and three tail steps), one output feature, a work-group with one real work-item
# (N 65). fp8: no main step (K 128), no tail step (256, 1024), both (384, 896); one output
# feature, a work-group with one real work-item (N 65), no spare work-item (N 64).
Q4_SHAPES = [(128, 1), (384, 65), (512, 70), (1536, 3)]
FP8_SHAPES = [(128, 1), (256, 65), (384, 64), (896, 3), (1024, 70)]
LOOP_CASES = {   # qtype: ((k, n) shapes, (device class, batch) forms, activation dtypes)
    2: (Q4_SHAPES, [(1, 3), (2, 5), (1, 20), (0, 9), (6, 48)], [F32]),
    3: (Q4_SHAPES + [(2944, 5)], [(1, 4), (2, 8), (3, 5), (0, 9), (6, 48)], [F32, F16]),
    34: (Q4_SHAPES + [(2944, 5)], [(1, 4), (2, 8), (3, 5), (0, 9), (6, 48)], [F32, F16]),
    19: (FP8_SHAPES, [(1, 2), (2, 4), (3, 17), (0, 1), (6, 48)], [F32]),
    15: (FP8_SHAPES, [(1, 2), (2, 4), (3, 17), (0, 1), (6, 48)], [F32]),
}


@pytest.mark.parametrize("qtype, k, n, cls, batch, dtype", [
    (qtype, k, n, cls, batch, dtype)
    for qtype, (shapes, forms, dtypes) in LOOP_CASES.items()
    for (k, n), (cls, batch), dtype in itertools.product(shapes, forms, dtypes)])
@both_modes
def test_forms_on_loop_shapes(device_class, qtype, k, n, cls, batch, dtype):
    device_class(cls)
    rng = np.random.default_rng(k + n + batch)
    x, buf, w = bk.random_case(qtype, rng, batch, k, n)
    out, record = bk.run(torch.from_numpy(x).to(dtype).to(DEVICE), buf, qtype)
    want = bk.expected_instance(qtype, dtype, cls, batch)
    assert kernel_of(record) == want
    model = batch_model.batch_forward(bk.half_if(dtype, x), w, bk.lanes(want))
    assert_bits_equal(out, model, want)


# ---------------------------------------------------------------------------------------------
# Large K against float64.

# K 11008 (q4 families): 21 main steps and 2 or 3 tail steps; q4_0 scale rows are only 4-byte
# aligned, the second tail step of q4_1 reads pairs 8 bytes off a 16-byte boundary, that of
# q4_0_woq reads scales 4 bytes off an 8-byte boundary. K 4224 (fp8): 16 main steps and a tail
# step.
LARGE_K_CASES = {   # qtype: (in_features, (device class, batch) forms)
    2: (11008, [(1, 4), (2, 4), (0, 4), (1, 12)]),
    3: (11008, [(1, 4), (2, 7), (0, 3), (6, 16)]),
    34: (11008, [(1, 4), (2, 7), (0, 3), (6, 16)]),
    19: (4224, [(1, 4), (2, 3), (0, 6)]),
    15: (4224, [(1, 4), (2, 3), (0, 6)]),
}


@pytest.mark.parametrize("qtype, k, cls, batch", [
    (qtype, k, cls, batch)
    for qtype, (k, forms) in LARGE_K_CASES.items() for cls, batch in forms])
@both_modes
def test_large_k_against_float64(device_class, qtype, k, cls, batch):
    # Products lean positive, so sums grow: the result matches the model bit for bit and a
    # float64 product within the first-order bound of half-precision accumulation, and that
    # bound is a fraction of the result.
    device_class(cls)
    n = 72
    fmt = formats.of(qtype)
    rng = np.random.default_rng(qtype + cls + batch)
    x = np.abs(rng.standard_normal((batch, k)) * 0.5).astype(np.float32)
    buf = fmt.quantize((rng.standard_normal((n, k)) * 0.05 + 0.03).astype(np.float32))
    w = fmt.decode(buf, n, k)
    out, record = bk.run(x, buf, qtype)
    want = bk.expected_instance(qtype, F32, cls, batch)
    assert kernel_of(record) == want
    vl = bk.lanes(want)
    assert_bits_equal(out, batch_model.batch_forward(x, w, vl), want)

    exact, bound = half_bound.exact_and_bound(x, w, vl)
    err = np.abs(out.numpy().astype(np.float64) - exact)
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.25 * np.abs(exact))


# ---------------------------------------------------------------------------------------------
# Planes beyond 2 GiB: 128 weights a row, so the code rows past 2^25 (fp8_e4m3: 2^24) and the
# whole scale plane lie beyond byte 2^31. Two rows get codes and scale records, every other
# output is 0.

def f32_bytes(*values):
    return np.array(values, np.float32).view(np.uint8)


BIG_CASES = [   # (qtype, device class, rows, code bytes a row, [(row, code, scale record, out)])
    (2, 1, 2 ** 25 + 64, 64, [
        (2 ** 25 - 1, 0x99, halves(1, 2).view(np.uint8), 192.0),    # 64 x 1, then 64 x 2
        (-1, 0xAA, halves(1, 1).view(np.uint8), 256.0)]),           # 128 x 2
    (3, 1, 2 ** 25 + 64, 64, [
        (2 ** 25 - 1, 0x11, halves(1, 0, 2, 1).view(np.uint8), 256.0),      # 64 x 1, 64 x 3
        (-1, 0x22, halves(1, -1, 0.5, 0.5).view(np.uint8), 160.0)]),        # 64 x 1, 64 x 1.5
    (34, 1, 2 ** 25 + 64, 64, [
        (2 ** 25 - 1, 0x99, halves(1, 2).view(np.uint8), 192.0),
        (-1, 0xAA, halves(1, 1).view(np.uint8), 256.0)]),
    (15, 2, 2 ** 24 + 64, 128, [
        (2 ** 24 - 1, 0x38, f32_bytes(256, 256), 136.0),               # 128 x 1.0625
        (-1, 0x78, f32_bytes(2, 2), 272.0)]),                          # 128 x 2.125
]


@pytest.mark.parametrize("qtype, cls, n, code_row, rows", BIG_CASES,
                         ids=[f"qtype{case[0]}" for case in BIG_CASES])
@both_modes
def test_planes_beyond_2_gib(device_class, qtype, cls, n, code_row, rows):
    device_class(cls)
    k = 128
    scale_row = rows[0][2].size
    weight = torch.zeros(n * (code_row + scale_row), dtype=torch.uint8, device=DEVICE)
    scales = n * code_row
    assert scales > 2 ** 31
    expected = {}
    for row, code, record, value in rows:
        row %= n
        weight[row * code_row:(row + 1) * code_row] = code
        at = scales + row * scale_row
        weight[at:at + scale_row] = torch.from_numpy(record)
        expected[row] = value
    out, record = bk.run(torch.ones(1, k, device=DEVICE), weight, qtype)
    assert kernel_of(record) == bk.expected_instance(qtype, F32, cls, 1)
    assert out.shape == (1, n)
    assert {row: out[0, row].item() for row in expected} == expected
    assert out.abs().sum().item() == sum(expected.values())


# ---------------------------------------------------------------------------------------------
# The tables above against the registry: each covers the whole batch family, so that a format
# added to the family cannot be left out of its dispatch cells (the table fixture and the
# parametrized cases would quietly not collect it). The planes-beyond-2-GiB cases cover every
# format with a plane behind its codes (fp8_e5m2 has none: its code plane beyond 2 GiB is a case
# of the tiled path's tests).

def scale_planed():
    """The qtypes of the batch family whose layout has a plane behind the code plane."""
    return {q for q, f in bk.FAMILIES.items()
            if len(f.planes(f.quantize(np.zeros((1, f.block_weights), np.float32)), 1,
                            f.block_weights)) > 1}


def test_tables_cover_the_batch_family():
    family = sorted(bk.FAMILIES)
    tables = {"DISPATCH_CASES": DISPATCH_CASES, "DTYPE_CASES": DTYPE_CASES,
              "LOOP_CASES": LOOP_CASES, "LARGE_K_CASES": LARGE_K_CASES}
    for name, table in tables.items():
        assert sorted(table) == family, f"{name} against the registry's batch family"
    assert sorted({case[0] for case in BIG_CASES}) == sorted(scale_planed()), "BIG_CASES"
