"""The host xpu device: tensors on xpu, the fill kernel, streams, profiler log, device properties."""

import json
import re
import threading
import warnings

import pytest
import torch
import torch.nn.functional as F

import hostxpu
from helpers import SETTING_ERROR, kernel_of, start_python

DEVICES = ["xpu:0", "xpu:1"]
FILL_KERNEL = "xpu::detail::fill_bytes"


@pytest.fixture
def no_fallback_warnings():
    """Fails the test if an operator went through the CPU fallback with a warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@pytest.fixture
def restore_properties():
    saved = [hostxpu.get_device_properties(i) for i in range(hostxpu.device_count())]
    yield
    for i, p in enumerate(saved):
        hostxpu.set_device_properties(i, **p)


def sample(dtype, shape=(5, 7)):
    g = torch.Generator().manual_seed(7)
    if dtype == torch.uint8:
        return torch.randint(0, 256, shape, dtype=dtype, generator=g)
    return torch.randn(shape, generator=g).to(dtype)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.uint8])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "sliced"])
def test_round_trip(device, dtype, layout):
    t = sample(dtype, (6, 9))
    t = {"contiguous": t, "transposed": t.t(), "sliced": t[1:, 2::3]}[layout]
    x = t.to(device)
    assert x.device == torch.device(device) and x.dtype == dtype
    other = DEVICES[1 - DEVICES.index(device)]
    y = x.to(other)
    assert y.device == torch.device(other)
    for back in (x.cpu(), y.cpu()):
        assert back.device.type == "cpu" and torch.equal(back, t)


def test_copy_converts_dtype_and_broadcasts():
    x = torch.empty(3, 4, dtype=torch.float16, device="xpu:1")
    x.copy_(torch.arange(4.0))
    assert torch.equal(x.cpu(), torch.arange(4.0).half().expand(3, 4))
    y = torch.empty(3, 4, dtype=torch.int32, device="xpu:0")
    y.copy_(x)
    assert torch.equal(y.cpu(), torch.arange(4, dtype=torch.int32).expand(3, 4))


@pytest.mark.parametrize("device,shape,dtype", [
    ("xpu", (3, 4), torch.float32),
    ("xpu:1", (0,), torch.float16),
    ("xpu:0", (2, 3, 5), torch.uint8),
])
def test_empty(device, shape, dtype):
    before = hostxpu.live_allocations()
    x = torch.empty(shape, dtype=dtype, device=device)
    assert x.shape == shape and x.dtype == dtype
    assert x.device == torch.device(device if ":" in device else "xpu:0")
    if x.numel():
        assert x.data_ptr() % 64 == 0
        assert hostxpu.live_allocations() == before + 1
    del x
    assert hostxpu.live_allocations() == before


@pytest.mark.parametrize("make", [
    lambda: torch.empty(2, device="xpu:2"),
    lambda: torch.ones(2).to("xpu:7"),
    lambda: torch.empty(2, device="xpu", pin_memory=True),
])
def test_bad_device_arguments(make):
    with pytest.raises(RuntimeError):
        make()


def test_resize_keeps_data_and_device():
    x = torch.arange(6.0).to("xpu:1")
    x.resize_(4, 5)
    assert x.device == torch.device("xpu:1") and x.shape == (4, 5) and x.is_contiguous()
    assert x.storage().device == torch.device("xpu:1")  # grown on its own device
    assert torch.equal(x.cpu().flatten()[:6], torch.arange(6.0))


OPS = {
    "slice_arith": lambda a, b: a[1:, ::2] * 2 + b[:-1, 1::2],
    "reduce": lambda a, b: torch.stack([a.sum(0), b.amax(0), a.mean(0)]),
    "matmul": lambda a, b: a @ b.t(),
    "linear": lambda a, b: F.linear(a, b[:3], b[3, :3]),
    "inplace": lambda a, b: a.mul_(3).add_(b),
    "out": lambda a, b: torch.add(a, b, out=torch.empty(0, device=a.device)),
    "cat": lambda a, b: torch.cat([a, b.half().float()], 1),
}


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name", sorted(OPS))
def test_operators_through_fallback(device, name):
    a, b = sample(torch.float32, (5, 8)), sample(torch.float32, (5, 8)) + 1
    expected = OPS[name](a.clone(), b.clone())
    got = OPS[name](a.to(device), b.to(device))
    assert got.device == torch.device(device)
    assert torch.equal(got.cpu(), expected)


VIEWS = {
    "view": lambda x: x.view(3, 4),
    "reshape": lambda x: x.reshape(2, 6),
    "flatten_of_slice": lambda x: x[4:].flatten(),
    "transpose": lambda x: x.view(3, 4).t(),
    "unfold": lambda x: x.unfold(0, 4, 4),
    "as_strided": lambda x: x.as_strided((2, 2), (5, 1), 1),
    "complex": lambda x: torch.view_as_complex(x.view(6, 2))[1:4],
    "real_of_complex": lambda x: torch.view_as_real(torch.view_as_complex(x.view(6, 2)))[::2, 1],
}


@pytest.mark.parametrize("name", sorted(VIEWS))
def test_views_share_storage(name, no_fallback_warnings):
    x = torch.zeros(12, device="xpu:1")
    v = VIEWS[name](x)
    assert v.device == x.device
    v.fill_(1)
    expected = torch.zeros(12)
    VIEWS[name](expected).fill_(1)
    assert torch.equal(x.cpu(), expected)


FILLS = [
    (torch.float32, -2.5), (torch.float16, 0.1), (torch.uint8, 200), (torch.int8, -3),
    (torch.int16, 12345), (torch.int64, -(2 ** 40) - 1), (torch.float64, 1 / 3),
    (torch.bool, True), (torch.bfloat16, 3.25), (torch.complex128, 1 - 2j),
]


@pytest.mark.parametrize("dtype,value", FILLS)
@pytest.mark.parametrize("where", ["whole", "offset_slice", "strided", "broadcast"])
def test_fill(dtype, value, where):
    # Sizes around the kernel's 2048-byte work-item and 64-byte vector, at unaligned offsets.
    n = 1031
    select = {"whole": lambda t: t, "offset_slice": lambda t: t[3:n - 5],
              "strided": lambda t: t.view(-1, 1)[1::3],
              "broadcast": lambda t: t[5:8:2].unsqueeze(1).expand(2, 9)}[where]
    base = torch.zeros(n, dtype=dtype) + (1 if dtype != torch.bool else False)
    x = base.to("xpu:1")
    with hostxpu.profile() as records:
        select(x).fill_(value)
    select(base).fill_(value)
    assert torch.equal(x.cpu(), base)
    assert [r["name"] for r in records] == ["fill kernel"]
    assert kernel_of(records[0]) == FILL_KERNEL and records[0]["device"] == 1


@pytest.mark.parametrize("nbytes", [1, 7, 63, 64, 65, 2047, 2048, 2049, 40000 + 17])
def test_fill_stays_in_bounds(nbytes):
    x = torch.full((nbytes + 2,), 5, dtype=torch.uint8, device="xpu")
    x[1:-1].zero_()
    expected = torch.zeros(nbytes + 2, dtype=torch.uint8)
    expected[0] = expected[-1] = 5
    assert torch.equal(x.cpu(), expected)


def test_fill_on_two_streams_uses_two_queues():
    x = torch.empty(100, device="xpu:0")
    s = hostxpu.Stream("xpu:0")
    with hostxpu.profile() as records:
        x.fill_(1)
        with hostxpu.stream(s):
            x.zero_()
        x.fill_(2)
    assert [r["stream_id"] for r in records] == [0, s.stream_id, 0]
    assert [r["device"] for r in records] == [0, 0, 0]
    assert hostxpu._C.queue_id(0, 0) != hostxpu._C.queue_id(0, s.stream_id)
    assert hostxpu._C.queue_id(0, s.stream_id) == hostxpu._C.queue_id(0, s.stream_id)
    assert hostxpu._C.queue_id(1, 0) != hostxpu._C.queue_id(0, 0)
    r = records[0]
    assert r["global_range"][0] % r["local_range"][0] == 0 and r["slm_bytes"] == 0
    assert r["file"].endswith("fill.cpp") and r["line"] > 0


def test_profile_records_only_inside_block():
    x = torch.empty(10, device="xpu")
    x.fill_(1)  # before any block: not recorded anywhere
    with hostxpu.profile() as records:
        x.fill_(2)
        assert records == []  # appended when the block ends
    assert len(records) == 1
    x.fill_(3)
    assert len(records) == 1
    with hostxpu.profile() as outer:
        x.fill_(4)
        with hostxpu.profile() as inner:
            x.fill_(5)
    assert len(inner) == 1 and len(outer) == 2


def test_profile_is_bounded():
    x = torch.empty(1, dtype=torch.uint8, device="xpu")
    limit = hostxpu._C.max_records
    with pytest.warns(UserWarning, match="3 records were dropped"):
        with hostxpu.profile() as records:
            for _ in range(limit + 3):
                x.fill_(1)
    assert len(records) == limit


def test_streams():
    base0, base1 = hostxpu.current_stream(0), hostxpu.current_stream("xpu:1")
    assert (base0.stream_id, base1.stream_id) == (0, 0)
    assert base0.device == torch.device("xpu:0") and base1.device == torch.device("xpu:1")
    a, b = hostxpu.Stream(), hostxpu.Stream("xpu:1")
    assert a.stream_id > 0 and b.stream_id > 0 and a != hostxpu.Stream()
    seen = []
    with hostxpu.stream(a):
        assert hostxpu.current_stream() == a and hostxpu.current_stream(1) == base1
        with hostxpu.stream(b):
            assert hostxpu.current_stream(1) == b and hostxpu.current_stream(0) == a
            t = threading.Thread(target=lambda: seen.append(hostxpu.current_stream(1).stream_id))
            t.start()
            t.join()
        assert hostxpu.current_stream(1) == base1
    assert hostxpu.current_stream() == base0
    assert seen == [0]  # current streams are per thread
    hostxpu.synchronize()
    a.synchronize()


@pytest.mark.parametrize("call,error", [
    (lambda: hostxpu.Stream("cpu"), ValueError),
    (lambda: hostxpu.Stream(2), ValueError),
    (lambda: hostxpu.current_stream(-1), ValueError),
    (lambda: hostxpu.stream(0).__enter__(), TypeError),
    (lambda: hostxpu._C.exchange_stream(0, 10 ** 9), RuntimeError),
    (lambda: hostxpu._C.queue_id(5, 0), RuntimeError),
])
def test_stream_errors(call, error):
    with pytest.raises(error):
        call()


DEFAULT = {"name": "Intel(R) Arc(TM) A770 Graphics", "eu_simd_width": 8, "device_id": 0x56A0}


def test_default_devices():
    assert hostxpu.device_count() == 2
    assert [hostxpu.get_device_properties(i) for i in range(2)] == [DEFAULT, DEFAULT]


@pytest.mark.parametrize("index,change", [
    (0, {"name": "Intel(R) Data Center GPU Max 1100", "eu_simd_width": 16, "device_id": 0x0BDA}),
    (1, {"eu_simd_width": 16}),
    (1, {"device_id": 0xFFFFFFFF, "name": ""}),
])
def test_set_device_properties(index, change, restore_properties):
    hostxpu.set_device_properties(index, **change)
    assert hostxpu.get_device_properties(index) == {**DEFAULT, **change}
    assert hostxpu.get_device_properties(1 - index) == DEFAULT


def test_set_device_properties_by_position(restore_properties):
    hostxpu.set_device_properties(1, "B", 16)
    hostxpu.set_device_properties(1, None, None, 7)
    assert hostxpu.get_device_properties(1) == {"name": "B", "eu_simd_width": 16, "device_id": 7}


# The forms of a device that both calls take, and the index each names: an int, a device string,
# a torch.device; "xpu", torch.device("xpu") and None name the current device.
CURRENT = object()
DEVICE_FORMS = [
    (1, 1), (0, 0), ("xpu:1", 1), ("xpu:0", 0), (torch.device("xpu", 1), 1),
    (torch.device("xpu:0"), 0), ("xpu", CURRENT), (torch.device("xpu"), CURRENT), (None, CURRENT),
]


@pytest.mark.parametrize("device,index", DEVICE_FORMS, ids=[repr(d) for d, _ in DEVICE_FORMS])
def test_device_forms(device, index, restore_properties):
    if index is CURRENT:
        index = hostxpu._C.current_device()
    change = {"name": "Intel(R) Arc(TM) Graphics", "device_id": 0x7D55}
    hostxpu.set_device_properties(device, **change)
    assert hostxpu.get_device_properties(device) == {**DEFAULT, **change}
    assert hostxpu.get_device_properties(index) == {**DEFAULT, **change}
    assert hostxpu.get_device_properties(1 - index) == DEFAULT


# Forms that name no xpu device, refused alike by both calls: an index out of range, another
# device type, a value of another type; a string that is no device string at all is refused by
# torch.device's own parse.
REFUSED_FORMS = [
    (2, ValueError), (-1, ValueError), ("xpu:2", ValueError), ("cpu", ValueError),
    (torch.device("cpu"), ValueError), (torch.device("cuda", 0), ValueError), (True, TypeError),
    (1.0, TypeError), (b"xpu:1", TypeError), ("0", RuntimeError), ("xpu:x", RuntimeError),
]


@pytest.mark.parametrize("device,error", REFUSED_FORMS, ids=[repr(d) for d, _ in REFUSED_FORMS])
def test_refused_device_forms(device, error, restore_properties):
    with pytest.raises(error):
        hostxpu.get_device_properties(device)
    with pytest.raises(error):
        hostxpu.set_device_properties(device, eu_simd_width=16)
    assert [hostxpu.get_device_properties(i) for i in range(2)] == [DEFAULT, DEFAULT]


# Refused properties, by position or by key: the device record's rules (the same as
# HOSTXPU_DEVICES's records keep) with their messages, and the call's own shape. A refusal
# changes nothing, also where other properties of the call were valid.
@pytest.mark.parametrize("args,kwargs,error,message", [
    ((None, 0), {}, ValueError, "eu_simd_width must be a positive 32-bit value, got 0"),
    ((None, -8), {}, ValueError, "eu_simd_width must be a positive 32-bit value, got -8"),
    ((None, 2 ** 32), {}, ValueError, "eu_simd_width must be a positive 32-bit value, got 4294967296"),
    ((), {"eu_simd_width": 2 ** 70}, ValueError,
     f"eu_simd_width must be a positive 32-bit value, got {2 ** 70}"),
    ((None, 8.0), {}, TypeError, "eu_simd_width must be an integer, got 8.0"),
    ((None, "8"), {}, TypeError, "eu_simd_width must be an integer, got '8'"),
    ((None, True), {}, TypeError, "eu_simd_width must be an integer, got True"),
    ((None, None, -1), {}, ValueError, "device_id must be in 0..0xFFFFFFFF, got -1"),
    ((), {"device_id": 2 ** 32}, ValueError, "device_id must be in 0..0xFFFFFFFF, got 4294967296"),
    ((None, None, 1.5), {}, TypeError, "device_id must be an integer, got 1.5"),
    # A value shown by more than 80 characters: its first 80 and an ellipsis.
    ((None, None, 10 ** 400), {}, ValueError,
     "device_id must be in 0..0xFFFFFFFF, got 1" + "0" * 79 + "..."),
    ((None, "8" * 5000), {}, TypeError, "eu_simd_width must be an integer, got '" + "8" * 79 + "..."),
    # Cut before an escape of the value's repr, never inside it.
    ((None, "8" * 78 + "\x01"), {}, TypeError,
     "eu_simd_width must be an integer, got '" + "8" * 78 + "..."),
    (("n" * 75 + "\ud800",), {}, ValueError,
     "name must be encodable in UTF-8, got '" + "n" * 75 + "..."),
    ((770,), {}, TypeError, "name must be a string, got 770"),
    ((b"Arc",), {}, TypeError, "name must be a string, got b'Arc'"),
    (("\ud800",), {}, ValueError, "name must be encodable in UTF-8, got '\\ud800'"),
    (("B", 16), {"device_id": -1}, ValueError, "device_id must be in 0..0xFFFFFFFF, got -1"),
    ((), {"colour": "blue"}, TypeError, "unexpected keyword argument 'colour'"),
    (("B",), {"name": "C"}, TypeError, "multiple values for 'name'"),
    (("B", 16, 7, 1), {}, TypeError, "takes at most 3 properties, got 4"),
])
def test_refused_device_properties(args, kwargs, error, message, restore_properties):
    with pytest.raises(error, match=re.escape(message)):
        hostxpu.set_device_properties(0, *args, **kwargs)
    assert hostxpu.get_device_properties(0) == DEFAULT


def run_with_devices(value, code):
    return start_python({"HOSTXPU_DEVICES": value}, code)


def test_devices_from_environment():
    records = [{"name": "A", "eu_simd_width": 16}, {}, {"device_id": 7}]
    code = ("import json; print(json.dumps([hostxpu.device_count(),"
            " [hostxpu.get_device_properties(i) for i in range(3)],"
            " torch.ones(2, device='xpu:2').cpu().tolist()]))")
    out = run_with_devices(json.dumps(records), code)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [3, [{**DEFAULT, **r} for r in records], [1.0, 1.0]]


@pytest.mark.parametrize("value,message", [
    ("[{name: 1}]", "not valid JSON"),
    ("{}", "JSON list"),
    ("[]", "JSON list"),
    ('[{"eu_simd_width": 0}]', r"HOSTXPU_DEVICES\[0\]: eu_simd_width"),
    ('[{}, {"colour": "blue"}]', r"HOSTXPU_DEVICES\[1\]: unknown key \"colour\""),
])
def test_bad_devices_from_environment(value, message):
    out = run_with_devices(value, "")
    assert out.returncode != 0
    assert f"{SETTING_ERROR}: " in out.stderr
    assert re.search(message, out.stderr), out.stderr


def test_memory_checks_toggle():
    first = hostxpu.memory_checks(True)
    try:
        assert hostxpu.memory_checks(False) is True
        assert hostxpu.memory_checks(True) is False
        # With checks on, kernels may write every byte of live xpu memory.
        x = torch.empty(333, dtype=torch.uint8, device="xpu:1")
        x.fill_(9)
        assert torch.equal(x.cpu(), torch.full((333,), 9, dtype=torch.uint8))
        with pytest.raises(TypeError):
            hostxpu.memory_checks(1)
    finally:
        hostxpu.memory_checks(first)
