// The thread pool that runs the work-groups of a launch.
//
// A launch is finished when its last work-group is finished, not when every thread of the pool
// has checked in: threads claim work-group indices from one shared ticket, so a thread that the
// operating system schedules late (on a machine busy with builds or other tests) finds no work
// left and simply goes back to sleep instead of holding the launch up by a time slice. Idle
// threads spin briefly (kIdleSpin) for the next launch, then sleep on a futex.
//
// The launch protocol. The ticket word holds the launch's generation and its next index. A
// launch is published in three steps: the ticket is closed under the new generation (its index
// part set to kClosed, which no index reaches), then the body, context and count are stored,
// each with release, then the ticket is opened at index 0 with release. A worker loads the
// ticket first (acquire), then the fields (acquire), and claims an index only by a
// compare-exchange on the ticket word it read. If any field it read already belongs to a newer
// launch, that launch's closing store happened before the field store it saw, so the ticket no
// longer holds the worker's generation and the claim fails: a successful claim proves that the
// fields are those of the claimed index's own launch. Since the claimed index has not run yet,
// that launch has not returned and its context is alive until the worker counts the index as
// done; after that the worker touches only the pool's own fields.
#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <hostsycl/host.hpp>

#include "executor.hpp"

namespace hostsycl {
namespace {

using body_fn = void (*)(void*, long long);

thread_local bool tls_pool_worker = false;

class pool {
 public:
  explicit pool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) std::thread([this] { worker(); }).detach();
    workers_ = workers;
  }

  void run(long long count, body_fn body, void* ctx) {
    std::lock_guard<std::mutex> lock(publish_);
    const uint64_t gen = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
    ticket_.store(gen << 32 | kClosed, std::memory_order_relaxed);
    body_.store(body, std::memory_order_release);
    ctx_.store(ctx, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    done_.store(0, std::memory_order_relaxed);
    ticket_.store(gen << 32, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    const long long helpers = std::min<long long>(count - 1, workers_);
    for (long long i = 0; i < helpers; ++i) wake_.notify_one();

    // A kernel that launches another from this thread runs it inline instead of waiting for
    // the pool it occupies.
    tls_pool_worker = true;
    work();
    tls_pool_worker = false;
    long long d = done_.load(std::memory_order_acquire);
    for (int spin = 0; d < count && spin < 4000; ++spin) {
      _mm_pause();
      d = done_.load(std::memory_order_acquire);
    }
    while (d < count) {
      done_.wait(d, std::memory_order_acquire);
      d = done_.load(std::memory_order_acquire);
    }
  }

 private:
  // The index part of a ticket whose launch is being published: above every count, so nothing
  // can be claimed from it.
  static constexpr uint64_t kClosed = 0xffffffffu;

  // Claims and runs indices of the launch the ticket holds until none is left or a newer launch
  // started.
  void work() {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    const uint64_t gen = t >> 32;
    body_fn body = body_.load(std::memory_order_acquire);
    void* ctx = ctx_.load(std::memory_order_acquire);
    const long long count = count_.load(std::memory_order_acquire);
    for (;;) {
      if ((t >> 32) != gen) return;
      const long long index = static_cast<long long>(t & 0xffffffffu);
      if (index >= count) return;  // exhausted, or closed for publishing
      if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
        continue;
      // The claim succeeded on generation gen: body, ctx and count are that launch's (see the
      // protocol at the top of this file), and the launch waits for this index.
      body(ctx, index);
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) done_.notify_one();
      t = ticket_.load(std::memory_order_acquire);
    }
  }

  // An idle worker spins this long for the next launch before it sleeps: long enough to catch
  // launches that follow one another from a loop (a few microseconds apart), short enough that
  // threads waiting for a caller busy elsewhere (tests, model code between layers) give their
  // processors back. Measured in time, not pauses: a pause takes from about 10 to 140 cycles, by
  // processor.
  static constexpr std::chrono::microseconds kIdleSpin{50};

  void worker() {
    tls_pool_worker = true;
    uint32_t seen = wake_.load(std::memory_order_acquire);
    for (;;) {
      uint32_t now = wake_.load(std::memory_order_acquire);
      if (now == seen) {
        const auto until = std::chrono::steady_clock::now() + kIdleSpin;
        for (unsigned spin = 1; now == seen; ++spin) {
          _mm_pause();
          now = wake_.load(std::memory_order_acquire);
          if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
      }
      if (now == seen) {
        wake_.wait(seen, std::memory_order_acquire);
        continue;
      }
      seen = now;
      work();
    }
  }

  std::mutex publish_;
  unsigned workers_ = 0;
  std::atomic<body_fn> body_{nullptr};
  std::atomic<void*> ctx_{nullptr};
  std::atomic<long long> count_{0};
  std::atomic<long long> done_{0};
  std::atomic<uint64_t> ticket_{0};  // generation << 32 | next index
  std::atomic<uint32_t> wake_{0};
};

// The processors this process may run on (its affinity mask, as set by taskset or a container),
// else every processor of the machine. One thread per processor, the caller included: more
// would only take turns on the same cores.
unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned pool_threads() {
  static const unsigned n = usable_processors();
  return n;
}

pool& the_pool() {
  // Never destroyed: its detached threads may still be asleep in it when the process exits.
  static pool* p = new pool(pool_threads() - 1);
  return *p;
}

}  // namespace

int parallel_threads() { return static_cast<int>(pool_threads()); }

void parallel_run(long long count, void (*body)(void*, long long), void* ctx) {
  if (count <= 0) return;
  if (count == 1 || tls_pool_worker || pool_threads() <= 1) {
    for (long long i = 0; i < count; ++i) body(ctx, i);
    return;
  }
  the_pool().run(count, body, ctx);
}

}  // namespace hostsycl
