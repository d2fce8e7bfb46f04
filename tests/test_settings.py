"""The host device's settings (HOSTXPU_DEVICES, HOSTXPU_KERNELS, HOSTXPU_ISA) in every import
order: each takes effect, a variable set to the empty string is as if it were unset, and a bad
one fails the import (with the exception SETTING_ERROR names) naming it, whether hostxpu is
imported before quarvel, after it or not at all; hostxpu imported after the device is in use
reports the devices the variable set. HOSTXPU_DEVICES's values as an import meets them: what
reaches Python of each kind of refusal (the reading itself is tested value by value in C++)."""

import concurrent.futures
import json
import os

import pytest

import hostxpu
from helpers import CLASS_DEVICES, ENGINES, SETTING_ERROR, isa_choices, start_python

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
    ("HOSTXPU_ISA", ENGINES[0], dict(isa=ENGINES[0])),
    # Set but empty: as if unset.
    ("HOSTXPU_DEVICES", "", {}),
    ("HOSTXPU_KERNELS", "", {}),
    ("HOSTXPU_ISA", "", {}),
    ("HOSTXPU_DEVICES", '[{"eu_simd_width": 0}]',
     "HOSTXPU_DEVICES[0]: eu_simd_width must be a positive 32-bit value, got 0"),
    ("HOSTXPU_DEVICES", "[{name: 1}]",
     "HOSTXPU_DEVICES is not valid JSON: parse error at line 1, column 4: syntax error while "
     "parsing object key - invalid literal; last read: '[{na'; expected string literal"),
    ("HOSTXPU_KERNELS", "turbo", 'HOSTXPU_KERNELS must be "fast" or "esimd", got "turbo"'),
    ("HOSTXPU_ISA", "sse",
     f'HOSTXPU_ISA must be {isa_choices()}, got "sse"; this CPU runs '
     f'{" and ".join(CPU_ENGINES)}'),
    # A value is quoted as a JSON string, a byte outside UTF-8 replaced, and cut after 80
    # characters, between two characters or escapes: a line of UTF-8 whatever the value.
    ("HOSTXPU_KERNELS", "k" * 5000,
     'HOSTXPU_KERNELS must be "fast" or "esimd", got "' + "k" * 79 + "..."),
    ("HOSTXPU_ISA", "i" * 5000,
     f'HOSTXPU_ISA must be {isa_choices()}, got "' + "i" * 79 + "...; this CPU runs "
     f'{" and ".join(CPU_ENGINES)}'),
    ("HOSTXPU_KERNELS", 'fast"\t\udcff' + "k" * 69 + "\\",
     'HOSTXPU_KERNELS must be "fast" or "esimd", got "fast\\"\\t\ufffd' + "k" * 69 + "..."),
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
    ids=[f"{'-'.join(o)}-{SETTINGS[s][0] or 'unset'}={ascii(str(SETTINGS[s][1]))[1:-1]:.60}"
         for o, s in ORDER_CASES])
def test_setting_in_every_import_order(order_runs, order, setting):
    _, _, expected = SETTINGS[setting]
    out = order_runs[(order, setting)]
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    if isinstance(expected, str):
        # Each import fails, the first and every later one, with the same error.
        assert seen == {"errors": [f"{SETTING_ERROR}: {expected}"] * len(order)}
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
# HOSTXPU_DEVICES as an import meets it.

NOT_JSON = "HOSTXPU_DEVICES is not valid JSON: "

# (value, the devices hostxpu then reports, or the message of the failed import): each kind of
# refusal, the first fault of several, a syntax error that quotes a byte outside UTF-8 (the
# message is still a str, the byte replaced), characters beyond ASCII in a name, the bound on
# what a message quotes, and the bound on the value's size (within what a child's environment
# can hold).
DEVICE_VALUES = [
    ('[{"name": "\\u00e9 \\ud83d\\ude00 Ü", "device_id": 4294967295}, {}]',
     [{**DEFAULT, "name": "\u00e9 \U0001F600 \u00dc", "device_id": 0xFFFFFFFF}, DEFAULT]),
    ('[{"eu_simd_width": null, "name": "B"}]', [{**DEFAULT, "name": "B"}]),
    ("[{}, null]", "HOSTXPU_DEVICES[1] must be a JSON object, got null"),
    ("[" + "{}," * 16 + "{}]",
     "HOSTXPU_DEVICES must be a JSON list of 1 to 16 device records, got a list of more than 16"),
    ('[{"eu_simd_width": 16, "colour": 1}]',
     'HOSTXPU_DEVICES[0]: unknown key "colour"; a record\'s keys are name, eu_simd_width and '
     "device_id"),
    ('[{"name": "A", "name": "B"}]', 'HOSTXPU_DEVICES[0]: key "name" is given twice'),
    ('[{}, {"name": 7, "eu_simd_width": 0}]', "HOSTXPU_DEVICES[1]: name must be a string, got 7"),
    ('[{"device_id": -1}]', "HOSTXPU_DEVICES[0]: device_id must be in 0..0xFFFFFFFF, got -1"),
    # Numbers beyond a double: the fault of the key, as of any number beyond 64 bits.
    ('[{"device_id": 1e400}]', "HOSTXPU_DEVICES[0]: device_id must be an integer, got 1e400"),
    ('[{"device_id": ' + "4" * 400 + "}]",
     "HOSTXPU_DEVICES[0]: device_id must be in 0..0xFFFFFFFF, got " + "4" * 80 + "..."),
    # An unterminated string of 60 KB: the message quotes 80 characters of it.
    ('[{"name": "' + "n" * 60_000, NOT_JSON + "parse error at line 1, column 60012: syntax error "
     "while parsing value - invalid string: missing closing quote; last read: '\"" + "n" * 79 +
     "...'"),
    ("[\udcff]", NOT_JSON + "parse error at line 1, column 2: syntax error while parsing value - "
     "invalid literal; last read: '[\ufffd'"),
    # The library's form of a control character in the text it quotes is not cut.
    ('[{"name": "' + "n" * 75 + '\x01"}]', NOT_JSON + "parse error at line 1, column 87: syntax "
     "error while parsing value - invalid string: control character U+0001 (SOH) must be escaped "
     "to \\u0001; last read: '\"" + "n" * 75 + "...'"),
    ("[" + "0," * 40_000 + "0]", "HOSTXPU_DEVICES is 80003 bytes long; it may hold at most 65536"),
]


@pytest.fixture(scope="module")
def device_runs():
    """The devices hostxpu reports for each value of DEVICE_VALUES, or the child's error."""
    code = ("import json; print(json.dumps([hostxpu.get_device_properties(i)"
            " for i in range(hostxpu.device_count())]))")
    return start_all([(settings("HOSTXPU_DEVICES", text), code) for text, _ in DEVICE_VALUES])


@pytest.mark.parametrize("case", range(len(DEVICE_VALUES)),
                         ids=[ascii(text)[:60] for text, _ in DEVICE_VALUES])
def test_devices_as_an_import_meets_them(device_runs, case):
    out = device_runs[case]
    want = DEVICE_VALUES[case][1]
    if isinstance(want, str):
        assert out.returncode != 0 and not out.stdout
        assert out.stderr.splitlines()[-1] == f"{SETTING_ERROR}: {want}", out.stderr
    else:
        assert out.returncode == 0, out.stderr
        assert json.loads(out.stdout) == want
