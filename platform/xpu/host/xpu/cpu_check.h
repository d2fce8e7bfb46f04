// The import-time check of the CPU. The host platform and quarvel are built for x86-64-v3; on a
// CPU without one of its features their code would stop on an illegal instruction, so each
// Python module checks the CPU first, from code built for the baseline x86-64 instruction set,
// and refuses to load with a message that names what is missing.
#pragma once

#include <array>
#include <string>

namespace xpu {

// The features of x86-64-v3 beyond x86-64-v2 (AVX comes with AVX2), in the order the message
// names them.
inline constexpr std::array<const char*, 7> x86_64_v3_features = {"AVX2", "BMI1",  "BMI2", "F16C",
                                                                  "FMA",  "LZCNT", "MOVBE"};

// Which of x86_64_v3_features this CPU has. Inline, so that it is compiled with the flags of the
// file that calls it: call it only from a file built for the baseline instruction set.
inline std::array<bool, 7> cpu_x86_64_v3_features() {
  __builtin_cpu_init();
  return {__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("bmi") != 0,
          __builtin_cpu_supports("bmi2") != 0, __builtin_cpu_supports("f16c") != 0,
          __builtin_cpu_supports("fma") != 0,  __builtin_cpu_supports("lzcnt") != 0,
          __builtin_cpu_supports("movbe") != 0};
}

// The refusal of module `who` on a CPU with the features `has`, or "" when it has them all.
inline std::string missing_cpu_features(const std::string& who, const std::array<bool, 7>& has) {
  std::string missing;
  int count = 0, left = 0;
  for (bool h : has) left += h ? 0 : 1;
  for (size_t i = 0; i < has.size(); ++i) {
    if (has[i]) continue;
    ++count;
    if (count > 1) missing += count == left ? " and " : ", ";
    missing += x86_64_v3_features[i];
  }
  if (missing.empty()) return "";
  return who + " is built for x86-64-v3 and needs AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE; " +
         "this CPU lacks " + missing;
}

}  // namespace xpu
