"""The types of errors in every import order. Importing hostxpu or quarvel leaves PyTorch's own
errors as PyTorch raises them: hostxpu's translation of the device's errors applies to its own
functions only. hostxpu's errors keep their types (TypeError and ValueError of the property
rules, RuntimeError of the device), and quarvel's refusals stay RuntimeError with their
messages, whichever module came first."""

import concurrent.futures
import json

import pytest

from helpers import start_python

ORDERS = [
    ("torch",),
    ("torch", "hostxpu"),
    ("torch", "quarvel"),
    ("torch", "quarvel", "hostxpu"),
    ("torch", "hostxpu", "quarvel"),
]

# PyTorch's operators called through torch.ops, whose overloads are pybind11 functions of
# torch._C (a translator another module registered for every module would see their errors),
# with the type plain PyTorch raises; the device's rows run where a module brought the xpu device
# up, through its fallback.
ATEN = {
    "select out of range": ("torch.ops.aten.select.int(torch.zeros(2), 0, 5)", "IndexError"),
    "select out of range on xpu":
        ("torch.ops.aten.select.int(torch.zeros(2, device='xpu'), 0, 5)", "IndexError"),
    "nll_loss_nd of a 0-d input": (
        "torch.ops.aten.nll_loss_nd.default(torch.zeros(()), torch.zeros((), dtype=torch.long))",
        "ValueError"),
    "values of a dense tensor": ("torch.ops.aten.values.default(torch.zeros(2))",
                                 "NotImplementedError"),
    "cholesky of a matrix that is not positive-definite":
        ("torch.ops.aten.linalg_cholesky.default(-torch.eye(2))", "_LinAlgError"),
    "add of mismatched sizes":
        ("torch.ops.aten.add.Tensor(torch.zeros(2), torch.zeros(3))", "RuntimeError"),
}

# hostxpu's own errors: (call, type, message).
HOSTXPU = {
    "a width of 0": ("hostxpu.set_device_properties(0, eu_simd_width=0)", "ValueError",
                     "eu_simd_width must be a positive 32-bit value, got 0"),
    "a width as a string": ("hostxpu.set_device_properties(1, eu_simd_width='8')", "TypeError",
                            "eu_simd_width must be an integer, got '8'"),
    "a device index the device layer refuses": (
        "hostxpu._C.queue_id(5, 0)", "RuntimeError",
        "xpu device index 5 is out of range (2 devices)"),
}

# quarvel's refusals, and PyTorch's own error raised inside its call: (call, type, message).
QUARVEL = {
    "a qtype out of range": (
        "quarvel.batch_forward(torch.ones(4, 256), torch.zeros(288, dtype=torch.uint8), 35)",
        "RuntimeError", "Unsupported condition for batch forward, qtype: 35, batch size: 4"),
    "activations on the cpu": (
        "quarvel.batch_forward(torch.ones(4, 256), torch.zeros(288, dtype=torch.uint8), 7)",
        "RuntimeError", "batch_forward: input must be on an xpu device, got cpu"),
    "activations of one dimension": (
        "quarvel.batch_forward(torch.ones(256, device='xpu'),"
        " torch.zeros(144, dtype=torch.uint8, device='xpu'), 2)",
        "IndexError", "Dimension out of range (expected to be in range of [-1, 0], but got 1)"),
}

# Imports the modules of ORDER, then runs each call of CALLS and prints, by name, the type and
# the first line of the message of what it raised.
PROBE = """
import importlib, json, sys
for module in ORDER:
    globals()[module] = importlib.import_module(module)
seen = {}
for name, call in CALLS.items():
    try:
        eval(call)
        seen[name] = ["no error", ""]
    except Exception as e:
        seen[name] = [type(e).__name__, str(e).splitlines()[0] if str(e) else ""]
print(json.dumps(seen))
"""


def calls_of(order):
    calls = {name: call for name, (call, _) in ATEN.items()
             if "xpu" not in name or len(order) > 1}
    if "hostxpu" in order:
        calls.update({name: call for name, (call, _, _) in HOSTXPU.items()})
    if "quarvel" in order:
        calls.update({name: call for name, (call, _, _) in QUARVEL.items()})
    return calls


@pytest.fixture(scope="module")
def seen():
    """What each call raised, by import order, from children run side by side."""
    with concurrent.futures.ThreadPoolExecutor(len(ORDERS)) as pool:
        done = pool.map(lambda order: start_python(
            {}, f"ORDER = {order!r}\nCALLS = {calls_of(order)!r}\n{PROBE}", imports=()), ORDERS)
    out = {}
    for order, child in zip(ORDERS, done):
        assert child.returncode == 0, child.stderr
        out[order] = json.loads(child.stdout)
    return out


def first_sentence(message):
    """A message up to its first full stop: the dispatcher's NotImplementedError goes on to list
    the backends that have a kernel, which the xpu device adds to."""
    return message.split(". ")[0]


CASES = [(order, name) for order in ORDERS for name in calls_of(order)]


@pytest.mark.parametrize("order, name", CASES, ids=[f"{'+'.join(o)}-{n}" for o, n in CASES])
def test_error_types_in_every_import_order(seen, order, name):
    got = seen[order][name]
    if name in ATEN:
        # The type plain PyTorch raises, with PyTorch's message; on xpu as on the CPU.
        assert got[0] == ATEN[name][1], got
        error, message = seen[("torch",)][name.replace(" on xpu", "")]
        assert (got[0], first_sentence(got[1])) == (error, first_sentence(message))
    else:
        _, error, message = HOSTXPU.get(name) or QUARVEL[name]
        assert got == [error, message]
