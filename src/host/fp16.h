// Host implementations of the two fp16 kernels (half weights, half activations, half results):
// the same result bits as gemmCommonDim4096Fp16V0 and gemmCommonDim11008Fp16NoReshape, the same
// elements stored, computed with many independent chains in flight.
//
// Both take the buffers the kernels take (dense 2-byte halves), the kernels' batch_size and the
// sizes they derive from their launch ranges. Rows at or past batch_size are neither read nor
// stored; nothing else of the output is touched.
//
// They also take float and double buffers in the same layouts (activations, weight and output of
// that one type), which the kernels never see: those are converted to half tensors before a
// kernel runs and its half results converted back. The host implementations instead round each
// activation and weight to half as they read it, with the bits of that conversion (a double goes
// through float, a NaN becomes the quiet NaN of its sign), and widen each result into the
// output, so the output holds the bits of convert, kernel, convert back.
//
// Each engine defines both (host/fp16.cpp); the functions of namespace host call the engine in
// use.
#pragma once

#include <cstdint>

#include "host/entries.h"
#include "host/platform.h"

namespace host {

// The element type of a launch's buffers.
enum class fp16_elements { half, float32, float64 };

}  // namespace host

#define QUARVEL_HOST_FP16_DECLARATIONS(engine)                                                \
  namespace host::engine {                                                                    \
  void fp16_dim4096(const void* weight, const void* input, void* output, int64_t batch_size,  \
                    int64_t tiles, int64_t row_stride, fp16_elements elements);               \
  void fp16_dim11008(const void* weight, const void* input, void* output, int64_t batch_size, \
                     int64_t groups, int64_t row_stride, fp16_elements elements);             \
  }
QUARVEL_HOST_ENGINES(QUARVEL_HOST_FP16_DECLARATIONS)
#undef QUARVEL_HOST_FP16_DECLARATIONS

namespace host {

// True while launches run their host implementations (the fast host-kernel mode): a float or
// double call may then hand its own buffers to the launch instead of converting them first.
inline bool fp16_host_reads_wide() { return host_kernels_fast(); }

// gemmCommonDim4096Fp16V0: `tiles` feature tiles of [4096][16] halves (features 16t .. 16t + 15),
// activation rows of 4096 halves; writes halves 16t .. 16t + 15 of output rows 0 .. batch_size - 1,
// `row_stride` halves apart (16 * work-groups along dimension 0).
inline void fp16_dim4096(const void* weight, const void* input, void* output, int64_t batch_size,
                         int64_t tiles, int64_t row_stride,
                         fp16_elements elements = fp16_elements::half) {
#define QUARVEL_HOST_FP16(engine) &engine::fp16_dim4096,
  static constexpr void (*entries[])(const void*, const void*, void*, int64_t, int64_t, int64_t,
                                     fp16_elements) = {QUARVEL_HOST_ENGINES(QUARVEL_HOST_FP16)};
#undef QUARVEL_HOST_FP16
  entries[host_engine()](weight, input, output, batch_size, tiles, row_stride, elements);
}

// gemmCommonDim11008Fp16NoReshape: weight rows of 11008 halves, four per work-group (`groups`
// work-groups along dimension 0, features 4g .. 4g + 3), activation rows of 11008 halves; writes
// halves 0 .. 4 groups - 1 of output rows 0 .. batch_size - 1, `row_stride` halves apart
// (4 * work-groups along dimension 0).
inline void fp16_dim11008(const void* weight, const void* input, void* output, int64_t batch_size,
                          int64_t groups, int64_t row_stride,
                          fp16_elements elements = fp16_elements::half) {
#define QUARVEL_HOST_FP16(engine) &engine::fp16_dim11008,
  static constexpr void (*entries[])(const void*, const void*, void*, int64_t, int64_t, int64_t,
                                     fp16_elements) = {QUARVEL_HOST_ENGINES(QUARVEL_HOST_FP16)};
#undef QUARVEL_HOST_FP16
  entries[host_engine()](weight, input, output, batch_size, groups, row_stride, elements);
}

}  // namespace host
