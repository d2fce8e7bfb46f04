"""The host device's settings (HOSTXPU_DEVICES, HOSTXPU_KERNELS, HOSTXPU_ISA) in every import
order: each takes effect, and a bad one fails the import with an ImportError naming it, whether
hostxpu is imported before quarvel, after it or not at all; hostxpu imported after the device is
in use reports the devices the variable set. HOSTXPU_DEVICES is read as Python's json module
reads it, and its records are checked as hostxpu.set_device_properties checks its arguments,
with the same messages."""

import concurrent.futures
import json
import os

import pytest

import hostxpu
from helpers import CLASS_DEVICES, start_python

VARIABLES = ("HOSTXPU_DEVICES", "HOSTXPU_KERNELS", "HOSTXPU_ISA")
DEFAULT = dict(name="Intel(R) Arc(TM) A770 Graphics", eu_simd_width=8, device_id=0x56A0)
UHD = CLASS_DEVICES[6]  # a UHD GPU: no common path for q8_0
CPU_ENGINES = hostxpu.host_isas()


def settings(variable=None, value=None):
    """The environment of a child: `variable` set to `value`, the other settings unset."""
    env = dict.fromkeys(VARIABLES)
    if variable is not None:
        env[variable] = value
    return env


def start_all(runs):
    """The completed process of start_python(*run) for each run, the processes side by side."""
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 4) as pool:
        return list(pool.map(lambda run: start_python(*run), runs))


# ---------------------------------------------------------------------------------------------
# Every setting in every import order.

ORDERS = [("quarvel",), ("hostxpu", "quarvel"), ("quarvel", "hostxpu")]

# Imports the modules of ORDER, keeping the error of each import that fails; then, if all came
# in, what quarvel sees of the device (how many xpu devices exist, what a q8_0 call of 1 x 256
# against 32 output features gives on xpu:0) and, where hostxpu was imported, what it reports.
PROBE = """
import importlib, json, sys
import torch
errors = []
for module in ORDER:
    try:
        importlib.import_module(module)
    except Exception as e:
        errors.append(f"{type(e).__name__}: {e}")
if errors:
    print(json.dumps({"errors": errors}))
    sys.exit()
import quarvel

def usable(index):
    try:
        torch.empty(1, device=f"xpu:{index}")
        return True
    except RuntimeError:
        return False

seen = {"count": sum(map(usable, range(17)))}
x = torch.zeros(1, 256, device="xpu")
w = torch.zeros(256 * 32 // 64 * 68, dtype=torch.uint8, device="xpu")
try:
    quarvel.batch_forward(x, w, 8)
    seen["q8_0"] = "ok"
except RuntimeError as e:
    seen["q8_0"] = str(e)
if "hostxpu" in sys.modules:
    hostxpu = sys.modules["hostxpu"]
    seen.update(kernels=hostxpu.host_kernels(), isa=hostxpu.host_isa(),
                device0=hostxpu.get_device_properties(0))
print(json.dumps(seen))
"""

# What the device is with no setting, as quarvel sees it and as hostxpu reports it.
UNSET = dict(count=2, q8_0="ok", kernels="fast", isa=CPU_ENGINES[-1], device0=DEFAULT)

# (variable, value, what differs from UNSET, or the message of the failed imports).
SETTINGS = [
    (None, None, {}),
    ("HOSTXPU_DEVICES", json.dumps([UHD, {}, {}]),
     dict(count=3, device0=UHD,
          q8_0="Unsupported condition for batch forward, qtype: 8, batch size: 1")),
    ("HOSTXPU_KERNELS", "esimd", dict(kernels="esimd")),
    ("HOSTXPU_ISA", "avx2", dict(isa="avx2")),
    ("HOSTXPU_DEVICES", '[{"eu_simd_width": 0}]',
     "HOSTXPU_DEVICES[0]: eu_simd_width must be a positive 32-bit value, got 0"),
    ("HOSTXPU_DEVICES", "[{name: 1}]",
     "HOSTXPU_DEVICES is not valid JSON: Expecting property name enclosed in double quotes: "
     "line 1 column 3 (char 2)"),
    ("HOSTXPU_KERNELS", "turbo", 'HOSTXPU_KERNELS must be "fast" or "esimd", got "turbo"'),
    ("HOSTXPU_ISA", "sse",
     f'HOSTXPU_ISA must be "avx2" or "avx512", got "sse"; this CPU runs '
     f'{" and ".join(CPU_ENGINES)}'),
]

ORDER_CASES = [(order, setting) for order in ORDERS for setting in range(len(SETTINGS))]


@pytest.fixture(scope="module")
def order_runs():
    """The probe's output for each case of ORDER_CASES, from children run side by side."""
    runs = []
    for order, setting in ORDER_CASES:
        variable, value, _ = SETTINGS[setting]
        runs.append((settings(variable, value), f"ORDER = {order!r}\n{PROBE}", ()))
    return dict(zip(ORDER_CASES, start_all(runs)))


@pytest.mark.parametrize(
    "order, setting", ORDER_CASES,
    ids=[f"{'-'.join(o)}-{SETTINGS[s][0] or 'unset'}={SETTINGS[s][1]}" for o, s in ORDER_CASES])
def test_setting_in_every_import_order(order_runs, order, setting):
    _, _, expected = SETTINGS[setting]
    out = order_runs[(order, setting)]
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    if isinstance(expected, str):
        # Each import fails, the first and every later one, with the same error.
        assert seen == {"errors": [f"ImportError: {expected}"] * len(order)}
        return
    want = {**UNSET, **expected}
    if "hostxpu" not in order:
        want = {key: want[key] for key in ("count", "q8_0")}
    assert seen == want


def test_hostxpu_after_xpu_use():
    records = [UHD, {"name": "B", "eu_simd_width": 16}, {"device_id": 7}]
    code = ("x = torch.ones(2).to('xpu:2')\n"
            "import hostxpu\n"
            "print(json.dumps([hostxpu.device_count(),"
            " [hostxpu.get_device_properties(i) for i in range(3)], x.cpu().tolist()]))")
    out = start_python(settings("HOSTXPU_DEVICES", json.dumps(records)), code,
                       imports=("json", "torch", "quarvel"))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [3, [{**DEFAULT, **r} for r in records], [1.0, 1.0]]


# ---------------------------------------------------------------------------------------------
# HOSTXPU_DEVICES as Python reads it.

def python_reading(text):
    """The devices HOSTXPU_DEVICES = `text` sets when read by Python's json module and checked
    as hostxpu.set_device_properties checks its arguments (null keeps a default): the
    properties of each device, or the message of the refusal."""
    try:
        records = json.loads(text)
    except ValueError as e:
        return f"HOSTXPU_DEVICES is not valid JSON: {e}"
    if not isinstance(records, list) or not 1 <= len(records) <= 16:
        return "HOSTXPU_DEVICES must be a JSON list of 1 to 16 device records"
    for i, r in enumerate(records):
        if not isinstance(r, dict):
            return f"HOSTXPU_DEVICES[{i}] must be a JSON object, got {r!r}"
        unknown = sorted(set(r) - set(DEFAULT))
        if unknown:
            return f"HOSTXPU_DEVICES[{i}]: unknown keys {unknown}"
    devices = []
    for i, r in enumerate(records):
        props = {key: DEFAULT[key] if r.get(key) is None else r[key] for key in DEFAULT}
        where = f"HOSTXPU_DEVICES[{i}]: "
        if not isinstance(props["name"], str):
            return f"{where}name must be a str, got {props['name']!r}"
        for key, low, words in (("eu_simd_width", 1, "a positive 32-bit value"),
                                ("device_id", 0, "in 0..0xFFFFFFFF")):
            v = props[key]
            if not isinstance(v, int) or isinstance(v, bool):
                return f"{where}{key} must be an int, got {v!r}"
            if not low <= v <= 0xFFFFFFFF:
                return f"{where}{key} must be {words}, got {v}"
        devices.append(props)
    return devices


# Values that reach each message and each way of reading: every JSON error Python words, its
# place counted in characters across lines (a byte outside UTF-8 is one character), the list's
# shape, values shown as Python shows them (strings in either quote with escapes, floats in
# shortest form, nested lists and objects), sorted unknown keys, the order of the checks, null
# and repeated keys, the range ends, integers past 64 bits, escapes and surrogate pairs.
DEVICE_TEXTS = [
    "", "[", "[1,]", "[1 2]", "[01]", "[1.]", "[-]", "[tru]", "[{}]x", " [ {} ] [",
    '[{"a" 1}]', '[{"a":1 "b"}]', '[{"a":1,}]', "[{name: 1}]", '"abc', '["\\q"]', '["\\u12x4"]',
    '["\\ud800\\udc0"]', '["a\tb"]', "\ufeff[]", '[\n {"name": "é"},\n  x]', "[\udcff]",
    "{}", "[]", "[" + "{}," * 16 + "{}]",
    '[{}, [1, [2.5, {"k": null}], true, "it\'s"]]',
    '[{"zeta": 1, "name": "n", "Beta": 2, "é": 3}]',
    '[{"name": 5, "eu_simd_width": 0}]', '[{"eu_simd_width": 0, "device_id": -1}]',
    '[{"eu_simd_width": -0}]', '[{"eu_simd_width": 4294967296}]',
    '[{"device_id": -99999999999999999999999}]', '[{"eu_simd_width": true}]',
    '[{"eu_simd_width": 8.0}]', '[{"eu_simd_width": 1e16}]', '[{"eu_simd_width": 0.00001}]',
    '[{"eu_simd_width": 1e400}]', '[{"device_id": -Infinity}]', '[{"device_id": NaN}]',
    '[{"device_id": "7"}]',
    '[{"name": ["a\'b", "\\"", "\'\\"", "\\\\\\n\\u0001\\u007f\\u00a0\\u00e9\\u2028\\ud800"]}]',
    '[{"name": "A", "eu_simd_width": 16}, {}, {"device_id": 4294967295}]',
    '[{"name": null, "eu_simd_width": null, "device_id": 0}, {"name": "x", "name": "y"}]',
    '[{"name": "\\ud83d\\ude00 \\u00e9\\/\\t", "eu_simd_width": 4294967295}]',
]


@pytest.fixture(scope="module")
def device_runs():
    """The devices hostxpu reports for each of DEVICE_TEXTS, or the child's error."""
    code = ("import json; print(json.dumps([hostxpu.get_device_properties(i)"
            " for i in range(hostxpu.device_count())]))")
    outs = start_all([(settings("HOSTXPU_DEVICES", text), code) for text in DEVICE_TEXTS])
    return dict(zip(DEVICE_TEXTS, outs))


@pytest.mark.parametrize("text", DEVICE_TEXTS, ids=[ascii(t)[:60] for t in DEVICE_TEXTS])
def test_devices_read_as_python_reads_them(device_runs, text):
    out = device_runs[text]
    want = python_reading(text)
    if isinstance(want, str):
        assert out.returncode != 0 and not out.stdout
        assert out.stderr.splitlines()[-1] == f"ImportError: {want}", out.stderr
    else:
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == want
