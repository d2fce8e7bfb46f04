// The import-time check of the CPU: the module is built for x86-64-v3, whose AVX2 and F16C
// instructions its code uses; on a CPU without them it must refuse to load rather than stop on
// an illegal instruction.
#pragma once

#include <string>

// The message that names what the CPU lacks of AVX2 and F16C, or "" when it has both.
inline std::string missing_cpu_features(bool avx2, bool f16c) {
  if (avx2 && f16c) return "";
  const std::string missing = !avx2 && !f16c ? "AVX2 and F16C" : !avx2 ? "AVX2" : "F16C";
  return "quarvel is built for x86-64-v3 and needs AVX2 and F16C; this CPU lacks " + missing;
}
