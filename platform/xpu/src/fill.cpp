// The fill kernel behind fill_ and zero_ of xpu tensors: one work-item per byte.
#include "fill.h"

#include <cstring>

namespace xpu::detail {
namespace {
constexpr std::size_t kGroupSize = 64;
}

sycl::event fill_bytes(sycl::queue& q, void* dst, std::size_t nbytes,
                       const uint8_t (&pattern)[kFillPattern]) {
  uint8_t pat[kFillPattern];
  std::memcpy(pat, pattern, kFillPattern);
  uint8_t* const base = static_cast<uint8_t*>(dst);
  const std::size_t global = (nbytes + kGroupSize - 1) / kGroupSize * kGroupSize;
  return q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(sycl::range<1>(global), sycl::range<1>(kGroupSize)),
                   [=](sycl::nd_item<1> it) {
                     const std::size_t i = it.get_global_id(0);
                     if (i < nbytes) base[i] = pat[i % kFillPattern];
                   });
  });
}

}  // namespace xpu::detail
