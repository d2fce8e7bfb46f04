// The order in which the host implementations hand out their work: each thread of the
// platform's pool works through a contiguous range of indices in ascending order, so that when
// indices stand for consecutive weight rows a thread reads its part of the weight as one forward
// stream, which the hardware prefetcher follows ahead of the decode.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "host/platform.h"

namespace host {

// The processors this process may run on (its affinity mask when it was first asked), which is
// the platform pool's thread count, the calling thread included.
inline int64_t usable_processors() {
  static const int64_t n = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
      return static_cast<int64_t>(CPU_COUNT(&set));
    }
    return std::max<int64_t>(1, std::thread::hardware_concurrency());
  }();
  return n;
}

namespace range_detail {

// The indices [begin, end) that one thread works through: begin in the low 32 bits, end in the
// high 32 bits, so that one compare-exchange takes an index from the front or a part from the
// back. Each on a cache line of its own: its thread takes from it at every index.
struct alignas(64) span {
  std::atomic<uint64_t> range;
};

constexpr uint64_t pack(uint64_t begin, uint64_t end) { return begin | end << 32; }
constexpr uint32_t begin_of(uint64_t v) { return static_cast<uint32_t>(v); }
constexpr uint32_t end_of(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
constexpr uint32_t left_in(uint64_t v) {
  return begin_of(v) < end_of(v) ? end_of(v) - begin_of(v) : 0;
}

// Takes the first index of s into i; false if s is empty.
inline bool take_front(span& s, int64_t& i) {
  uint64_t v = s.range.load(std::memory_order_acquire);
  while (left_in(v) > 0) {
    if (s.range.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      i = begin_of(v);
      return true;
    }
  }
  return false;
}

// Takes the back half (rounded up) of the span with the most indices left into `into`; false
// once every span is empty.
inline bool take_back_half(span* spans, int64_t count, span& into) {
  for (;;) {
    span* victim = nullptr;
    uint64_t seen = 0;
    for (int64_t t = 0; t < count; ++t) {
      const uint64_t v = spans[t].range.load(std::memory_order_acquire);
      if (left_in(v) > left_in(seen)) {
        victim = &spans[t];
        seen = v;
      }
    }
    if (victim == nullptr) return false;
    const uint32_t end = end_of(seen);
    const uint32_t split = end - (left_in(seen) + 1) / 2;
    if (victim->range.compare_exchange_strong(seen, pack(begin_of(seen), split),
                                              std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      into.range.store(pack(split, end), std::memory_order_release);
      return true;
    }
  }
}

}  // namespace range_detail

// Runs body(i) for i in [0, count) on the platform's thread pool and the calling thread, each
// thread working through a contiguous range of indices in ascending order: one range per
// processor, and a thread whose range is done takes the back half of the largest range left
// (so no thread idles at the end while indices remain, and a thread the operating system does
// not schedule leaves its range to the others). Consecutive indices of a thread touch adjacent
// memory when the indices stand for consecutive rows, which the hardware prefetcher follows.
// body must not throw.
template <class F>
inline void parallel_ranges(int64_t count, const F& body) {
  using namespace range_detail;
  const int64_t threads = std::min(count, usable_processors());
  if (threads <= 1 || count > int64_t{0xFFFFFFFF}) {
    parallel_for(count, body);
    return;
  }
  std::unique_ptr<span[]> spans(new span[static_cast<size_t>(threads)]);
  for (int64_t t = 0; t < threads; ++t) {
    spans[t].range.store(pack(static_cast<uint64_t>(count * t / threads),
                              static_cast<uint64_t>(count * (t + 1) / threads)),
                         std::memory_order_relaxed);
  }
  parallel_for(threads, [&](int64_t t) {
    span& own = spans[t];
    do {
      int64_t i;
      while (take_front(own, i)) body(i);
    } while (take_back_half(spans.get(), threads, own));
  });
}

}  // namespace host
