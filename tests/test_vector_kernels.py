"""What the dispatchers of the vector kernels (fp4, fp6, q8_0, q4_k, q6_k) have in common: the
instance, launch shape and result of every batch size, and the calls they refuse."""

import pytest
import torch

from helpers import (DEVICE, DTYPE_MESSAGE, assert_bits_equal, both_modes, kernel_of, launch,
                     refused)
from reference import formats
from vector_kernels import dispatch_table_case, expected_launch, is_exact_rows, run

# The seed of each family's dispatch case.
SEEDS = {"fp4": 2, "fp6": 3, "q8_0": 2, "q4_k": 2, "q6_k": 2}
DTYPES = [torch.float32, torch.float16]


@pytest.fixture(scope="module")
def table_case(request):
    """(qtype, dispatch case) of the family named by the parameter: K 512 (two steps), N 64
    (two work-groups of 32, four of 16, eight of 8)."""
    fmt = formats.BY_NAME[request.param]
    return fmt.qtype, dispatch_table_case(fmt, SEEDS[request.param])


def families(*names):
    return pytest.mark.parametrize("table_case", names, indirect=True)


@families("fp4", "fp6", "q8_0", "q4_k", "q6_k")
@pytest.mark.parametrize("cls", [0, 1, 2, 3, 5])
@pytest.mark.parametrize("dtype", DTYPES)
@both_modes
def test_dispatch_every_batch_size(table_case, device_class, dtype, cls):
    # Every batch size 1 to 48 selects its instance and matches its form's model.
    qtype, (x, weight, models) = table_case
    device_class(cls)
    generic, exact = models[dtype]
    for batch in range(1, 49):
        # Each batch in an allocation of its own, so a read past its rows is caught.
        out, record = run(torch.from_numpy(x[:batch]).to(dtype).to(DEVICE), weight, qtype)
        instance, gs, slm = expected_launch(qtype, dtype, cls, batch)
        kernel = kernel_of(record)
        assert kernel == instance, f"batch {batch}"
        assert record["name"] == "batch forward kernel"
        assert (list(record["global_range"]), list(record["local_range"])) == ([64], [gs])
        assert record["slm_bytes"] == slm, kernel
        assert out.dtype == dtype and out.shape == (batch, 64)
        assert_bits_equal(out, (exact if is_exact_rows(instance) else generic)[:batch], kernel)


@families("q8_0", "q4_k", "q6_k")
@pytest.mark.parametrize("cls", [6, 7])
@pytest.mark.parametrize("dtype", DTYPES)
def test_no_common_path_on_classes_6_and_7(table_case, device_class, dtype, cls):
    qtype, (x, weight, _) = table_case
    device_class(cls)
    for batch in (0, 1, 8, 9, 48):
        xd = torch.from_numpy(x[:batch]).to(dtype).to(DEVICE)
        message = f"Unsupported condition for batch forward, qtype: {qtype}, batch size: {batch}"
        assert refused(xd, weight, qtype) == message


@families("q4_k", "q6_k")
@pytest.mark.parametrize("cls", [0, 1, 2])
@pytest.mark.parametrize("dtype", DTYPES)
def test_empty_batch_launches_nothing(table_case, device_class, dtype, cls):
    qtype, (_, weight, _) = table_case
    device_class(cls)
    out, records = launch(torch.zeros(0, 512, dtype=dtype, device=DEVICE), weight, qtype)
    assert out.dtype == dtype and out.shape == (0, 64)
    assert records == []


@pytest.mark.parametrize("table_case, cls, batch", [
    ("q8_0", 0, 1), ("q8_0", 2, 1), ("q8_0", 2, 0), ("q8_0", 2, 9), ("q8_0", 1, 48),
    ("q4_k", 0, 1), ("q4_k", 1, 0), ("q4_k", 2, 9), ("q4_k", 3, 48),
    ("q6_k", 0, 1), ("q6_k", 1, 0), ("q6_k", 2, 9), ("q6_k", 3, 48),
], indirect=["table_case"])
def test_refuses_other_activation_dtypes(table_case, device_class, cls, batch):
    qtype, (x, weight, _) = table_case
    device_class(cls)
    xd = torch.from_numpy(x[:batch]).to(torch.float64).to(DEVICE)
    assert refused(xd, weight, qtype) == DTYPE_MESSAGE
    # A weight that is not uint8 fails in PyTorch's typed accessor before the dtype test.
    assert "expected scalar type Byte" in refused(xd, weight.view(torch.int8), qtype)


# (activation dtype, weight dtype, batch size, device class, message)
REFUSALS = [
    (torch.float64, torch.uint8, 1, 2, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.float64, torch.uint8, 9, 0, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.bfloat16, torch.uint8, 0, 1, "unsupported dtype, only fp32 and fp16 are supported"),
    (torch.float32, torch.uint8, 0, 2, "unsupported batch size: 0"),
    (torch.float16, torch.uint8, 0, 0, "unsupported batch size: 0"),
    (torch.float32, torch.uint8, 0, 1, "unsupported batch size: 0"),
    (torch.float64, torch.float32, 1, 0, "expected scalar type Byte but found Float"),
]


@pytest.mark.parametrize("qtype", [16, 29], ids=["fp4", "fp6"])
@pytest.mark.parametrize("x_dtype, w_dtype, batch, cls, message", REFUSALS)
def test_dispatcher_refusals(device_class, qtype, x_dtype, w_dtype, batch, cls, message):
    # A K 256, N 32 call is refused with `message`, submitting and keeping nothing.
    device_class(cls)
    x = torch.ones(batch, 256, dtype=x_dtype, device=DEVICE)
    w = torch.zeros(formats.weight_bytes(qtype, 32, 256), dtype=w_dtype, device=DEVICE)
    assert message in refused(x, w, qtype)
