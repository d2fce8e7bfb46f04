#include "host/buffers.h"

#include <cassert>
#include <cstdint>
#include <vector>

namespace host {

float* thread_floats(int slot, size_t n) {
  assert(slot >= 0 && slot < thread_buffers);
  thread_local std::vector<float> buffers[thread_buffers];
  std::vector<float>& b = buffers[slot];
  if (b.size() < n) b.resize(n);
  return b.data();
}

uint16_t* thread_halves(size_t n) {
  thread_local std::vector<uint16_t> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

}  // namespace host
