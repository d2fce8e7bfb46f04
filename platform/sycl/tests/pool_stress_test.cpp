// Stress of the work-group pool's launch protocol: consecutive parallel_run launches of varying
// counts, from one and from several submitting threads, with every thread of the process squeezed
// onto fewer processors than the pool has threads, so that workers are preempted in the middle of
// a launch and come back late. Each launch's context lives on its submitter's stack and dies when
// parallel_run returns. A body checks that its launch is still running and that its index is in
// range; after each launch every index must have run exactly once.
#include <gtest/gtest.h>
#include <sched.h>

#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxSubmitters = 4;
constexpr long long kMaxCount = 64;
constexpr uint64_t kDead = ~uint64_t{0};

// The launch each submitter has running, 0 between its launches.
std::atomic<uint64_t> running[kMaxSubmitters];

struct tally {
  std::atomic<long long> launches{0};
  std::atomic<long long> late{0};          // bodies of a launch that had already returned
  std::atomic<long long> out_of_range{0};  // indices at or past the launch's count
  std::atomic<long long> twice{0};         // indices run more than once
  std::atomic<long long> never{0};         // indices not run before their launch returned
};
tally counts;

struct launch_context {
  std::atomic<uint64_t> id;
  int submitter;
  long long count;
  std::atomic<int> hits[kMaxCount];
};

void body(void* p, long long index) {
  auto& c = *static_cast<launch_context*>(p);
  const uint64_t id = c.id.load(std::memory_order_acquire);
  if (id == kDead || running[c.submitter].load(std::memory_order_acquire) != id) {
    counts.late.fetch_add(1);
    return;
  }
  if (index < 0 || index >= c.count) {
    counts.out_of_range.fetch_add(1);
    return;
  }
  c.hits[index].fetch_add(1, std::memory_order_relaxed);
  // A little work of varying length, so that workers finish out of step.
  volatile unsigned spin = static_cast<unsigned>(index * 7 % 13);
  while (spin) spin = spin - 1;
}

void submit_launches(int submitter, std::chrono::steady_clock::time_point until) {
  uint64_t next_id = static_cast<uint64_t>(submitter) << 48;
  long long count = 1;
  while (std::chrono::steady_clock::now() < until) {
    for (int burst = 0; burst < 64; ++burst) {
      // Counts grow from 2 to 64 and start over: each launch larger than the one before is the
      // case where a late worker could take the old launch's exhausted ticket for a new index.
      count = count >= kMaxCount ? 2 : count + 1;
      launch_context c;
      c.id.store(++next_id, std::memory_order_relaxed);
      c.submitter = submitter;
      c.count = count;
      for (auto& h : c.hits) h.store(0, std::memory_order_relaxed);
      running[submitter].store(next_id, std::memory_order_release);
      hostsycl::parallel_run(count, &body, &c);
      running[submitter].store(0, std::memory_order_release);
      c.id.store(kDead, std::memory_order_release);
      for (long long i = 0; i < count; ++i) {
        const int h = c.hits[i].load(std::memory_order_relaxed);
        if (h == 0) counts.never.fetch_add(1);
        if (h > 1) counts.twice.fetch_add(1);
      }
      counts.launches.fetch_add(1);
    }
  }
}

// Pins every thread of this process to three of its processors (one fewer where it has at most
// three) for the lifetime of the object, and restores each thread's own affinity afterwards.
class squeezed_processors {
 public:
  squeezed_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    const int keep = std::max(1, std::min(3, CPU_COUNT(&allowed) - 1));
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < keep; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &few);
        ++taken;
      }
    }
    for (pid_t tid : threads()) {
      cpu_set_t own;
      if (sched_getaffinity(tid, sizeof own, &own) != 0) continue;
      saved_.push_back({tid, own});
      sched_setaffinity(tid, sizeof few, &few);
    }
  }
  ~squeezed_processors() {
    for (auto& [tid, own] : saved_) sched_setaffinity(tid, sizeof own, &own);
  }

 private:
  static std::vector<pid_t> threads() {
    std::vector<pid_t> ids;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::stoi(e->d_name)));
      }
      closedir(d);
    }
    return ids;
  }
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

void stress(int submitters, std::chrono::milliseconds length) {
  counts.launches = 0;
  counts.late = 0;
  counts.out_of_range = 0;
  counts.twice = 0;
  counts.never = 0;
  // The pool starts its threads on first use: start them before squeezing them.
  launch_context warm;
  warm.id.store(1);
  warm.submitter = 0;
  warm.count = 2;
  running[0].store(1);
  hostsycl::parallel_run(2, &body, &warm);
  running[0].store(0);

  squeezed_processors squeeze;
  const auto until = std::chrono::steady_clock::now() + length;
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s) threads.emplace_back(submit_launches, s, until);
  for (auto& t : threads) t.join();

  const std::string what = std::to_string(counts.launches.load()) + " launches from " +
                           std::to_string(submitters) + " submitter(s)";
  EXPECT_GT(counts.launches.load(), 0) << what;
  EXPECT_EQ(counts.late.load(), 0) << what << ": bodies ran for a launch that had returned";
  EXPECT_EQ(counts.out_of_range.load(), 0) << what << ": indices ran past their launch's count";
  EXPECT_EQ(counts.twice.load(), 0) << what << ": indices ran more than once";
  EXPECT_EQ(counts.never.load(), 0) << what << ": indices had not run when their launch returned";
}

TEST(PoolStress, ConsecutiveLaunchesFromOneSubmitter) {
  stress(1, std::chrono::milliseconds(1500));
}

TEST(PoolStress, ConsecutiveLaunchesFromSeveralSubmitters) {
  stress(kMaxSubmitters, std::chrono::milliseconds(1500));
}

}  // namespace
