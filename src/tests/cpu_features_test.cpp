// The refusal of the import-time CPU check: what it says for each combination of AVX2 and F16C.
#include <gtest/gtest.h>

#include <string>

#include "cpu_features.h"

namespace {

TEST(CpuFeatures, NamesWhatTheCpuLacks) {
  const std::string need = "quarvel is built for x86-64-v3 and needs AVX2 and F16C; ";
  struct row {
    bool avx2, f16c;
    std::string message;
  };
  for (const row& r : {row{true, true, ""}, row{false, true, need + "this CPU lacks AVX2"},
                       row{true, false, need + "this CPU lacks F16C"},
                       row{false, false, need + "this CPU lacks AVX2 and F16C"}}) {
    EXPECT_EQ(missing_cpu_features(r.avx2, r.f16c), r.message)
        << "avx2 " << r.avx2 << ", f16c " << r.f16c;
  }
}

}  // namespace
