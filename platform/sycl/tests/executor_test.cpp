// Launch geometry, work-item identity, barriers and error reporting of the executor.
#include <gtest/gtest.h>

#include <sycl/ext/intel/esimd.hpp>
#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

#include "test_support.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

// A launcher template whose instance the recorded kernel name must reveal.
template <class T, int W>
sycl::event launch_named(sycl::queue& q) {
  return q.submit(
      [&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(W, W), [=](sycl::nd_item<1>) {}); });
}

namespace {

template <int D>
sycl::event fill_ids(sycl::queue& q, sycl::nd_range<D> r, std::vector<size_t>& out) {
  size_t* o = out.data();
  return q.submit([&](sycl::handler& h) {
    h.parallel_for(r, [=](sycl::nd_item<D> it) SYCL_ESIMD_KERNEL {
      size_t* p = o + it.get_global_linear_id() * 4;
      p[0] = it.get_global_id(0);
      p[1] = it.get_local_linear_id();
      p[2] = it.get_group_linear_id();
      p[3] = D == 2 ? it.get_global_id(1) : it.get_local_id(0);
    });
  });
}

TEST(Executor, WorkItemIdentity1D) {
  auto q = make_queue();
  std::vector<size_t> out(192 * 4, ~size_t{0});
  fill_ids<1>(q, sycl::nd_range<1>(192, 64), out);
  for (size_t g = 0; g < 192; ++g) {
    EXPECT_EQ(out[g * 4 + 0], g);
    EXPECT_EQ(out[g * 4 + 1], g % 64);
    EXPECT_EQ(out[g * 4 + 2], g / 64);
    EXPECT_EQ(out[g * 4 + 3], g % 64);
  }
}

TEST(Executor, WorkItemIdentity2D) {
  // Dimension 1 varies fastest: linear id = id0 * range1 + id1.
  auto q = make_queue();
  const size_t G0 = 4, G1 = 6, L0 = 2, L1 = 3;
  std::vector<size_t> out(G0 * G1 * 4, ~size_t{0});
  fill_ids<2>(q, sycl::nd_range<2>({G0, G1}, {L0, L1}), out);
  for (size_t i0 = 0; i0 < G0; ++i0)
    for (size_t i1 = 0; i1 < G1; ++i1) {
      const size_t* p = &out[(i0 * G1 + i1) * 4];
      EXPECT_EQ(p[0], i0);
      EXPECT_EQ(p[3], i1);
      EXPECT_EQ(p[1], (i0 % L0) * L1 + i1 % L1);
      EXPECT_EQ(p[2], (i0 / L0) * (G1 / L1) + i1 / L1);
    }
}

// Work-item i of each group publishes a value in local memory, waits at a barrier, then reads
// its neighbour's; without a real barrier the early work-items would read values not yet
// written. Every group writes its own ids, so groups sharing local memory would also show.
struct barrier_case {
  size_t global0, global1, local0, local1;  // global1 == 0: a 1-D launch
};

// How a failing case names its shape (also the CTest name).
void PrintTo(const barrier_case& c, std::ostream* os) {
  if (c.global1 == 0)
    *os << "global " << c.global0 << ", local " << c.local0;
  else
    *os << "global " << c.global0 << "x" << c.global1 << ", local " << c.local0 << "x" << c.local1;
}

class BarrierExchange : public ::testing::TestWithParam<barrier_case> {};

TEST_P(BarrierExchange, NeighbourSeesValueAfterBarrier) {
  const barrier_case c = GetParam();
  auto q = make_queue();
  const size_t n = c.global0 * (c.global1 == 0 ? 1 : c.global1);
  const size_t wg = c.local0 * (c.global1 == 0 ? 1 : c.local1);
  std::vector<int> seen(n * 2, -2);
  int* s = seen.data();
  // gl: an index unique over the launch, grouped by work-group.
  auto body = [=](size_t gl, size_t ll) {
    using namespace sycl::ext::intel::esimd;
    slm_init(static_cast<uint32_t>(wg * 4));
    const uint32_t next = static_cast<uint32_t>((ll + 1) % wg) * 4;
    slm_scalar_store<int>(static_cast<uint32_t>(ll) * 4, static_cast<int>(gl) * 3);
    barrier();
    s[gl * 2] = slm_scalar_load<int>(next);
    barrier();
    slm_scalar_store<int>(static_cast<uint32_t>(ll) * 4, static_cast<int>(gl) * 5);
    barrier();
    s[gl * 2 + 1] = slm_scalar_load<int>(next);
  };
  if (c.global1 == 0) {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(c.global0, c.local0),
                     [=](sycl::nd_item<1> it) { body(it.get_global_id(0), it.get_local_id(0)); });
    });
  } else {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<2>({c.global0, c.global1}, {c.local0, c.local1}),
                     [=](sycl::nd_item<2> it) {
                       body(it.get_group_linear_id() * wg + it.get_local_linear_id(),
                            it.get_local_linear_id());
                     });
    });
  }
  for (size_t gl = 0; gl < n; ++gl) {
    const size_t next = gl / wg * wg + (gl % wg + 1) % wg;
    ASSERT_EQ(seen[gl * 2], static_cast<int>(next) * 3) << "work-item " << gl;
    ASSERT_EQ(seen[gl * 2 + 1], static_cast<int>(next) * 5) << "work-item " << gl;
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, BarrierExchange,
                         ::testing::Values(barrier_case{64, 0, 1, 0}, barrier_case{64, 0, 16, 0},
                                           barrier_case{128, 0, 32, 0}, barrier_case{256, 0, 64, 0},
                                           barrier_case{8, 12, 4, 4}, barrier_case{4, 64, 2, 32}));

// Work-items that do not all reach the same barriers must fail the launch, never hang.
struct divergent_case {
  const char* what;
  int (*barriers)(size_t local_id);
};

// How a failing case names its barrier pattern.
void PrintTo(const divergent_case& c, std::ostream* os) { *os << c.what; }

class DivergentBarrier : public ::testing::TestWithParam<divergent_case> {};

TEST_P(DivergentBarrier, RaisesNamingTheKernel) {
  auto q = make_queue();
  auto count = GetParam().barriers;
  const std::string msg = run_and_catch([&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(128, 64), [=](sycl::nd_item<1> it) {
        for (int i = count(it.get_local_id(0)); i > 0; --i) sycl::ext::intel::esimd::barrier();
      });
    });
  });
  EXPECT_NE(msg.find("divergent barrier"), std::string::npos) << msg;
  EXPECT_NE(msg.find("RaisesNamingTheKernel"), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DivergentBarrier,
    ::testing::Values(
        divergent_case{"first item has none", [](size_t l) { return l == 0 ? 0 : 1; }},
        divergent_case{"only first item", [](size_t l) { return l == 0 ? 1 : 0; }},
        divergent_case{"last item one more", [](size_t l) { return l == 63 ? 3 : 2; }},
        divergent_case{"middle item one fewer", [](size_t l) { return l == 31 ? 1 : 2; }}),
    case_name<divergent_case>);

// Launch geometry the runtime must refuse before running anything.
class RefusedGeometry : public ::testing::TestWithParam<refused_range> {};

TEST_P(RefusedGeometry, RaisesAndRunsNothing) {
  const refused_range c = GetParam();
  auto q = make_queue();
  std::atomic<int> ran{0};
  std::atomic<int>* r = &ran;
  const std::string msg = run_and_catch([&] {
    q.submit([&](sycl::handler& h) {
      if (c.global1 == 0)
        h.parallel_for(sycl::nd_range<1>(c.global0, c.local0), [=](sycl::nd_item<1>) { ++*r; });
      else
        h.parallel_for(sycl::nd_range<2>({c.global0, c.global1}, {c.local0, c.local1}),
                       [=](sycl::nd_item<2>) { ++*r; });
    });
  });
  EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  EXPECT_EQ(ran.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedGeometry,
    ::testing::Values(
        refused_range{"not dividing", 100, 0, 64, 0, "does not divide global size 100"},
        refused_range{"not dividing 2d", 8, 10, 4, 4,
                      "does not divide global size 10 in dimension 1"},
        refused_range{"local zero", 64, 0, 0, 0, "local size 0"},
        refused_range{"global beyond int", size_t{1} << 31, 0, 64, 0, "beyond 2^31 - 1"},
        refused_range{"product beyond int", size_t{1} << 16, size_t{1} << 16, 64, 64,
                      "beyond 2^31 - 1"},
        refused_range{"group too large", 4096, 0, 2048, 0, "work-group size 2048"}),
    case_name<refused_range>);

TEST(Executor, ZeroSizeRangeRunsNothing) {
  auto q = make_queue();
  std::atomic<int> ran{0};
  std::atomic<int>* r = &ran;
  for (auto [g0, g1] : {std::pair<size_t, size_t>{0, 0}, {0, 4}, {4, 0}}) {
    auto e = q.submit([&](sycl::handler& h) {
      if (g1 == 0 && g0 == 0)
        h.parallel_for(sycl::nd_range<1>(0, 64), [=](sycl::nd_item<1>) { ++*r; });
      else
        h.parallel_for(sycl::nd_range<2>({g0, g1}, {4, 4}), [=](sycl::nd_item<2>) { ++*r; });
    });
    EXPECT_EQ(hostsycl::info_of(e).global[0], g0);
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(Executor, SecondActionRaises) {
  auto q = make_queue();
  const std::string msg = run_and_catch([&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(64, 64), [=](sycl::nd_item<1>) {});
      h.parallel_for(sycl::nd_range<1>(64, 64), [=](sycl::nd_item<1>) {});
    });
  });
  EXPECT_NE(msg.find("only one action"), std::string::npos) << msg;
}

// An exception inside one work-item stops the launch and names the kernel; the queue stays usable.
TEST(Executor, WorkItemErrorStopsLaunch) {
  auto q = make_queue();
  for (bool with_barrier : {false, true}) {
    const std::string msg = run_and_catch([&] {
      q.submit([&](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<1>(1024, 64), [=](sycl::nd_item<1> it) {
          if (with_barrier) sycl::ext::intel::esimd::barrier();
          if (it.get_global_id(0) == 700) sycl::detail::kernel_error("item 700 gave up");
          if (with_barrier) sycl::ext::intel::esimd::barrier();
        });
      });
    });
    EXPECT_NE(msg.find("item 700 gave up"), std::string::npos) << msg;
    EXPECT_NE(msg.find("WorkItemErrorStopsLaunch"), std::string::npos) << msg;
  }
  std::vector<size_t> out(64 * 4);
  fill_ids<1>(q, sycl::nd_range<1>(64, 64), out);
  EXPECT_EQ(out[63 * 4], 63u);
}

// When a work-group fails, its work-items suspended at barriers are unwound: the destructors of
// their locals run, for an error in one work-item as for a divergent barrier.
TEST(Executor, FailedGroupUnwindsSuspendedWorkItems) {
  static std::atomic<int> destroyed;
  struct guard {
    ~guard() { ++destroyed; }
  };
  struct unwind_case {
    const char* what;
    void (*body)(size_t local_id);
    const char* message;
  };
  const unwind_case cases[] = {
      {"error after the first barrier",
       [](size_t l) {
         guard g;
         sycl::ext::intel::esimd::barrier();
         if (l == 40) sycl::detail::kernel_error("item 40 gave up");
         sycl::ext::intel::esimd::barrier();
       },
       "item 40 gave up"},
      {"half the items end early",
       [](size_t l) {
         guard g;
         if (l < 32) sycl::ext::intel::esimd::barrier();
       },
       "divergent barrier"},
  };
  auto q = make_queue();
  for (const auto& c : cases) {
    destroyed = 0;
    auto body = c.body;
    const std::string msg = run_and_catch([&] {
      q.submit([&](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<1>(64, 64),
                       [=](sycl::nd_item<1> it) { body(it.get_local_id(0)); });
      });
    });
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
    EXPECT_EQ(destroyed.load(), 64) << c.what;
  }
}

// A work-item that launches a kernel runs the inner launch on its own thread; the inner
// work-groups have fibers and local memory of their own, so the outer group's suspended
// work-items and local memory survive it.
TEST(Executor, LaunchFromAWorkItemKeepsTheOuterGroup) {
  auto q = make_queue();
  std::vector<int> seen(8, -1), inner(4, -1);
  int* s = seen.data();
  int* in = inner.data();
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(8, 8), [=](sycl::nd_item<1> it) {
      using namespace sycl::ext::intel::esimd;
      const uint32_t l = static_cast<uint32_t>(it.get_local_id(0));
      slm_init<32>();
      slm_scalar_store<int>(l * 4, static_cast<int>(100 + l));
      barrier();
      if (l == 5) {
        sycl::queue inner_q(hostsycl::make_device(0));
        inner_q.submit([&](sycl::handler& ih) {
          ih.parallel_for(sycl::nd_range<1>(4, 4), [=](sycl::nd_item<1> jt) {
            const uint32_t k = static_cast<uint32_t>(jt.get_local_id(0));
            slm_init<16>();
            slm_scalar_store<int>(k * 4, static_cast<int>(k));
            barrier();
            in[k] = slm_scalar_load<int>(((k + 1) % 4) * 4);
          });
        });
      }
      barrier();
      s[l] = slm_scalar_load<int>(((l + 1) % 8) * 4);
    });
  });
  for (int l = 0; l < 8; ++l) EXPECT_EQ(seen[l], 100 + (l + 1) % 8) << l;
  for (int k = 0; k < 4; ++k) EXPECT_EQ(inner[k], (k + 1) % 4) << k;
}

TEST(Executor, EventRecordsLaunch) {
  auto q = make_queue();
  auto e = launch_named<sycl::half, 32>(q);
  const auto& info = hostsycl::info_of(e);
  const std::string name = info.kernel_name;
  EXPECT_EQ(name.substr(0, name.find('(')), "launch_named<sycl::half, 32>") << name;
  EXPECT_NE(name.find("{lambda(sycl::nd_item<1>)#1}"), std::string::npos) << name;
  EXPECT_EQ(info.dims, 1);
  EXPECT_EQ(info.global[0], 32u);
  EXPECT_EQ(info.local[0], 32u);

  // The default code location is the caller's.
  const unsigned long line = __LINE__ + 1;
  auto e2 = q.submit(
      [](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(1, 1), [=](sycl::nd_item<1>) {}); });
  EXPECT_EQ(std::string(hostsycl::info_of(e2).loc.function_name()), "TestBody");
  EXPECT_EQ(hostsycl::info_of(e2).loc.line_number(), line);
  EXPECT_EQ(hostsycl::info_of(e2).loc.column_number(), 21u);  // the call's opening parenthesis
  EXPECT_NE(std::string(hostsycl::info_of(e2).loc.file_name()).find("executor_test.cpp"),
            std::string::npos);

  sycl::detail::code_location explicit_loc("utils.h", "submit_kernel", 25, 29);
  auto e3 = q.submit([](sycl::handler&) {}, explicit_loc);
  EXPECT_EQ(hostsycl::info_of(e3).loc.column_number(), 29u);
  EXPECT_EQ(hostsycl::info_of(e3).kernel_name, "");
}

// Several host threads launching at once, each on its own queue, share the thread pool: every
// launch must still run each of its work-items exactly once.
TEST(Executor, ConcurrentLaunchesFromHostThreads) {
  constexpr int kThreads = 4, kLaunches = 40, kItems = 2048;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &errors] {
      auto q = make_queue();
      std::vector<int> hits(kItems);
      int* h = hits.data();
      for (int l = 0; l < kLaunches; ++l) {
        const int groups = 1 + (l % 2) * 31;  // alternate one and 32 work-groups
        q.submit([&](sycl::handler& cgh) {
          cgh.parallel_for(sycl::nd_range<1>(groups * 64, 64),
                           [=](sycl::nd_item<1> it) { ++h[it.get_global_id(0)]; });
        });
      }
      for (int i = 0; i < kItems; ++i) {
        const int expected = i < 64 ? kLaunches : kLaunches / 2;
        if (hits[i] != expected && errors[t].empty())
          errors[t] =
              "work-item " + std::to_string(i) + " ran " + std::to_string(hits[i]) + " times";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
}

// The pool has one thread per processor the process may run on. Run in a fresh process whose
// affinity is cut to two processors before its first launch: work-groups that each take a
// while end up on at most two threads.
[[noreturn]] void launch_on_two_processors() {
  cpu_set_t allowed, two;
  sched_getaffinity(0, sizeof allowed, &allowed);
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &two);
      ++n;
    }
  }
  sched_setaffinity(0, sizeof two, &two);
  constexpr int groups = 48;
  std::vector<std::thread::id> ran(groups);
  std::thread::id* r = ran.data();
  auto q = make_queue();
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(groups, 1), [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      r[it.get_group(0)] = std::this_thread::get_id();
    });
  });
  std::sort(ran.begin(), ran.end());
  const long threads = std::unique(ran.begin(), ran.end()) - ran.begin();
  std::fprintf(stderr, "%ld threads ran the work-groups\n", threads);
  std::exit(threads <= 2 ? 0 : 1);
}

TEST(ExecutorDeathTest, PoolIsSizedByTheAffinityMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(launch_on_two_processors(), ::testing::ExitedWithCode(0), "");
}

TEST(Devices, PropertiesAreSharedPerIndex) {
  hostsycl::set_device_properties(5, "Test GPU", 16, 0x1234);
  auto d = hostsycl::make_device(5);
  sycl::queue q(d);
  EXPECT_EQ(q.get_device().get_info<sycl::info::device::name>(), "Test GPU");
  hostsycl::set_device_properties(5, "Other GPU", 8, 0x4321);
  EXPECT_EQ(d.get_info<sycl::info::device::name>(), "Other GPU");
  EXPECT_EQ(d.get_info<sycl::ext::intel::info::device::gpu_eu_simd_width>(), 8u);
  EXPECT_EQ(d.get_info<sycl::ext::intel::info::device::device_id>(), 0x4321u);
  EXPECT_NE(hostsycl::queue_id(q), hostsycl::queue_id(make_queue()));
  sycl::queue copy = q;
  EXPECT_EQ(hostsycl::queue_id(copy), hostsycl::queue_id(q));
}

}  // namespace
