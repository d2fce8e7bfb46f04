// Host implementations of the two fp16 kernels (half weights, half activations, half results):
// the same result bits as gemmCommonDim4096Fp16V0 and gemmCommonDim11008Fp16NoReshape, the same
// elements stored, computed in AVX2 + F16C with many independent chains in flight.
//
// Both take the buffers the kernels take (dense 2-byte halves), the kernels' batch_size and the
// sizes they derive from their launch ranges. Rows at or past batch_size are neither read nor
// stored; nothing else of the output is touched.
#pragma once

#include <cstdint>

namespace host {

// gemmCommonDim4096Fp16V0: `tiles` feature tiles of [4096][16] halves (features 16t .. 16t + 15),
// activation rows of 4096 halves; writes halves 16t .. 16t + 15 of output rows 0 .. batch_size - 1,
// `row_stride` halves apart (16 * work-groups along dimension 0).
void fp16_dim4096(const void* weight, const void* input, void* output, int64_t batch_size,
                  int64_t tiles, int64_t row_stride);

// gemmCommonDim11008Fp16NoReshape: weight rows of 11008 halves, four per work-group (`groups`
// work-groups along dimension 0, features 4g .. 4g + 3), activation rows of 11008 halves; writes
// halves 0 .. 4 groups - 1 of output rows 0 .. batch_size - 1, `row_stride` halves apart
// (4 * work-groups along dimension 0).
void fp16_dim11008(const void* weight, const void* input, void* output, int64_t batch_size,
                   int64_t groups, int64_t row_stride);

}  // namespace host
