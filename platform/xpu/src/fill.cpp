// The fill kernel behind fill_ and zero_ of xpu tensors.
#include "fill.h"

#include <cstring>

#include <sycl/ext/intel/esimd.hpp>

namespace xpu::detail {
namespace {

constexpr int kVector = 64;               // bytes per block store
constexpr std::size_t kItemBytes = 2048;  // bytes per work-item
constexpr std::size_t kGroupSize = 16;    // work-items per work-group

template <int K>
ESIMD_INLINE void store_piece(uint8_t* p, std::size_t& off, std::size_t& left,
                              sycl::ext::intel::esimd::simd<uint8_t, kVector>& v)
    SYCL_ESIMD_FUNCTION {
  using namespace sycl::ext::intel::esimd;
  if (left >= K) {
    simd<uint8_t, K> piece = v.template select<K, 1>(off % kFillPattern);
    block_store<uint8_t, K>(p + off, piece, element_aligned);
    off += K;
    left -= K;
  }
}

}  // namespace

sycl::event fill_bytes(sycl::queue& q, void* dst, std::size_t nbytes,
                       const uint8_t (&pattern)[kFillPattern]) {
  // The pattern travels as four 32-bit words, so the kernel reads no memory but its target.
  uint32_t words[kFillPattern / 4];
  std::memcpy(words, pattern, sizeof words);
  uint8_t* const base = static_cast<uint8_t*>(dst);
  const std::size_t items = (nbytes + kItemBytes - 1) / kItemBytes;
  const std::size_t global = (items + kGroupSize - 1) / kGroupSize * kGroupSize;
  return q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(sycl::range<1>(global), sycl::range<1>(kGroupSize)),
                   [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
                     using namespace sycl::ext::intel::esimd;
                     const std::size_t begin = it.get_global_id(0) * kItemBytes;
                     if (begin >= nbytes) return;  // spare work-item
                     simd<uint32_t, kVector / 4> w;
                     for (int i = 0; i < 4; ++i) w.template select<4, 4>(i) = words[i];
                     simd<uint8_t, kVector> v = w.template bit_cast_view<uint8_t>();
                     uint8_t* const p = base + begin;
                     std::size_t left = nbytes - begin < kItemBytes ? nbytes - begin : kItemBytes;
                     std::size_t off = 0;
                     for (; left >= kVector; off += kVector, left -= kVector)
                       block_store<uint8_t, kVector>(p + off, v, element_aligned);
                     store_piece<32>(p, off, left, v);
                     store_piece<16>(p, off, left, v);
                     store_piece<8>(p, off, left, v);
                     store_piece<4>(p, off, left, v);
                     store_piece<2>(p, off, left, v);
                     store_piece<1>(p, off, left, v);
                   });
  });
}

}  // namespace xpu::detail
