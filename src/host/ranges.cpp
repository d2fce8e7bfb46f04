// The range scheduler of the host implementations (host/ranges.h): baseline code, one copy for
// every engine.
#include "host/ranges.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include <hostsycl/host.hpp>

#include "host/platform.h"

namespace host {
namespace {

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

}  // namespace

int64_t usable_processors() { return hostsycl::parallel_threads(); }

void parallel_ranges(int64_t count, void (*body)(const void* ctx, int64_t i), const void* ctx) {
  const int64_t threads = std::min(count, usable_processors());
  if (threads <= 1 || count > int64_t{0xFFFFFFFF}) {
    parallel_for(count, [&](int64_t i) { body(ctx, i); });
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
      while (take_front(own, i)) body(ctx, i);
    } while (take_back_half(spans.get(), threads, own));
  });
}

}  // namespace host
