// Launches whose work a host implementation does (hostsycl::host_parallel_for), the host-kernel
// mode, and parallel_run, the pool loop that host implementations run their work on.
#include <gtest/gtest.h>

#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A kernel type whose template instance the recorded name must show.
template <class T, int W>
struct host_kind {
  void operator()(sycl::nd_item<2>) const {}
};

namespace {

TEST(HostLaunch, RecordedAsItsKernelAndRunOnceOnTheSubmitter) {
  auto q = make_queue();
  int runs = 0;
  std::thread::id ran_on;
  const unsigned long line = __LINE__ + 1;
  auto e = q.submit([&](sycl::handler& h) {
    hostsycl::host_parallel_for<host_kind<sycl::half, 7>>(h, sycl::nd_range<2>({8, 96}, {4, 32}),
                                                          6144, [&] {
                                                            ++runs;
                                                            ran_on = std::this_thread::get_id();
                                                          });
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  const auto& info = hostsycl::info_of(e);
  EXPECT_EQ(info.kernel_name, "host_kind<sycl::half, 7>");
  EXPECT_EQ(info.dims, 2);
  EXPECT_EQ(info.global[0], 8u);
  EXPECT_EQ(info.global[1], 96u);
  EXPECT_EQ(info.local[0], 4u);
  EXPECT_EQ(info.local[1], 32u);
  EXPECT_EQ(info.slm_bytes, 6144u);
  EXPECT_EQ(info.queue_id, hostsycl::queue_id(q));
  EXPECT_EQ(info.loc.line_number(), line);

  // An empty range runs nothing and declares no local memory, as a kernel over it would.
  for (size_t g1 : {size_t{0}, size_t{32}}) {
    runs = 0;
    auto empty = q.submit([&](sycl::handler& h) {
      hostsycl::host_parallel_for<host_kind<float, 1>>(
          h, sycl::nd_range<2>({g1 == 0 ? 8u : 0u, g1}, {4, 32}), 4096, [&] { ++runs; });
    });
    EXPECT_EQ(runs, 0) << g1;
    EXPECT_EQ(hostsycl::info_of(empty).slm_bytes, 0u) << g1;
    EXPECT_EQ(hostsycl::info_of(empty).kernel_name, "host_kind<float, 1>") << g1;
  }
}

// Ranges parallel_for refuses are refused by host_parallel_for with the same message, before
// the body runs.
class HostLaunchRefusal : public ::testing::TestWithParam<refused_range> {};

TEST_P(HostLaunchRefusal, SameMessageAsTheKernelAndNothingRuns) {
  const refused_range c = GetParam();
  auto q = make_queue();
  int runs = 0;
  int* r = &runs;
  // One kernel type for both launches, so the messages name the same kernel.
  auto kernel1 = [=](sycl::nd_item<1>) { ++*r; };
  auto kernel2 = [=](sycl::nd_item<2>) { ++*r; };
  auto submit = [&](bool host) {
    return run_and_catch([&] {
      q.submit([&](sycl::handler& h) {
        if (c.global1 == 0) {
          sycl::nd_range<1> range(c.global0, c.local0);
          if (host)
            hostsycl::host_parallel_for<decltype(kernel1)>(h, range, 0, [r] { ++*r; });
          else
            h.parallel_for(range, kernel1);
        } else {
          sycl::nd_range<2> range({c.global0, c.global1}, {c.local0, c.local1});
          if (host)
            hostsycl::host_parallel_for<decltype(kernel2)>(h, range, 0, [r] { ++*r; });
          else
            h.parallel_for(range, kernel2);
        }
      });
    });
  };
  const std::string host_msg = submit(true);
  EXPECT_NE(host_msg.find(c.message), std::string::npos) << host_msg;
  EXPECT_EQ(host_msg, submit(false));
  EXPECT_EQ(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLaunchRefusal,
    ::testing::Values(
        refused_range{"not dividing", 100, 0, 64, 0, "does not divide global size 100"},
        refused_range{"not dividing 2d", 8, 10, 4, 4,
                      "does not divide global size 10 in dimension 1"},
        refused_range{"global beyond int", size_t{1} << 31, 0, 64, 0, "beyond 2^31 - 1"},
        refused_range{"product beyond int", size_t{1} << 16, size_t{1} << 16, 64, 64,
                      "global size of 4294967296 work-items is beyond 2^31 - 1"}),
    case_name<refused_range>);

TEST(HostLaunch, SecondActionRaisesWhicheverComesFirst) {
  auto q = make_queue();
  int runs = 0;
  int* r = &runs;
  sycl::nd_range<1> range(64, 64);
  auto kernel = [=](sycl::nd_item<1>) { ++*r; };
  const std::vector<std::pair<bool, bool>> orders = {{true, true}, {true, false}, {false, true}};
  for (auto [first_host, second_host] : orders) {
    const std::string msg = run_and_catch([&] {
      q.submit([&](sycl::handler& h) {
        for (bool host : {first_host, second_host}) {
          if (host)
            hostsycl::host_parallel_for<decltype(kernel)>(h, range, 0, [r] { ++*r; });
          else
            h.parallel_for(range, kernel);
        }
      });
    });
    EXPECT_NE(msg.find("only one action"), std::string::npos)
        << first_host << second_host << ": " << msg;
  }
  EXPECT_EQ(runs, 0);
}

// What the body throws reaches the submitter as it was thrown; the queue stays usable.
TEST(HostLaunch, BodyExceptionReachesTheSubmitter) {
  auto q = make_queue();
  try {
    q.submit([&](sycl::handler& h) {
      hostsycl::host_parallel_for<host_kind<int, 2>>(h, sycl::nd_range<2>({4, 4}, {2, 2}), 0, [] {
        throw std::runtime_error("input_size is 0");
      });
    });
    ADD_FAILURE() << "the body's exception did not reach the submitter";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "input_size is 0");
  }
  int runs = 0;
  q.submit([&](sycl::handler& h) {
    hostsycl::host_parallel_for<host_kind<int, 2>>(h, sycl::nd_range<2>({4, 4}, {2, 2}), 0,
                                                   [&] { ++runs; });
  });
  EXPECT_EQ(runs, 1);
}

// Every index in [0, count) runs exactly once, also for a count below the pool's threads, and
// for a parallel_run started from inside another one (it runs on the calling pool thread).
TEST(ParallelRun, EveryIndexExactlyOnce) {
  struct ctx_t {
    std::vector<std::atomic<int>> hits;
    long long inner = 0;
    std::vector<std::atomic<int>> inner_hits;
  };
  for (long long count : {0LL, 1LL, 2LL, 7LL, 1000LL, 100000LL}) {
    for (long long inner : {0LL, 37LL}) {
      if (inner && count > 1000) continue;
      ctx_t ctx;
      ctx.hits = std::vector<std::atomic<int>>(static_cast<size_t>(count));
      ctx.inner = inner;
      ctx.inner_hits = std::vector<std::atomic<int>>(static_cast<size_t>(count * inner));
      hostsycl::parallel_run(
          count,
          [](void* p, long long i) {
            auto& c = *static_cast<ctx_t*>(p);
            c.hits[static_cast<size_t>(i)].fetch_add(1);
            if (c.inner == 0) return;
            struct sub {
              ctx_t* c;
              long long outer;
            } s{&c, i};
            hostsycl::parallel_run(
                c.inner,
                [](void* q, long long j) {
                  auto& t = *static_cast<sub*>(q);
                  t.c->inner_hits[static_cast<size_t>(t.outer * t.c->inner + j)].fetch_add(1);
                },
                &s);
          },
          &ctx);
      long long wrong = 0, first = -1;
      for (long long i = 0; i < count; ++i)
        if (ctx.hits[static_cast<size_t>(i)].load() != 1 && wrong++ == 0) first = i;
      EXPECT_EQ(wrong, 0) << "count " << count << ": index " << first << " ran "
                          << (first >= 0 ? ctx.hits[static_cast<size_t>(first)].load() : 0)
                          << " times";
      for (long long i = 0; i < count * inner; ++i)
        ASSERT_EQ(ctx.inner_hits[static_cast<size_t>(i)].load(), 1)
            << "count " << count << ", inner index " << i;
    }
  }
}

// The host-kernel mode comes from HOSTXPU_KERNELS when it is first read and changes with
// set_host_kernels. Each case runs in a fresh process, whose mode has not been read yet.
[[noreturn]] void mode_from(const char* env, hostsycl::host_kernel_mode expected) {
  if (env)
    setenv("HOSTXPU_KERNELS", env, 1);
  else
    unsetenv("HOSTXPU_KERNELS");
  using hostsycl::host_kernel_mode;
  bool ok = hostsycl::host_kernels() == expected;
  // Read once: a later change of the environment does not matter.
  setenv("HOSTXPU_KERNELS", expected == host_kernel_mode::fast ? "esimd" : "fast", 1);
  ok = ok && hostsycl::host_kernels() == expected;
  const host_kernel_mode other =
      expected == host_kernel_mode::fast ? host_kernel_mode::esimd : host_kernel_mode::fast;
  hostsycl::set_host_kernels(other);
  ok = ok && hostsycl::host_kernels() == other;
  std::exit(ok ? 0 : 1);
}

[[noreturn]] void mode_from_bad_value() {
  setenv("HOSTXPU_KERNELS", "gpu", 1);
  const std::string msg = run_and_catch([] { hostsycl::host_kernels(); });
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(msg.empty() ? 1 : 0);
}

TEST(HostKernelModeDeathTest, ReadFromTheEnvironmentOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using hostsycl::host_kernel_mode;
  EXPECT_EXIT(mode_from(nullptr, host_kernel_mode::fast), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(mode_from("fast", host_kernel_mode::fast), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(mode_from("esimd", host_kernel_mode::esimd), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(mode_from_bad_value(), ::testing::ExitedWithCode(0),
              "HOSTXPU_KERNELS must be \"fast\" or \"esimd\", got \"gpu\"");
}

}  // namespace
