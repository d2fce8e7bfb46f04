// A planted fault for the check of the engines' code (engine_code.py): an inline helper outside
// every engine's namespace that is compiled inside the avx512 engine's target region, as it would
// be if a header holding it were included inside the region. The wide engine vectorises its loop
// (float to unsigned conversion, which only AVX-512 has in vector form), so the copy the linker
// keeps needs AVX-512 wherever it is called from. The check must name it, and not the same helper
// compiled at the baseline.
#include <cstdint>

#include <hostsycl/engines.h>

#include "host/region.h"

__attribute__((noinline)) inline void baseline_to_unsigned(const float* in, uint32_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(in[i]);
}

QUARVEL_REGION_BEGIN("avx512f,avx512bw,avx512dq,avx512vl")
__attribute__((noinline)) inline void planted_to_unsigned(const float* in, uint32_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(in[i]);
}

namespace host::avx512 {
void convert(const float* in, uint32_t* out, int n) {
  planted_to_unsigned(in, out, n);
  baseline_to_unsigned(in, out, n);
}
}  // namespace host::avx512
QUARVEL_REGION_END
