"""The module's face, size derivation, path selection, device classification, common entry and
submission, and the refusal of inputs the kernels cannot take."""

import concurrent.futures
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
import torch

import hostxpu
import quarvel
from helpers import DEVICE, both_modes, kernel_of, no_collection, refused, start_python
from reference import formats, q4_0

# Bytes and weights of one block of qtype 7, a block format of the size derivation that no
# path takes; qtypes without a format of their own are sized as q4_0.
QTYPE_7_BLOCK = (44, 64)


def weight_bytes(qtype, n, k, extra=0, device=DEVICE):
    if qtype == 7:
        nbytes = n * k // QTYPE_7_BLOCK[1] * QTYPE_7_BLOCK[0]
    else:
        nbytes = formats.weight_bytes(qtype if qtype in formats.BY_QTYPE else 2, n, k)
    return torch.zeros(nbytes + extra, dtype=torch.uint8, device=device)


def activations(rows, k, dtype=torch.float32, device=DEVICE):
    return torch.ones(rows, k, dtype=dtype, device=device)


def unsupported(qtype, batch):
    return f"Unsupported condition for batch forward, qtype: {qtype}, batch size: {batch}"


# ---------------------------------------------------------------------------------------------
# Module face.

def test_module_holds_only_batch_forward():
    assert quarvel.__doc__ is None
    assert [a for a in dir(quarvel) if not a.startswith("__")] == ["batch_forward"]
    # Three positional parameters without names; the tensor type is named by PyTorch's caster.
    assert re.fullmatch(r"batch_forward\(arg0: (\S+), arg1: \1, arg2: int\) -> \1\n\n"
                        r"Linear batch forward \(XPU\)\n", quarvel.batch_forward.__doc__)


def test_module_without_its_library_fails_the_import(tmp_path):
    # The extension module loads the module's code from quarvel.libs/ beside its own file once
    # the CPU check has passed; a copy of the module file alone refuses to import.
    shutil.copy(quarvel.__file__, tmp_path)
    out = start_python({"PYTHONPATH": str(tmp_path)}, "import quarvel", imports=("torch",))
    assert out.returncode != 0
    library = os.path.join(os.path.realpath(tmp_path), "quarvel.libs", "libquarvel_module.so")
    assert out.stderr.splitlines()[-1] == (
        f"ImportError: quarvel cannot load its library: {library}: cannot open shared object "
        "file: No such file or directory"), out.stderr


@pytest.mark.parametrize("link", ["absolute", "relative", "link to a link"])
def test_module_through_a_link_loads_the_library_of_its_real_file(tmp_path, link):
    # A link to the module file in a folder before the build's on the path: the import takes the
    # link, and the module finds the library that belongs to the file the link resolves to.
    real = os.path.realpath(quarvel.__file__)
    name = os.path.basename(real)
    folder = tmp_path / "links"
    folder.mkdir()
    if link == "absolute":
        os.symlink(real, folder / name)
    elif link == "relative":
        os.symlink(os.path.relpath(real, folder), folder / name)
    else:
        os.symlink(real, tmp_path / name)
        os.symlink(tmp_path / name, folder / name)
    code = ("y = quarvel.batch_forward(torch.ones(1, 128, device='xpu'), "
            "torch.zeros(72, dtype=torch.uint8, device='xpu'), 2)\n"
            "print(quarvel.__file__, tuple(y.shape), y.abs().max().item())")
    path = os.pathsep.join([str(folder), os.path.dirname(real)])
    out = start_python({"PYTHONPATH": path}, code, imports=("torch", "quarvel"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(folder / name), "(1,", "1)", "0.0"]


# Libraries of other builds planted beside a copy of the module, where its own library lies:
# the entry they export and the table it returns (C++ of a file with `startup_error`,
# `no_message` and `forward` defined), and what the ImportError that refuses each says after the
# library's path. An entry table is read by no one before its layout has been checked, and a
# table of this layout is called only where its functions are there.
PLANTED = {
    # The table of the build before the layout carried a version, with a field more in front.
    "unversioned table": (
        "quarvel_module_entry",
        "struct { void* added; const char* (*startup_error)(); void (*forward)(); } "
        "table{nullptr, &startup_error, &forward};",
        " is of another build: it has no quarvel_module_entry_v2, the entry of table layout 2"),
    # A later layout, with a field more in front, under this layout's entry.
    "another layout": (
        "quarvel_module_entry_v2",
        "struct { uint32_t version, size; void* added; const char* (*startup_error)(); "
        "void (*forward)(); } table{3, 32, nullptr, &startup_error, &forward};",
        " is of another build: its entry table has layout 3, quarvel reads layout 2"),
    # This layout's version with a field more at the end.
    "another size": (
        "quarvel_module_entry_v2",
        "struct { uint32_t version, size; const char* (*startup_error)(); void (*forward)(); "
        "void* added; } table{2, 32, &startup_error, &forward, nullptr};",
        " is of another build: its entry table of layout 2 has 32 bytes, quarvel's has 24"),
    # The header alone: nothing past it is read.
    "header only": (
        "quarvel_module_entry_v2",
        "struct { uint32_t version, size; } table{2, 8};",
        " is of another build: its entry table of layout 2 has 8 bytes, quarvel's has 24"),
    "no table": (
        "quarvel_module_entry_v2",
        "struct { int unused; }* table = nullptr;",
        " is of another build: its quarvel_module_entry_v2 returns no table"),
    # Tables of this layout that cannot be called.
    "null functions": (
        "quarvel_module_entry_v2",
        "struct { uint32_t version, size; const char* (*startup_error)(); void (*forward)(); } "
        "table{2, 24, nullptr, nullptr};",
        " is broken: its entry table of layout 2 has a null startup_error"),
    "null batch_forward": (
        "quarvel_module_entry_v2",
        "struct { uint32_t version, size; const char* (*startup_error)(); void (*forward)(); } "
        "table{2, 24, &startup_error, nullptr};",
        " is broken: its entry table of layout 2 has a null batch_forward"),
    "startup_error without a message": (
        "quarvel_module_entry_v2",
        "struct { uint32_t version, size; const char* (*startup_error)(); void (*forward)(); } "
        "table{2, 24, &no_message, &forward};",
        " is broken: its startup_error returns null, not a message"),
    # A library of this layout that needs a library that is not there: the loader's words
    # follow the path.
    "a library it needs is missing": (
        "quarvel_module_entry_v2",
        "struct { uint32_t version, size; const char* (*startup_error)(); void (*forward)(); } "
        "table{2, 24, &startup_error, &forward};",
        ": libquarvel_absent.so: cannot open shared object file: No such file or directory"),
    "no library": (
        None, None, ": cannot open shared object file: No such file or directory"),
}

PLANTED_SOURCE = """\
#include <cstdint>
namespace {
const char* startup_error() { return ""; }
const char* no_message() { return nullptr; }
void forward() { __builtin_trap(); }
%(table)s
}  // namespace
extern "C" __attribute__((visibility("default"))) const void* %(entry)s() {
  return %(address)s;
}
"""

# The folders the copies of the module lie in: a name in UTF-8, and one that is not (the
# messages quote the path as os.fsdecode names it).
FOLDERS = {"utf-8": "planted_\u00e9", "latin-1": b"latin1_\xe9"}

# Imports quarvel and prints its ImportError's message in ASCII.
IMPORT_MESSAGE = """
try:
    import quarvel
    print("imported")
except ImportError as e:
    print(ascii(str(e)))
"""


def plant(tmp_path, case, folder):
    """A copy of the module in folder `folder` of tmp_path with the library of `case` beside it;
    the child's environment and the path of the planted library, as Python names it."""
    entry, table, _ = PLANTED[case]
    where = os.path.join(os.fsencode(tmp_path), os.fsencode(FOLDERS[folder]))
    os.makedirs(os.path.join(where, b"quarvel.libs"))
    shutil.copy(os.fsencode(quarvel.__file__), where)
    library = os.path.join(where, b"quarvel.libs", b"libquarvel_module.so")
    compiler = os.environ.get("CXX") or "c++"
    if entry is not None:
        source = tmp_path / f"{folder}.cpp"
        address = "table" if case == "no table" else "&table"
        source.write_text(PLANTED_SOURCE % {"table": table, "entry": entry, "address": address})
        needs = []
        if case == "a library it needs is missing":
            absent = tmp_path / "absent"
            absent.mkdir()
            (absent / "absent.cpp").write_text('extern "C" void quarvel_absent() {}\n')
            subprocess.run([compiler, "-shared", "-fPIC", "-o", absent / "libquarvel_absent.so",
                            absent / "absent.cpp"], check=True)
            needs = [f"-L{absent}", "-Wl,--no-as-needed", "-lquarvel_absent"]
        subprocess.run([compiler, "-shared", "-fPIC", "-o", library, source, *needs], check=True)
        if needs:
            shutil.rmtree(tmp_path / "absent")
    env = {"PYTHONPATH": os.fsdecode(where)}
    return env, os.fsdecode(os.path.realpath(library))


@pytest.fixture(scope="module")
def planted_runs(tmp_path_factory):
    """For each (case, folder): the path of the planted library and the child's completed
    import, the children run side by side."""
    cases = [(tmp_path_factory.mktemp("planted"), case, folder)
             for case in PLANTED for folder in FOLDERS]

    def run(case):
        env, library = plant(*case)
        return library, start_python(env, IMPORT_MESSAGE, imports=("torch",))

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return {c[1:]: result for c, result in zip(cases, pool.map(run, cases))}


@pytest.mark.parametrize("folder", FOLDERS)
@pytest.mark.parametrize("case", PLANTED)
def test_library_of_another_build_is_refused(planted_runs, case, folder):
    library, out = planted_runs[(case, folder)]
    assert out.returncode == 0, out.stderr
    message = f"quarvel cannot load its library: {library}{PLANTED[case][2]}"
    assert out.stdout == ascii(message) + "\n"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("qtype, outcome", [
    (2, "q4_0"), (Index(2), "q4_0"), (True, unsupported(1, 1)),
    (np.int64(2), "q4_0"), (-1, unsupported(-1, 1)),
])
def test_third_argument_taken_as_integer(qtype, outcome):
    x, w = activations(1, 128), weight_bytes(2, 1, 128)
    if outcome == "q4_0":
        with hostxpu.profile() as records:
            quarvel.batch_forward(x, w, qtype)
        assert [r["name"] for r in records] == ["q4_0 batch forward kernel"]
    else:
        assert refused(x, w, qtype) == outcome


@pytest.mark.parametrize("args, kwargs", [
    ((2.0,), {}), (("2",), {}), ((None,), {}), ((2 ** 63,), {}), ((np.float64(2),), {}),
    ((), {}), ((2, 2), {}), ((), {"qtype": 2}), ((), {"arg2": 2}),
])
def test_bad_arguments_raise_type_error(args, kwargs):
    x, w = activations(1, 128), weight_bytes(2, 1, 128)
    with hostxpu.profile() as records:
        with pytest.raises(TypeError):
            quarvel.batch_forward(x, w, *args, **kwargs)
    assert records == []


def test_tensor_arguments_are_checked_by_the_binding():
    with pytest.raises(TypeError):
        quarvel.batch_forward([[1.0]], weight_bytes(2, 1, 128), 2)


# ---------------------------------------------------------------------------------------------
# Tracing and scripting: the tracer would record only the allocation of the result, so a traced
# call is refused before anything is allocated or launched; TorchScript cannot compile the call.

class CallsBatchForward(torch.nn.Module):
    def __init__(self, w):
        super().__init__()
        self.w = w

    def forward(self, x):
        return quarvel.batch_forward(x, self.w, q4_0.QTYPE)


TRACE_REFUSAL = ("quarvel.batch_forward cannot be traced: torch.jit.trace would record only the "
                 "allocation of its result, not the kernel that computes it, and the traced model "
                 "would return uninitialised memory; call quarvel.batch_forward in eager mode, "
                 "outside torch.jit.trace")


def traced_model_inputs():
    rng = np.random.default_rng(5)
    w = q4_0.quantize((rng.standard_normal((32, 128)) * 0.1).astype(np.float32))
    x = rng.standard_normal((2, 128)).astype(np.float32)
    return torch.from_numpy(x).to(DEVICE), torch.from_numpy(w).to(DEVICE)


@pytest.mark.parametrize("check_trace", [True, False])
def test_tracing_is_refused(check_trace):
    x, w = traced_model_inputs()
    model = CallsBatchForward(w)
    # The trace makes many Python objects, and so may collect garbage of earlier tests.
    with no_collection():
        before = hostxpu.live_allocations()
        with hostxpu.profile() as records:
            with pytest.raises(RuntimeError) as e:
                torch.jit.trace(model, (x,), check_trace=check_trace)
        after = hostxpu.live_allocations()
    assert str(e.value) == TRACE_REFUSAL
    assert records == [] and after == before
    # The refusal leaves nothing behind: the eager calls that follow compute.
    eager = model(x).cpu()
    assert torch.equal(eager, quarvel.batch_forward(x, w, q4_0.QTYPE).cpu())
    ref = x.cpu().double().numpy() @ q4_0.decode(w.cpu().numpy(), 32, 128).astype(np.float64).T
    assert np.abs(eager.double().numpy() - ref).max() < 0.01


def test_scripting_is_refused():
    _, w = traced_model_inputs()
    with pytest.raises(RuntimeError, match="batch_forward .* is currently not supported in "
                                           "Torchscript"):
        torch.jit.script(CallsBatchForward(w))


# ---------------------------------------------------------------------------------------------
# Sizes and path selection. Each case: qtype, rows, in_features, weight (byte count from n
# rows of the format, with extra bytes; or a float shape for qtype 12), device class, outcome.

COMMON, TILED = "common", "tiled"


def common_kernel(qtype):
    """The kernel template that runs a qtype on the common path."""
    f = formats.of(qtype)
    return f.batch.launcher if f.family == "batch" else f.vector.kernel


def qtype_12_weight(shape):
    return torch.zeros(*shape, device=DEVICE)


FP16_WIDTH = "fp16 batch forward: kernels exist for in_features 4096 and 11008 only, got {}"
FP16_SHAPE = ("batch_forward: fp16 weight must be [output_size, in_features] or "
              "[output_size / 16, in_features, 16] with in_features {}, got {}")


PATH_CASES = [
    # q4_0: 1 to 8 rows common; 9 to 64 rows tiled when K % 256 == 0 and N % 64 == 0.
    (2, 8, 256, 64, 0, 0, COMMON),
    (2, 8, 256, 64, 33, 0, COMMON),          # extra bytes after the last block are ignored
    (2, 16, 256, 64, 0, 0, TILED),
    (2, 9, 256, 64, 0, 3, TILED),
    (2, 64, 512, 64, 0, 0, TILED),
    (2, 49, 256, 64, 0, 0, TILED),
    (2, 49, 256, 100, 0, 0, unsupported(2, 49)),
    (2, 48, 256, 100, 0, 0, COMMON),
    (2, 9, 256, 100, 0, 6, COMMON),
    (2, 16, 128, 64, 0, 0, COMMON),           # K 128 is no multiple of 256
    (2, 0, 256, 64, 0, 0, COMMON),
    (2, 65, 256, 64, 0, 0, unsupported(2, 65)),
    (2, 4, 192, 64, 0, 0, unsupported(2, 4)),  # K a multiple of 64 but not of 128
    (2, 1, 0, 64, 0, 0, unsupported(2, 1)),    # K 0
    # q4_1 and q4_0_woq take the common path like q4_0.
    (3, 4, 256, 64, 0, 0, COMMON),
    (34, 8, 384, 64, 0, 0, COMMON),
    # fp8_e4m3, fp8_e5m2: up to 48 rows on the common path, whatever N and the device class.
    (15, 48, 256, 100, 0, 7, COMMON),
    (19, 0, 128, 1, 0, 0, COMMON),
    (3, 65, 256, 64, 0, 0, unsupported(3, 65)),
    # q8_0, fp4, fp6, q4_k, q6_k, fp16: K % 256 == 0, N % 32 == 0, device class not 6 or 7.
    (8, 4, 256, 32, 0, 0, COMMON),
    (8, 4, 256, 32, 0, 5, COMMON),
    (8, 4, 256, 32, 0, 6, unsupported(8, 4)),
    (8, 4, 256, 32, 0, 7, unsupported(8, 4)),
    (8, 4, 384, 32, 0, 0, unsupported(8, 4)),
    (8, 4, 256, 48, 0, 0, unsupported(8, 4)),
    (8, 49, 256, 32, 0, 0, unsupported(8, 49)),
    (16, 0, 256, 32, 0, 2, "unsupported batch size: 0"),
    (26, 48, 512, 64, 0, 1, COMMON),
    (27, 1, 256, 32, 0, 3, COMMON),
    (29, 0, 256, 32, 0, 0, "unsupported batch size: 0"),
    (12, 4, 256, (32, 256), 0, 0, FP16_WIDTH.format(256)),
    (12, 4, 256, (33, 256), 0, 0, unsupported(12, 4)),
    (12, 4, 256, (4, 5, 8), 0, 0, FP16_SHAPE.format(256, "[4, 5, 8]")),   # output_size 4 * 8
    (12, 4, 256, (4, 8, 5), 0, 0, unsupported(12, 4)),        # output_size 20
    (12, 1, 0, (32, 0), 0, 0, FP16_WIDTH.format(0)),          # K 0 is no error for fp16
    # No block format, or no path.
    (7, 4, 256, 64, 0, 0, unsupported(7, 4)),
    (0, 4, 256, 64, 0, 0, unsupported(0, 4)),
    (1, 4, 256, 64, 0, 0, unsupported(1, 4)),
    (35, 4, 256, 64, 0, 0, unsupported(35, 4)),
    (-1, 4, 256, 64, 0, 0, unsupported(-1, 4)),
    (2 ** 40 + 2, 4, 256, 64, 0, 0, unsupported(2 ** 40 + 2, 4)),
]


@pytest.mark.parametrize("qtype, rows, k, n, extra, cls, outcome", PATH_CASES)
@both_modes
def test_path_selection(device_class, qtype, rows, k, n, extra, cls, outcome):
    device_class(cls)
    x = activations(rows, k)
    w = qtype_12_weight(n) if qtype == 12 else weight_bytes(qtype, n, k, extra)
    if outcome == COMMON:
        with hostxpu.profile() as records:
            out = quarvel.batch_forward(x, w, qtype)
        assert [kernel_of(r).split("<")[0] for r in records] == [common_kernel(qtype)]
        assert out.shape == (rows, n)
    elif outcome == TILED:
        with hostxpu.profile() as records:
            out = quarvel.batch_forward(x, w, qtype)
        assert [kernel_of(r).split("<")[0] for r in records] == ["vec_batch_kernel"]
        assert out.shape == (rows, n)
    else:
        assert refused(x, w, qtype) == outcome


def test_early_refusals_come_before_the_device_is_looked_at():
    x = activations(4, 256, device="cpu")
    w = weight_bytes(2, 64, 256)
    # qtype out of range: refused while the output size is derived.
    assert refused(x, w, 35) == unsupported(35, 4)
    # A qtype with a block format but no path is refused only after the device classification,
    # which needs an xpu device.
    assert "input must be on an xpu device" in refused(x, w, 7)


def test_input_with_fewer_than_two_dimensions():
    # PyTorch's own IndexError, as PyTorch raises it (test_error_types has every import order).
    with pytest.raises(IndexError, match="[Dd]imension out of range"):
        quarvel.batch_forward(torch.ones(256, device=DEVICE), weight_bytes(2, 1, 256), 2)


# ---------------------------------------------------------------------------------------------
# Device classification, seen through the q4_0 instance a single float row selects.

ONE_ROW_INSTANCE = {
    0: "vec_q4_0_batch_kernel<float, 8, 2, 16, 48, 64, true, true>",
    1: "vec_q4_0_batch_kernel<float, 8, 2, 32, 1, 64, false, false>",
    2: "vec_q4_0_batch_kernel<float, 8, 2, 16, 1, 64, false, true>",
    6: "vec_q4_0_batch_kernel<float, 8, 2, 16, 48, 64, true, false>",
}
ONE_ROW_INSTANCE.update({3: ONE_ROW_INSTANCE[1], 5: ONE_ROW_INSTANCE[2], 7: ONE_ROW_INSTANCE[6]})


@pytest.mark.parametrize("name, width, device_id, cls", [
    ("Intel(R) Data Center GPU Max 1550", 16, 0x0BD5, 1),
    ("Intel(R) Data Center GPU Max with Arc(TM) A", 8, 0, 1),
    ("Intel(R) Arc(TM) A770 Graphics", 16, 0x56A0, 0),     # the width is not asked
    ("Intel(R) Data Center GPU Flex 170", 8, 0, 0),
    ("Intel(R) Data Center GPU Flex 170 UHD", 8, 0, 0),
    ("Intel(R) Arc(TM) Graphics", 8, 0, 2),
    ("Intel(R) Arc(TM) Graphics", 16, 0, 3),
    ("Intel(R) Arc(TM) Graphics", 32, 0x7D51, 3),
    ("Intel(R) Arc(TM)", 8, 0, 2),
    ("Intel(R) Arc(TM)A770", 16, 0, 3),                    # no blank before the A
    ("Intel(R) Arc(TM) Iris", 8, 0, 2),
    ("Intel(R) arc(tm) a770", 8, 0, 7),                    # names are case-sensitive
    ("Intel(R) UHD Graphics 770", 8, 0x7D51, 6),           # the id is not asked
    ("Intel(R) Iris(R) Xe Graphics", 8, 0, 6),
    ("ChrysUHDx", 8, 0, 6),
    ("Irises", 8, 0xB640, 6),
    ("", 8, 0x7D51, 5),
    ("Intel(R) Graphics", 8, 0x7DD1, 5),
    ("Intel(R) Graphics", 8, 0x7D41, 2),
    ("Intel(R) Graphics", 16, 0x7D67, 2),
    ("Intel(R) Graphics", 8, 0xB640, 2),
    ("Intel(R) Graphics", 8, 0x7D50, 7),
    ("Intel(R) Graphics", 8, 0x7D55, 7),
    ("Intel(R) Graphics", 8, 0, 7),
])
def test_classify_device(device_props, name, width, device_id, cls):
    device_props(name=name, eu_simd_width=width, device_id=device_id)
    x, w = activations(1, 128), weight_bytes(2, 1, 128)
    for _ in range(2):   # worked out afresh on every call
        with hostxpu.profile() as records:
            quarvel.batch_forward(x, w, 2)
        assert [kernel_of(r) for r in records] == [ONE_ROW_INSTANCE[cls]]


def test_classification_follows_property_changes(device_props):
    x, w = activations(1, 128), weight_bytes(2, 1, 128)
    device_props(name="Intel(R) Arc(TM) Graphics", eu_simd_width=8)
    quarvel.batch_forward(x, w, 2)
    device_props(eu_simd_width=16)
    with hostxpu.profile() as records:
        quarvel.batch_forward(x, w, 2)
    assert [kernel_of(r) for r in records] == [ONE_ROW_INSTANCE[3]]


# ---------------------------------------------------------------------------------------------
# Common entry and submission.

@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("device", ["xpu:0", "xpu:1"])
@both_modes
def test_output_tensor(dtype, device):
    x = activations(3, 256, dtype, device).requires_grad_()
    w = weight_bytes(2, 100, 256, device=device)
    with hostxpu.profile() as records:
        a = quarvel.batch_forward(x, w, 2)
        b = quarvel.batch_forward(x, w, 2)
    for out in (a, b):
        assert out.dtype == dtype and out.device == torch.device(device)
        assert out.shape == (3, 100) and out.is_contiguous() and out.stride() == (100, 1)
        assert not out.requires_grad
    assert a.data_ptr() != b.data_ptr()
    assert [r["device"] for r in records] == [torch.device(device).index] * 2


@pytest.mark.parametrize("rows, n, cls, global_range, slm_bytes", [
    (3, 100, 1, [128], 3 * 1024),
    (1, 1, 1, [64], 1024),
    (9, 65, 6, [128], 48 * 1024),
    (0, 64, 0, [64], 48 * 1024),
])
@both_modes
def test_submission_record(device_class, rows, n, cls, global_range, slm_bytes):
    device_class(cls)
    x, w = activations(rows, 256), weight_bytes(2, n, 256)
    with hostxpu.profile() as records:
        quarvel.batch_forward(x, w, 2)
    (r,) = records
    assert r["name"] == "q4_0 batch forward kernel"
    assert (r["file"], r["function"], r["line"], r["column"]) == ("utils.h", "submit_kernel", 25, 29)
    assert list(r["global_range"]) == global_range and list(r["local_range"]) == [64]
    assert r["slm_bytes"] == slm_bytes


@both_modes
def test_launches_follow_the_current_stream():
    s1, s2 = hostxpu.Stream(0), hostxpu.Stream(0)
    x, w = activations(2, 128), weight_bytes(2, 10, 128)
    with hostxpu.profile() as records:
        with hostxpu.stream(s1):
            quarvel.batch_forward(x, w, 2)
        with hostxpu.stream(s2):
            quarvel.batch_forward(x, w, 2)
    assert [r["stream_id"] for r in records] == [s1.stream_id, s2.stream_id]
    assert s1.stream_id != s2.stream_id


# ---------------------------------------------------------------------------------------------
# Inputs the kernels cannot take: refused before anything is allocated or submitted.

BIG = 2 ** 38


BAD_INPUTS = [
    ("input 3-D", lambda: torch.ones(1, 2, 256, device=DEVICE), lambda: weight_bytes(2, 64, 256),
     "input must be a 2-D tensor, got 3 dimensions"),
    ("input on cpu", lambda: activations(2, 256, device="cpu"), lambda: weight_bytes(2, 64, 256),
     "input must be on an xpu device, got cpu"),
    ("weight 2-D", lambda: activations(2, 256), lambda: weight_bytes(2, 64, 256).view(64, -1),
     "weight must be a 1-D tensor of bytes, got 2 dimensions"),
    ("weight strided", lambda: activations(2, 256), lambda: weight_bytes(2, 128, 256)[::2],
     "weight must be contiguous"),
    ("weight on cpu", lambda: activations(2, 256), lambda: weight_bytes(2, 64, 256, device="cpu"),
     "weight is on cpu, the input on xpu:0"),
    ("weight on xpu:1", lambda: activations(2, 256),
     lambda: weight_bytes(2, 64, 256, device="xpu:1"), "weight is on xpu:1, the input on xpu:0"),
    ("weight unaligned", lambda: activations(2, 256),
     lambda: weight_bytes(2, 64, 256, extra=1)[1:],
     "weight data must start at a 16-byte aligned address"),
    # Sizes beyond the kernels' int parameters, from tensors that only look that large.
    ("output size", lambda: activations(1, 128),
     lambda: torch.zeros(1, dtype=torch.uint8, device=DEVICE).expand(BIG),
     "output size 4042322160 exceeds the kernels' limit of 2147483584"),
    ("in_features", lambda: torch.zeros(1, 1, device=DEVICE).expand(1, 2 ** 31 + 128),
     lambda: weight_bytes(2, 1, 128),
     "in_features 2147483776 exceeds the kernels' limit of 2147483647"),
    # The dispatcher's typed accessor refuses a weight of another dtype with its own message,
    # whatever else is wrong with it.
    ("weight int8 on cpu", lambda: activations(2, 256),
     lambda: torch.zeros(2, 64 * 136, dtype=torch.int8)[0],
     "expected scalar type Byte but found Char"),
]


@pytest.mark.parametrize("make_x, make_w, message", [c[1:] for c in BAD_INPUTS],
                         ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_refused(make_x, make_w, message):
    assert message in refused(make_x(), make_w(), 2)
