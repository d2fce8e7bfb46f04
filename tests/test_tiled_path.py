"""The tiled path of batch_forward: 9 to 64 rows of activations against q4_0, q4_0_woq, q4_1,
fp8_e4m3 and fp8_e5m2 weights, run by the tiled kernels. Every cell is checked for the instance it
selects (from the profiler record) and for its result, bit for bit against the numpy model of the
kernels' order of operations."""
import functools

import numpy as np
import pytest
import torch

import batch_kernels as bk
import hostxpu
import quarvel
from helpers import assert_bits_equal, both_modes, kernel_of, launch
from reference import formats, tiled_model

# The formats the tiled kernels read, by qtype.
FORMATS = {f.qtype: f for f in formats.tiled()}

# Lane count of the tiled kernels per device class (conftest's device_class fixture makes device 0 a
# GPU of that class; class 4 has no device).
LANES = {0: 16, 1: 32, 2: 16, 3: 32, 5: 16, 6: 16, 7: 16}

K, N = 512, 128


@functools.lru_cache(maxsize=None)
def weight(qtype, n=N, k=K):
    """(buffer, decoded halves) of a random weight in the format of `qtype`."""
    rng = np.random.default_rng(qtype)
    buf = FORMATS[qtype].quantize(rng.standard_normal((n, k)).astype(np.float32))
    assert buf.size == formats.weight_bytes(qtype, n, k)
    return buf, FORMATS[qtype].decode(buf, n, k)


@functools.lru_cache(maxsize=None)
def activations(rows, k=K):
    rng = np.random.default_rng(1000 + rows)
    return rng.uniform(-2, 2, (rows, k)).astype(np.float32)


def run(x, buf, qtype):
    """batch_forward on xpu tensors; returns (result on the CPU, the profiler records)."""
    return launch(x.to("xpu"), buf, qtype)


def model(x, w, lanes):
    return tiled_model.forward(tiled_model.to_half(x), w, lanes)


CELLS = [(q, dt, cls, rows) for q in FORMATS for dt in (torch.float32, torch.float16) for cls in (1, 0)
         for rows in (9, 16, 17, 32, 33, 64)]


@pytest.mark.parametrize("qtype,dtype,cls,rows", CELLS,
                         ids=[f"{FORMATS[q].name}-{str(d)[6:]}-class{c}-{r}" for q, d, c, r in CELLS])
@both_modes
def test_every_cell(device_class, qtype, dtype, cls, rows):
    buf, w = weight(qtype)
    x = torch.from_numpy(activations(rows)).to(dtype)
    device_class(cls)
    lanes = LANES[cls]
    y, records = run(x, buf, qtype)
    name, (ks, vs, wn, wm) = bk.tiled_instance(dtype, lanes, rows, qtype)
    assert len(records) == 1
    rec = records[0]
    assert rec["name"] == "batch forward kernel"
    assert kernel_of(rec) == name
    assert list(rec["global_range"]) == [-(-rows // vs) * wm, N // vs * wn]
    assert list(rec["local_range"]) == [wm, wn]
    assert rec["slm_bytes"] == vs * 1024
    assert y.shape == (rows, N) and y.dtype == dtype
    assert_bits_equal(y, model(x.numpy(), w, lanes), name)


@pytest.mark.parametrize("cls", sorted(LANES))
@both_modes
def test_lane_count_by_device_class(device_class, cls):
    buf, w = weight(2)
    x = torch.from_numpy(activations(12))
    device_class(cls)
    lanes = LANES[cls]
    y, records = run(x, buf, 2)
    assert records[0]["kernel"].startswith(f"vec_batch_kernel<float, {lanes}, 64, 16, 4, 4, 2>(")
    assert_bits_equal(y, model(x.numpy(), w, lanes), f"{lanes} lanes")


@pytest.mark.parametrize("cls", [0, 1])
@both_modes
def test_rows_agree_across_tile_sets_and_dtypes(device_class, cls):
    """The sums run in the same order in every set, so a row's result depends only on the lane count:
    half activations of 64, 33, 32, 17, 16 and 9 rows, and float activations holding the same halves."""
    buf, _ = weight(3)
    x = torch.from_numpy(activations(64)).to(torch.float16)
    device_class(cls)
    full, _ = run(x, buf, 3)
    for rows in (33, 32, 17, 16, 9):
        for dtype in (torch.float16, torch.float32):
            part, _ = run(x[:rows].to(dtype), buf, 3)
            assert_bits_equal(part.to(torch.float16), full[:rows], (rows, dtype))


@pytest.mark.parametrize("dtype,rows", [(torch.float16, 9), (torch.float32, 17), (torch.float16, 20)])
@both_modes
def test_rows_past_the_batch_are_never_read(device_class, dtype, rows):
    """The tile rows past the batch are staged as zeros, never read: the activations here end where their
    allocation ends (the last rows of a block too large to share its mapping), and memory checks are on."""
    buf, w = weight(34)
    x = torch.from_numpy(activations(rows)).to(dtype)
    block = torch.empty((40 << 20) // (K * x.element_size()), K, dtype=dtype, device="xpu")
    block[-rows:] = x.to("xpu")
    device_class(0)
    y = quarvel.batch_forward(block[-rows:], torch.from_numpy(buf).to("xpu"), 34)
    assert_bits_equal(y, model(x.numpy(), w, 16), "rows past the batch")


@both_modes
def test_code_plane_beyond_2_gib(device_class):
    """fp8_e5m2 rows of 256 codes past row 2^23 start beyond byte 2^31: offsets are formed in 64 bits."""
    device_class(0)
    n, k = 2 ** 23 + 64, 256
    w = torch.zeros(n * k // 64 * 68, dtype=torch.uint8, device="xpu")  # code 0x00 decodes to 2^-17
    for row in (2 ** 23 - 1, n - 1):
        w[row * k:(row + 1) * k] = 0x3C  # 1.125
    y = quarvel.batch_forward(torch.ones(9, k, device="xpu"), w, 19).cpu()
    assert y.shape == (9, n)
    for col, value in [(2 ** 23 - 1, 288.0), (n - 1, 288.0), (0, 2 ** -9), (2 ** 23 + 5, 2 ** -9)]:
        assert torch.all(y[:, col] == value), col


@both_modes
def test_output_size_zero_is_an_empty_launch(device_class):
    x = torch.from_numpy(activations(20)).to(torch.float16)
    device_class(0)
    y, records = run(x, np.zeros(100, np.uint8), 2)  # fewer bytes than one weight row
    assert y.shape == (20, 0) and y.dtype == torch.float16
    assert len(records) == 1 and list(records[0]["global_range"]) == [8, 0]


DTYPE_ERROR = "^unsupported dtype or batch_size,only fp32 and fp16, batch_size <= 64 are supported$"


@pytest.mark.parametrize("dtype,wdtype,message", [
    (torch.float64, torch.uint8, DTYPE_ERROR),
    (torch.bfloat16, torch.uint8, DTYPE_ERROR),
    (torch.float64, torch.int8, DTYPE_ERROR),  # the activations' dtype is looked at first
    (torch.float32, torch.int8, "expected scalar type Byte but found Char"),
    (torch.float16, torch.float16, "expected scalar type Byte but found Half"),
])
def test_refused_dtypes(dtype, wdtype, message):
    buf, _ = weight(2)
    w = torch.from_numpy(buf).to(wdtype).to("xpu")
    with hostxpu.profile() as records, pytest.raises(RuntimeError, match=message):
        quarvel.batch_forward(torch.ones(16, K, dtype=dtype).to("xpu"), w, 2)
    assert records == []


@both_modes
def test_runs_on_the_activations_device():
    buf, w = weight(15)
    x = torch.from_numpy(activations(24))
    with hostxpu.profile() as records:
        y = quarvel.batch_forward(x.to("xpu:1"), torch.from_numpy(buf).to("xpu:1"), 15)
    assert y.device == torch.device("xpu:1")
    assert [r["device"] for r in records if r["name"] == "batch forward kernel"] == [1]
    assert_bits_equal(y, model(x.numpy(), w, 16), "xpu:1")
