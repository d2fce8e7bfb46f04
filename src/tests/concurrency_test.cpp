// batch_forward from several threads at once: the calls share the work-group pool, the
// per-thread buffers of the host implementations, the allocator and the profiler. Every call
// must give the bits that the same call gives alone. The cases make launches of varying sizes
// one after another (the generic vector form launches over the activations, then over the
// weight), in both host-kernel modes, with and without profiling.
//
// Also the range scheduler under the host implementations (host::parallel_ranges): threads take
// indices from the front of their own range and halves from the back of others', and every
// index must run exactly once however the takes interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ATen/ATen.h>
#include <sycl/sycl.hpp>
#include <xpu/control.h>

#include "host/platform.h"
#include "host/ranges.h"
#include "quarvel.h"

// How a failing case names its host-kernel mode (gtest finds it beside the type).
namespace hostsycl {
static void PrintTo(host_kernel_mode mode, std::ostream* os) {
  *os << (mode == host_kernel_mode::fast ? "fast" : "esimd");
}
}  // namespace hostsycl

namespace {

const c10::Device kXpu(c10::DeviceType::XPU, 0);

struct call_case {
  int qtype;
  int rows;
  int k;
  int n;
  at::ScalarType dtype;
  at::Tensor x, w, expected;
};

// Weight bytes of any layout with values that stay finite: every byte at most 0x2f, so every
// half scale is below 0.125 and every code small.
at::Tensor byte_weight(int qtype, int k, int n, std::mt19937& gen) {
  int64_t block_bytes = 0, block_weights = 0;
  switch (qtype) {
    case 2:
      block_bytes = 34, block_weights = 64;
      break;
    case 8:
      block_bytes = 68, block_weights = 64;
      break;
    case 27:
      block_bytes = 148, block_weights = 256;
      break;
    case 29:
      block_bytes = 50, block_weights = 64;
      break;
    default:
      ADD_FAILURE() << "no weight for qtype " << qtype;
  }
  const int64_t bytes = static_cast<int64_t>(n) * k / block_weights * block_bytes;
  at::Tensor cpu = at::empty({bytes}, at::kByte);
  auto* p = cpu.data_ptr<uint8_t>();
  for (int64_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(gen() % 0x30);
  return cpu.to(kXpu);
}

std::vector<call_case> make_cases() {
  std::mt19937 gen(11);
  std::vector<call_case> cases = {
      {2, 1, 512, 128, at::kHalf, {}, {}, {}},    // batch kernel, one row
      {2, 6, 512, 128, at::kFloat, {}, {}, {}},   // batch kernel, several rows
      {2, 20, 512, 128, at::kHalf, {}, {}, {}},   // tiled kernel
      {8, 3, 512, 128, at::kHalf, {}, {}, {}},    // vector kernel, exact rows
      {8, 13, 512, 128, at::kFloat, {}, {}, {}},  // vector kernel, generic form
      {27, 30, 512, 64, at::kHalf, {}, {}, {}},   // vector kernel, generic form
      {29, 2, 512, 96, at::kFloat, {}, {}, {}},   // vector kernel, exact rows
      {12, 4, 4096, 32, at::kHalf, {}, {}, {}},   // fp16 kernel
  };
  for (call_case& c : cases) {
    at::manual_seed(c.rows * 131 + c.qtype);
    c.x = (at::rand({c.rows, c.k}) * 2 - 1).to(c.dtype).to(kXpu);
    if (c.qtype == 12) {
      c.w = ((at::rand({c.n / 16, c.k, 16}) * 2 - 1) * 0.05).to(c.dtype).to(kXpu);
    } else {
      c.w = byte_weight(c.qtype, c.k, c.n, gen);
    }
  }
  return cases;
}

// Equal bits, or NaN in both (which NaN survives an operation is not fixed).
bool same_values(const at::Tensor& a, const at::Tensor& b) {
  at::Tensor x = a.cpu().to(at::kFloat).contiguous(), y = b.cpu().to(at::kFloat).contiguous();
  if (x.sizes() != y.sizes()) return false;
  const float* p = x.data_ptr<float>();
  const float* q = y.data_ptr<float>();
  for (int64_t i = 0; i < x.numel(); ++i) {
    if (std::isnan(p[i]) && std::isnan(q[i])) continue;
    if (std::memcmp(&p[i], &q[i], sizeof(float)) != 0) return false;
  }
  return true;
}

class Concurrency : public ::testing::TestWithParam<hostsycl::host_kernel_mode> {
 protected:
  void SetUp() override {
    mode_ = hostsycl::host_kernels();
    hostsycl::set_host_kernels(GetParam());
  }
  void TearDown() override { hostsycl::set_host_kernels(mode_); }
  hostsycl::host_kernel_mode mode_{};
};

TEST_P(Concurrency, EveryCallGivesItsBitsAlone) {
  std::vector<call_case> cases = make_cases();
  for (call_case& c : cases) {
    c.expected = batch_forward(c.x, c.w, c.qtype);
    ASSERT_EQ(c.expected.size(0), c.rows);
    ASSERT_EQ(c.expected.size(1), c.n);
  }
  const bool esimd = GetParam() == hostsycl::host_kernel_mode::esimd;
  for (bool profiling : {false, true}) {
    const uint64_t mark = profiling ? xpu::control::profile_begin() : 0;
    constexpr int kThreads = 8;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(esimd ? 600 : 400);
    std::atomic<long long> calls{0}, recorded_calls{0}, wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); std::chrono::steady_clock::now() < until; ++i) {
          const call_case& c = cases[i % cases.size()];
          try {
            at::Tensor y = batch_forward(c.x, c.w, c.qtype);
            if (!same_values(y, c.expected)) wrong.fetch_add(1);
          } catch (const std::exception&) {
            failed.fetch_add(1);
          }
          calls.fetch_add(1);
          if (c.qtype != 12) recorded_calls.fetch_add(1);  // the fp16 path makes no record
        }
      });
    }
    for (auto& th : threads) th.join();
    size_t dropped = 0;
    std::vector<xpu::control::record> records;
    if (profiling) records = xpu::control::profile_end(mark, &dropped);
    const std::string what =
        std::to_string(calls.load()) + " calls" + (profiling ? " while profiling" : "");
    EXPECT_GE(calls.load(), kThreads) << what;
    EXPECT_EQ(wrong.load(), 0) << what << ": results differ from the call alone";
    EXPECT_EQ(failed.load(), 0) << what << ": calls raised";
    if (profiling) {
      EXPECT_EQ(records.size() + dropped, static_cast<size_t>(recorded_calls.load())) << what;
    }
  }
}

// Runs every index of `count` through host::parallel_ranges `times` times and returns how many
// indices did not run exactly once a time.
int64_t ranges_miscounted(int64_t count, int times) {
  std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
  int64_t wrong = 0;
  for (int round = 1; round <= times; ++round) {
    host::parallel_ranges(count, [&](int64_t i) {
      runs[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
    });
    for (const auto& r : runs) wrong += r.load() != round;
  }
  return wrong;
}

TEST(RangeScheduler, EveryIndexRunsOnce) {
  const int64_t p = host::usable_processors();
  // Fewer indices than threads, as many, one more (a range of two), many small ranges (the
  // halves taken from the back down to single indices) and large ones.
  for (int64_t count : {int64_t{0}, int64_t{1}, int64_t{2}, p - 1, p, p + 1, 2 * p + 1,
                        int64_t{1000}, int64_t{65537}}) {
    EXPECT_EQ(ranges_miscounted(count, 20), 0) << count << " indices";
  }
}

TEST(RangeScheduler, CallersAtOnceAndFromInsidePoolTasks) {
  constexpr int kCallers = 6;
  std::atomic<int64_t> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] { wrong += ranges_miscounted(97 + 311 * t, 30); });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0) << "callers at once";

  // A call from a task of the pool runs on that thread alone.
  constexpr int64_t kTasks = 40, kInner = 53;
  std::vector<std::atomic<int>> runs(kTasks * kInner);
  host::parallel_for(kTasks, [&](int64_t task) {
    host::parallel_ranges(kInner, [&](int64_t i) { runs[task * kInner + i].fetch_add(1); });
  });
  int64_t nested_wrong = 0;
  for (const auto& r : runs) nested_wrong += r.load() != 1;
  EXPECT_EQ(nested_wrong, 0) << "calls from pool tasks";
}

INSTANTIATE_TEST_SUITE_P(Modes, Concurrency,
                         ::testing::Values(hostsycl::host_kernel_mode::fast,
                                           hostsycl::host_kernel_mode::esimd),
                         [](const ::testing::TestParamInfo<hostsycl::host_kernel_mode>& test) {
                           return ::testing::PrintToString(test.param);
                         });

}  // namespace
