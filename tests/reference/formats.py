"""The registry of the weight formats: one record per format with what the tests look up.

Every record is written here from the reference modules of this package (their writers, readers
and layout constants) and from what the tests expect of the kernels that read the format; none
of it is taken from the module's own list of formats, so that the two can disagree and a test
shows it.

A record gives:
- qtype, name, block_weights and block_bytes (weights and bytes of one block of the layout);
- quantize(w [N, K] float32) -> the uint8 buffer, decode(buf, N, K) -> the float16 weights the
  kernels compute, planes(buf, N, K) -> the layout's parts and pack(*parts) -> the buffer again;
- family: the kernels of the common path ("batch": the batch-kernel template, "vector": the
  vector kernels, "fp16": the two fp16 kernels) and model, the reference module of their order
  of operations; tiled: whether 9 to 64 rows can take the tiled path (the tiled kernels);
- batch (the batch-kernel facts) or vector (the vector-kernel facts), None for other families.
"""

import collections
import types

from . import (batch_model, fp4, fp6, fp8, fp16, fp16_model, q4_0, q4_0_woq, q4_1, q4_k,
               q6_k, q8_0, vector_model)

# The batch-kernel template as instantiated for a format: launcher, the template of its
# instances; record_name, the profiler name of its launches; ms, blocks per main-loop step;
# rows32 and rows16, the largest batch of the register form with 32 and with 16 lanes.
BatchKernel = collections.namedtuple("BatchKernel", "launcher record_name ms rows32 rows16")

# The vector kernels of a format: kernel, the name of the generic form (the exact-row form
# appends "_mtl"); exact_rows, whether the format has the exact-row form (64-weight blocks do,
# super-block formats step by super-blocks and have only the generic form); sbs, the blocks
# (or super-blocks) per step of the generic form.
VectorKernel = collections.namedtuple("VectorKernel", "kernel exact_rows sbs")

Format = collections.namedtuple(
    "Format", "qtype name block_weights block_bytes quantize decode planes pack family model "
              "tiled batch vector")


def _fp16_planes(buf, n, k):
    return (fp16.decode(buf, n, k),)


FORMATS = (
    Format(2, "q4_0", q4_0.BLOCK, q4_0.BLOCK_BYTES, q4_0.quantize, q4_0.decode, q4_0.unpack,
           q4_0.pack, "batch", batch_model, True,
           BatchKernel("vec_q4_0_batch_kernel", "q4_0 batch forward kernel", 8, 8, 8), None),
    Format(3, "q4_1", q4_1.BLOCK, q4_1.BLOCK_BYTES, q4_1.quantize, q4_1.decode, q4_1.planes,
           q4_1.pack, "batch", batch_model, True,
           BatchKernel("vec_q4_1_batch_kernel", "q4_1 batch forward kernel", 8, 4, 8), None),
    Format(34, "q4_0_woq", q4_0_woq.BLOCK, q4_0_woq.BLOCK_BYTES, q4_0_woq.quantize,
           q4_0_woq.decode, q4_0_woq.planes, q4_0_woq.pack, "batch", batch_model, True,
           BatchKernel("vec_q4_0_woq_batch_kernel", "q4_0_woq batch forward kernel", 8, 4, 8),
           None),
    # Both fp8 families record their launches under one name.
    Format(19, "fp8_e5m2", fp8.BLOCK, fp8.BLOCK_BYTES, fp8.e5m2.quantize, fp8.e5m2.decode,
           fp8.e5m2.planes, fp8.e5m2.pack, "batch", batch_model, True,
           BatchKernel("vec_fp8_e5m2_batch_kernel", "fp8_e5m2 batch forward kernel", 4, 4, 4),
           None),
    Format(15, "fp8_e4m3", fp8.BLOCK, fp8.BLOCK_BYTES, fp8.e4m3.quantize, fp8.e4m3.decode,
           fp8.e4m3.planes, fp8.e4m3.pack, "batch", batch_model, True,
           BatchKernel("vec_fp8_e4m3_batch_kernel", "fp8_e5m2 batch forward kernel", 4, 4, 4),
           None),
    Format(16, "fp4", fp4.BLOCK, 34, fp4.quantize, fp4.decode, fp4.unpack, fp4.pack, "vector",
           vector_model, False, None, VectorKernel("vector_forward_kernel_fp4", True, 4)),
    Format(29, "fp6", fp6.BLOCK, 50, fp6.quantize, fp6.decode, fp6.unpack, fp6.pack, "vector",
           vector_model, False, None, VectorKernel("vector_forward_kernel_fp6", True, 4)),
    Format(8, "q8_0", q8_0.BLOCK, q8_0.BLOCK_BYTES, q8_0.quantize, q8_0.decode, q8_0.unpack,
           q8_0.pack, "vector", vector_model, False, None,
           VectorKernel("vector_forward_kernel_q8_0", True, 4)),
    Format(27, "q4_k", q4_k.SUPER, q4_k.BLOCK_BYTES, q4_k.quantize, q4_k.decode, q4_k.unpack,
           q4_k.pack, "vector", vector_model, False, None,
           VectorKernel("vector_forward_kernel_q4_k", False, 1)),
    Format(26, "q6_k", q6_k.SUPER, q6_k.BLOCK_BYTES, q6_k.quantize, q6_k.decode, q6_k.unpack,
           q6_k.pack, "vector", vector_model, False, None,
           VectorKernel("vector_forward_kernel_q6_k", False, 1)),
    # A weight of halves, one a block; feature tiles at width 4096, plain at 11008.
    Format(12, "fp16", 1, 2, fp16.quantize, fp16.decode, _fp16_planes, fp16.quantize, "fp16",
           fp16_model, False, None, None),
)

BY_QTYPE = types.MappingProxyType({f.qtype: f for f in FORMATS})
BY_NAME = types.MappingProxyType({f.name: f for f in FORMATS})
# One record per qtype and per name; how many formats there are is what FORMATS holds.
assert len(BY_QTYPE) == len(BY_NAME) == len(FORMATS), "a qtype or a name has two records"


def of(qtype):
    """The record of a qtype."""
    return BY_QTYPE[qtype]


def family(name):
    """The records of a kernel family ("batch", "vector" or "fp16"), in registry order."""
    return tuple(f for f in FORMATS if f.family == name)


def tiled():
    """The records of the formats that the tiled path (the tiled kernels) reads."""
    return tuple(f for f in FORMATS if f.tiled)


def weight_bytes(qtype, n, k):
    """Bytes of an [n, k] weight in the format of `qtype` (k a whole number of blocks)."""
    f = BY_QTYPE[qtype]
    assert k % f.block_weights == 0, (f.name, k)
    return n * k // f.block_weights * f.block_bytes
