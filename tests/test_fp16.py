"""fp16 weights (qtype 12): the tiled layout, the models of the two kernels, and the module's
fp16 path checked against them.

The fp16 path makes no profiler record, so a test tells which kernel ran by its result: the
4096-wide kernel reads the weight as feature tiles and sums in its own order, the 11008-wide
kernel reads it plain and folds lanes and work-items in another; each result is compared bit
for bit with the model of the kernel its width selects, on fixtures whose rounding differs from
other orders.
"""

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from helpers import DEVICE, assert_bits_equal, bits_of, both_modes, refused
from reference import fp16, fp16_model
WIDTHS = (4096, 11008)
DTYPES = (torch.float16, torch.float32, torch.float64)


def weight_tensor(w, dtype=torch.float16, tiles=False, device=DEVICE):
    """The weight tensor the module takes for the plain float16 weight w [N, K]: feature tiles
    at width 4096 ([N / 16, 4096, 16], or the same bytes as [N, 4096]), w itself at 11008."""
    n, k = w.shape
    arr = w
    if k == 4096:
        arr = fp16.to_tiles(w)
        if not tiles:
            arr = arr.reshape(n, k)
    return torch.from_numpy(arr).to(dtype).to(device)


def run(x, w):
    with hostxpu.profile() as records:
        out = quarvel.batch_forward(x, w, 12)
    assert records == []
    return out


# ---------------------------------------------------------------------------------------------
# Layout.

@pytest.mark.parametrize("n, k, byte", [
    (0, 0, 0), (15, 0, 30), (0, 1, 32), (0, 4095, 131040), (15, 4095, 131070), (16, 0, 131072),
    (37, 100, 265354), (16, 279, 140000),
])
def test_tile_layout_places_each_weight(n, k, byte):
    assert 2 * fp16.element_index(n, k) == byte
    assert fp16.position(byte // 2) == (n, k)
    w = np.zeros((48, 4096), np.uint16)
    w[n, k] = 0xABCD
    buf = fp16.to_tiles(w).view(np.uint8).reshape(-1)
    assert buf.size == w.nbytes
    assert np.flatnonzero(buf).tolist() == [byte, byte + 1]
    assert buf[byte:byte + 2].tolist() == [0xCD, 0xAB]


def test_tile_layout_round_trip_keeps_every_bit():
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2 ** 16, (32, 4096), dtype=np.uint16)   # NaN payloads included
    w = bits.view(np.float16)
    tiles = fp16.to_tiles(w)
    assert tiles.shape == (2, 4096, 16)
    np.testing.assert_array_equal(fp16.from_tiles(tiles, 32, 4096).view(np.uint16), bits)


# ---------------------------------------------------------------------------------------------
# Order of operations: input rows of ones against weight rows that are zero but for these
# entries (all products exact). The models give the value, and so does the module.

ORDER_CASES = [
    # 4096: the 64 products of a slice in ascending order, then even and odd slices apart.
    (4096, {}, 4096.0),                                    # all weights 1
    (4096, {0: 2048, 1: 1, 2: 1}, 2048.0),                 # one slice: 2048 + 1 rounds away twice
    (4096, {0: 2048, 128: 1, 256: 1}, 2048.0),             # slices 2 and 4 meet 2048 one by one
    (4096, {0: 2048, 64: 1, 192: 1}, 2050.0),              # slices 1 and 3 add up first
    (4096, {0: 2048, 2048: 1, 2176: 1}, 2050.0),           # slices 32 and 34: the second half
    # 11008: lanes of 16 columns, folded by halving, then thirds across work-items.
    (11008, {}, 11008.0),
    (11008, {0: 2048, 16: 1, 32: 1}, 2048.0),              # one lane adds them one by one
    (11008, {0: 2048, 1: 1, 3: 1}, 2050.0),                # the fold adds lanes 1 and 3 first
    (11008, {0: 2048, 128: 1, 640: 1}, 2050.0),            # work-items 1 and 5 add up first
    (11008, {0: 2048, 128: 1, 256: 1}, 2048.0),            # work-items 1 and 2 meet 2048 apart
    (11008, {0: 2048, 9984: 1, 10496: 1}, 2050.0),         # chunks 78 and 82: step 7 of 1 and 5
]


def order_weight(width, entries):
    w = np.ones((1, width), np.float16) if not entries else np.zeros((1, width), np.float16)
    for k, v in entries.items():
        w[0, k] = v
    return w


@pytest.mark.parametrize("width, entries, value", ORDER_CASES)
def test_model_order_of_operations(width, entries, value):
    w = order_weight(width, entries)
    assert fp16_model.forward(np.ones((1, width), np.float16), w)[0, 0] == value


@pytest.mark.parametrize("dtype", [torch.float16, torch.float32])
@pytest.mark.parametrize("width, entries, value", ORDER_CASES)
@both_modes
def test_kernel_order_of_operations(width, entries, value, dtype):
    # 32 features: the entries go to feature 21 (tile 1, lane 5; work-group 5, feature 1),
    # every other feature has weights of zero.
    w = np.zeros((32, width), np.float16)
    w[21] = order_weight(width, entries)[0]
    out = run(torch.ones(3, width, dtype=dtype, device=DEVICE), weight_tensor(w, dtype))
    expected = np.zeros((3, 32))
    expected[:, 21] = value
    assert out.dtype == dtype
    np.testing.assert_array_equal(out.cpu().numpy(), expected)


# ---------------------------------------------------------------------------------------------
# Every cell: dtype x width x device class x batch size, against the model bit for bit.

@pytest.fixture(scope="module", params=WIDTHS)
def case(request):
    width = request.param
    rng = np.random.default_rng(width)
    x = rng.standard_normal((48, width)).astype(np.float32)
    w = (rng.standard_normal((64, width)) * 0.05).astype(np.float32)
    return x, w, fp16_model.forward(x, w)


@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("dtype", DTYPES)
@both_modes
def test_every_batch_size(case, device_class, dtype, cls):
    x, w, model = case
    device_class(cls)
    weight = weight_tensor(w.astype(np.float16), dtype) if dtype == torch.float16 else \
        weight_tensor(w, dtype)
    for batch in range(0, 49):
        # A tensor of exactly `batch` rows, so a read past the last row is out of bounds.
        xd = torch.from_numpy(x[:batch].copy()).to(dtype).to(DEVICE)
        out = run(xd, weight)
        assert out.dtype == dtype and out.device == torch.device(DEVICE)
        assert_bits_equal(out, model[:batch], f"batch {batch}")


# ---------------------------------------------------------------------------------------------
# float32 and float64 calls compute on the halves that the conversion of their tensors to
# float16 makes: nearest even, subnormals kept, overflow to infinity, a float64 rounded to float32
# first (so it rounds twice), a NaN made the quiet NaN of its sign without payload. These values
# tell that conversion from others: ties and their neighbours, the subnormal and overflow
# boundaries, NaNs with payloads, and float64 values that round otherwise in one step.

def f32_bits(*bits):
    return np.array(bits, np.uint32).view(np.float32)


def f64_bits(*bits):
    return np.array(bits, np.uint64).view(np.float64)


def around(*values):
    """Each float32 value and its two float32 neighbours."""
    v = np.array(values, np.float32)
    return np.concatenate([v, np.nextafter(v, np.float32(np.inf)),
                           np.nextafter(v, np.float32(-np.inf))])


FLOAT_EDGES = np.concatenate([
    # Ties between halves: down to the even 1, up to the even 1 + 2^-9; the same below 0.
    around(1 + 2 ** -11, 1 + 3 * 2 ** -11, -(1 + 2 ** -11), 1000.25, 2 ** -14 + 2 ** -25),
    # Subnormal ties: 0 or 2^-24, 2^-24 or 2^-23; the largest subnormal or the smallest normal.
    around(2 ** -25, 3 * 2 ** -25, -(2 ** -25), 2 ** -14 - 2 ** -25, 2 ** -24),
    # Past 65504: the tie 65520 goes to infinity.
    around(65504, 65520, -65520),
    np.array([3.0e38, -3.0e38, np.inf, -np.inf, 1e-45, -0.0], np.float32),
    # NaNs whose payload F16C would keep (0x7F00, 0xFFFF, 0x7E01), and signalling ones.
    f32_bits(0x7FE00000, 0xFFFFFFFF, 0x7FC02000, 0x7F800001, 0xFF800100),
])
with np.errstate(invalid="ignore"):   # the signalling NaNs
    FLOAT_EDGES_AS_FLOAT64 = FLOAT_EDGES.astype(np.float64)
FLOAT64_EDGES = np.concatenate([
    FLOAT_EDGES_AS_FLOAT64,
    # Just past or short of a tie: one step rounds away from it, via float32 it is the tie.
    np.array([1 + 2 ** -11 + 2 ** -40, 1 + 3 * 2 ** -11 - 2 ** -40, -(1 + 2 ** -11 + 2 ** -40),
              2 ** -25 + 2 ** -55, 3 * 2 ** -25 - 2 ** -55, 2 ** -14 - 2 ** -25 - 2 ** -50,
              65520 - 2 ** -20, -(65520 - 2 ** -20), 1e300, -1e300, 1e-300, 2 ** -24]),
    # NaNs: float32 keeps the payload's top bits (0x7FE00000, ...), float16 none of them.
    f64_bits(0x7FF4000000000000, 0xFFF8000000000001, 0x7FF0000000000001, 0xFFFC000020000000),
])
EDGES = {torch.float32: FLOAT_EDGES, torch.float64: FLOAT64_EDGES}


def as_tensor_halves(a):
    """a as halves, converted the way a tensor of its dtype converts to float16."""
    return torch.from_numpy(np.ascontiguousarray(a)).to(torch.float16).numpy()


def test_edge_values_tell_the_conversion_apart():
    # Converted in one step, or with F16C's NaNs (what numpy does), these values give other
    # halves: a wrong conversion in the module would show in the test below.
    with np.errstate(over="ignore", invalid="ignore"):
        for values in EDGES.values():
            assert np.any(bits_of(as_tensor_halves(values)) != bits_of(values.astype(np.float16)))
        finite = np.isfinite(FLOAT64_EDGES)
        direct = FLOAT64_EDGES[finite].astype(np.float16)
        assert np.sum(bits_of(as_tensor_halves(FLOAT64_EDGES[finite])) != bits_of(direct)) >= 8
    assert set(bits_of(as_tensor_halves(FLOAT_EDGES[np.isnan(FLOAT_EDGES)]))) == {0x7E00, 0xFE00}


def edge_fixtures(width, values):
    """(activations, weight) pairs that carry `values` through to the output unchanged: in the
    weight (one entry a feature; activations of ones, three rows and nine, which the host
    implementations take in one pass over the weight or in several), and in the activations (a
    one-hot weight row per column that holds a value; each NaN or infinity alone in a row of its
    own, since with the zero weights of other features it makes the whole row NaN)."""
    n = 32 * -(-len(values) // 32)
    cols = (523 * np.arange(len(values)) + 7) % width
    special = ~np.isfinite(values)
    w = np.zeros((n, width), values.dtype)
    w[np.arange(len(values)), cols] = values
    yield np.ones((3, width), values.dtype), w
    yield np.ones((9, width), values.dtype), w
    x = np.zeros((1 + int(special.sum()), width), values.dtype)
    x[0, cols[~special]] = values[~special]
    x[1 + np.arange(int(special.sum())), cols[special]] = values[special]
    w = np.zeros((n, width), values.dtype)
    w[np.arange(len(values)), cols] = 1
    yield x, w


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("width", WIDTHS)
@both_modes
def test_wide_values_round_as_their_tensors_convert(width, dtype):
    for i, (x, w) in enumerate(edge_fixtures(width, EDGES[dtype])):
        out = run(torch.from_numpy(x).to(DEVICE), weight_tensor(w, dtype))
        assert out.dtype == dtype
        with np.errstate(over="ignore", invalid="ignore"):
            model = fp16_model.forward(as_tensor_halves(x), as_tensor_halves(w))
        assert_bits_equal(out, model, f"fixture {i}")


@pytest.mark.parametrize("cls", [6, 7])
def test_no_fp16_path_on_uhd_and_other_gpus(device_class, cls):
    device_class(cls)
    w = weight_tensor(np.zeros((32, 4096), np.float16))
    with pytest.raises(RuntimeError) as e:
        quarvel.batch_forward(torch.ones(2, 4096, dtype=torch.float16, device=DEVICE), w, 12)
    assert str(e.value) == "Unsupported condition for batch forward, qtype: 12, batch size: 2"


@both_modes
def test_tile_and_row_shapes_of_one_buffer_agree():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((5, 4096)).astype(np.float16)
    w = (rng.standard_normal((64, 4096)) * 0.05).astype(np.float16)
    xd = torch.from_numpy(x).to(DEVICE)
    want = fp16_model.dim4096(x, w)
    for tiles in (True, False):
        assert_bits_equal(run(xd, weight_tensor(w, tiles=tiles)), want, f"tiles {tiles}")
    # The plain weight is read as tiles too: the product with the permuted weight.
    plain = run(xd, torch.from_numpy(w).to(DEVICE))
    assert_bits_equal(plain, fp16_model.dim4096(x, fp16.from_tiles(w, 64, 4096)), "plain")


@pytest.mark.parametrize("width", WIDTHS)
@both_modes
def test_second_device(width):
    rng = np.random.default_rng(6)
    x = rng.standard_normal((7, width)).astype(np.float16)
    w = (rng.standard_normal((32, width)) * 0.05).astype(np.float16)
    out = run(torch.from_numpy(x).to("xpu:1"), weight_tensor(w, device="xpu:1"))
    assert out.device == torch.device("xpu:1")
    assert_bits_equal(out, fp16_model.forward(x, w), "xpu:1")


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("layout", ["transposed", "offset"])
@both_modes
def test_activations_made_dense(width, layout):
    rng = np.random.default_rng(4)
    x = rng.standard_normal((6, width)).astype(np.float16)
    w = (rng.standard_normal((32, width)) * 0.05).astype(np.float16)
    if layout == "transposed":
        xd = torch.from_numpy(np.ascontiguousarray(x.T)).to(DEVICE).t()
    else:   # dense, but starting one half into its storage
        flat = np.concatenate([np.zeros(1, np.float16), x.reshape(-1)])
        xd = torch.from_numpy(flat).to(DEVICE)[1:].view(6, width)
    assert_bits_equal(run(xd, weight_tensor(w)), fp16_model.forward(x, w), layout)


@pytest.mark.parametrize("width", WIDTHS)
@both_modes
def test_against_float64(width):
    # Products lean positive, so the sums grow and the bound is a small part of the result.
    rng = np.random.default_rng(width + 1)
    x = np.abs(rng.standard_normal((5, width))).astype(np.float16)
    w = (rng.standard_normal((64, width)) * 0.05 + 0.03).astype(np.float16)
    out = run(torch.from_numpy(x).to(DEVICE), weight_tensor(w)).cpu().numpy()
    trace = []
    exact = fp16_model.forward(x, w, np.float64, trace)
    bound = 2.0 ** -11 * sum(trace)
    err = np.abs(out.astype(np.float64) - x.astype(np.float64) @ w.astype(np.float64).T)
    np.testing.assert_allclose(exact, x.astype(np.float64) @ w.astype(np.float64).T, rtol=1e-12)
    assert np.all(err <= 1.05 * bound), float((err / bound).max())
    assert np.all(bound < 0.1 * np.abs(exact))


@pytest.mark.parametrize("width, n", [(4096, 524320), (11008, 195104)])
@both_modes
def test_weight_beyond_4_gib(width, n):
    # The last features' weights lie past 2^32 bytes, one feature's between 2^31 and 2^32.
    w = torch.zeros(n, width, dtype=torch.float16, device=DEVICE)
    marks = [(n - 1, 5, 3.0), (n // 2 + 21, 7, 2.0)]
    for f, k, v in marks:
        w.view(-1)[fp16.element_index(f, k) if width == 4096 else f * width + k] = v
    out = run(torch.ones(1, width, dtype=torch.float16, device=DEVICE), w)
    assert out.shape == (1, n)
    assert [out[0, f].item() for f, _, _ in marks] == [v for _, _, v in marks]
    assert out.float().abs().sum().item() == 5.0


# ---------------------------------------------------------------------------------------------
# Refused calls: an error before anything is allocated or submitted.

def zeros(*shape, dtype=torch.float16, device=DEVICE):
    return torch.zeros(*shape, dtype=dtype, device=device)


REFUSED = [
    ("bfloat16", lambda: zeros(2, 4096, dtype=torch.bfloat16),
     lambda: zeros(32, 4096, dtype=torch.bfloat16),
     "\"fp16 batch forward\" not implemented for 'BFloat16'"),
    ("int32", lambda: zeros(2, 11008, dtype=torch.int32), lambda: zeros(32, 11008, dtype=torch.int32),
     "\"fp16 batch forward\" not implemented for 'Int'"),
    ("weight float32", lambda: zeros(2, 4096), lambda: zeros(32, 4096, dtype=torch.float32),
     "expected scalar type Half but found Float"),
    ("weight float16", lambda: zeros(2, 4096, dtype=torch.float64), lambda: zeros(2, 4096, 16),
     "expected scalar type Double but found Half"),
    ("width 256", lambda: zeros(2, 256), lambda: zeros(32, 256),
     "fp16 batch forward: kernels exist for in_features 4096 and 11008 only, got 256"),
    ("width 8192", lambda: zeros(48, 8192, dtype=torch.float32),
     lambda: zeros(32, 8192, dtype=torch.float32),
     "fp16 batch forward: kernels exist for in_features 4096 and 11008 only, got 8192"),
    ("weight 1-D", lambda: zeros(2, 4096), lambda: zeros(32 * 4096),
     "fp16 weight must be [output_size, in_features] or [output_size / 16, in_features, 16] "
     "with in_features 4096, got [131072]"),
    ("weight width", lambda: zeros(2, 11008), lambda: zeros(32, 4096),
     "with in_features 11008, got [32, 4096]"),
    ("weight tiles of 8", lambda: zeros(2, 4096), lambda: zeros(4, 4096, 8),
     "with in_features 4096, got [4, 4096, 8]"),
    ("weight 4-D", lambda: zeros(2, 4096), lambda: zeros(2, 4096, 16, 1),
     "with in_features 4096, got [2, 4096, 16, 1]"),
    # Feature tiles are read at width 4096 only; at 11008 their bytes would be taken as rows.
    ("weight tiles at 11008", lambda: zeros(2, 11008), lambda: zeros(2, 11008, 16),
     "fp16 batch forward: a weight of feature tiles [output_size / 16, in_features, 16] is read "
     "only at in_features 4096; at in_features 11008 the weight is [output_size, in_features] "
     "rows, got [2, 11008, 16]"),
    ("weight tiles at 11008, float32", lambda: zeros(2, 11008, dtype=torch.float32),
     lambda: zeros(2, 11008, 16, dtype=torch.float32), "got [2, 11008, 16]"),
    ("weight transposed", lambda: zeros(2, 4096), lambda: zeros(4096, 32).t(),
     "weight must be contiguous"),
    ("weight strided", lambda: zeros(2, 11008), lambda: zeros(32, 22016)[:, ::2],
     "weight must be contiguous"),
    ("weight on cpu", lambda: zeros(2, 4096), lambda: zeros(32, 4096, device="cpu"),
     "weight is on cpu, the input on xpu:0"),
    ("weight on xpu:1", lambda: zeros(2, 11008), lambda: zeros(32, 11008, device="xpu:1"),
     "weight is on xpu:1, the input on xpu:0"),
    ("weight unaligned", lambda: zeros(2, 4096), lambda: zeros(32 * 4096 + 1)[1:].view(32, 4096),
     "weight data must start at a 4-byte aligned address"),
]


@pytest.mark.parametrize("make_x, make_w, message", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_refused(make_x, make_w, message):
    assert message in refused(make_x(), make_w(), 12)
