// The refusal of the import-time CPU check: what it says for the features a CPU lacks.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <xpu/cpu_check.h>

namespace {

std::array<bool, 7> lacking(std::initializer_list<int> missing) {
  std::array<bool, 7> has;
  has.fill(true);
  for (int i : missing) has[static_cast<size_t>(i)] = false;
  return has;
}

TEST(CpuCheck, NamesWhatTheCpuLacks) {
  const std::string need =
      " is built for x86-64-v3 and needs AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE; this CPU "
      "lacks ";
  struct row {
    std::initializer_list<int> missing;
    std::string lacks;
  };
  for (const row& r :
       {row{{}, ""}, row{{0}, "AVX2"}, row{{3}, "F16C"}, row{{6}, "MOVBE"},
        row{{0, 3}, "AVX2 and F16C"}, row{{1, 2, 5}, "BMI1, BMI2 and LZCNT"},
        row{{0, 1, 2, 3, 4, 5, 6}, "AVX2, BMI1, BMI2, F16C, FMA, LZCNT and MOVBE"}}) {
    const std::string want = r.lacks.empty() ? "" : "hostxpu" + need + r.lacks;
    EXPECT_EQ(xpu::missing_cpu_features("hostxpu", lacking(r.missing)), want) << r.lacks;
  }
}

// This machine runs the test suite, so it has every feature the build needs.
TEST(CpuCheck, ThisCpuPasses) {
  EXPECT_EQ(xpu::missing_cpu_features("quarvel", xpu::cpu_x86_64_v3_features()), "");
}

}  // namespace
