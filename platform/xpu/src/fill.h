// The fill kernel: repeats a byte pattern over a span of xpu memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

namespace xpu::detail {

// Length of the pattern; its period (the element size) must divide it.
constexpr std::size_t kFillPattern = 16;

// Writes bytes [0, nbytes) of dst with pattern[i % kFillPattern]; nbytes must be a multiple of the
// pattern's period. Returns the completed event of the launch.
sycl::event fill_bytes(sycl::queue& q, void* dst, std::size_t nbytes,
                       const uint8_t (&pattern)[kFillPattern]);

}  // namespace xpu::detail
