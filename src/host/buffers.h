// Per-thread float buffers of the host implementations, kept between calls so that repeated
// launches neither allocate nor fault in pages. Defined once, for the baseline (buffers.cpp):
// the engines share them, and no engine's objects hold code of the buffers' containers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// The buffers a thread has, numbered 0 to thread_buffers - 1.
inline constexpr int thread_buffers = 4;

// Buffer `slot` of the calling thread, grown to at least n floats.
float* thread_floats(int slot, size_t n);

// The calling thread's buffer of halves (as their bits), grown to at least n.
uint16_t* thread_halves(size_t n);

}  // namespace host
