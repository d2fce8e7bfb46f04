// The order in which the host implementations hand out their work: each thread of the
// platform's pool works through a contiguous range of indices in ascending order, so that when
// indices stand for consecutive weight rows a thread reads its part of the weight as one forward
// stream, which the hardware prefetcher follows ahead of the decode.
#pragma once

#include <cstdint>

namespace host {

// The processors this process may run on (its affinity mask when the platform's pool was made),
// which is the pool's thread count, the calling thread included.
int64_t usable_processors();

// Runs body(ctx, i) for i in [0, count) on the platform's thread pool and the calling thread,
// each thread working through a contiguous range of indices in ascending order: one range per
// processor, and a thread whose range is done takes the back half of the largest range left
// (so no thread idles at the end while indices remain, and a thread the operating system does
// not schedule leaves its range to the others). Consecutive indices of a thread touch adjacent
// memory when the indices stand for consecutive rows, which the hardware prefetcher follows.
// body must not throw. Baseline code (ranges.cpp), shared by every engine.
void parallel_ranges(int64_t count, void (*body)(const void* ctx, int64_t i), const void* ctx);

// The same for a callable body(i).
template <class F>
inline void parallel_ranges(int64_t count, const F& body) {
  parallel_ranges(
      count, [](const void* ctx, int64_t i) { (*static_cast<const F*>(ctx))(i); },
      static_cast<const void*>(&body));
}

}  // namespace host
