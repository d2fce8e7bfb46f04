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
// Each engine defines both (host/engine/fp16.cpp); the functions of namespace host call the engine
// in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "formats/fp16.h"
#include "host/entries.h"
#include "host/platform.h"

namespace host {

// The element type of a launch's buffers.
enum class fp16_elements { half, float32, float64 };

}  // namespace host

#define QUARVEL_HOST_FP16_DECLARATIONS(engine, target)                                            \
  QUARVEL_ENGINE_DECLARE(                                                                         \
      engine, target,                                                                             \
      void fp16_dim4096(const void* weight, const void* input, void* output, int64_t batch_size,  \
                        int64_t tiles, int64_t row_stride, fp16_elements elements);               \
      void fp16_dim11008(const void* weight, const void* input, void* output, int64_t batch_size, \
                         int64_t groups, int64_t row_stride, fp16_elements elements);)
HOSTSYCL_ENGINES(QUARVEL_HOST_FP16_DECLARATIONS)
#undef QUARVEL_HOST_FP16_DECLARATIONS

namespace host {

// gemmCommonDim4096Fp16V0: `tiles` feature tiles of [4096][16] halves (features 16t .. 16t + 15),
// activation rows of 4096 halves; writes halves 16t .. 16t + 15 of output rows 0 .. batch_size - 1,
// `row_stride` halves apart (16 * work-groups along dimension 0).
inline void fp16_dim4096(const void* weight, const void* input, void* output, int64_t batch_size,
                         int64_t tiles, int64_t row_stride,
                         fp16_elements elements = fp16_elements::half) {
#define QUARVEL_HOST_FP16(engine, target) &engine::fp16_dim4096,
  static constexpr void (*entries[])(const void*, const void*, void*, int64_t, int64_t, int64_t,
                                     fp16_elements) = {HOSTSYCL_ENGINES(QUARVEL_HOST_FP16)};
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
#define QUARVEL_HOST_FP16(engine, target) &engine::fp16_dim11008,
  static constexpr void (*entries[])(const void*, const void*, void*, int64_t, int64_t, int64_t,
                                     fp16_elements) = {HOSTSYCL_ENGINES(QUARVEL_HOST_FP16)};
#undef QUARVEL_HOST_FP16
  entries[host_engine()](weight, input, output, batch_size, groups, row_stride, elements);
}

// The work of an fp16 kernel launch for its launcher: the kernel of `in_features`
// (fp16_format::tiled_width or plain_width) over `global0` work-items of dimension 0 for
// `batch_size` rows, over buffers of `elements`, in the engine in use.
inline std::function<void()> fp16_work(fp16_elements elements, size_t in_features,
                                       const unsigned char* weight, const unsigned char* input,
                                       unsigned char* output, uint64_t batch_size, size_t global0) {
  const int64_t rows = static_cast<int64_t>(batch_size);
  if (in_features == fp16_format::tiled_width) {
    // Output rows are 16 features a tile apart per tile, as the kernel computes them.
    const int64_t tiles = static_cast<int64_t>(global0 / 64);
    return [=] { fp16_dim4096(weight, input, output, rows, tiles, 16 * tiles, elements); };
  }
  // Output rows are four features a work-group apart, as the kernel computes them.
  const int64_t groups = static_cast<int64_t>(global0 / 11);
  return [=] { fp16_dim11008(weight, input, output, rows, groups, 4 * groups, elements); };
}

}  // namespace host
