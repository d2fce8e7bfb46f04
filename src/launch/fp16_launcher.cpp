// The launcher of the fp16 family and its instances: the kernel of the input width, queued
// directly on the current stream of the weight's device with no profiler record, for half
// activations and weights; and, in a build with host implementations, the same launches over
// float and double buffers, which only the host implementations read (they round every element
// to half as they load it, the bits of converting first) and which the dispatcher hands over
// only while they run.
#include <cassert>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include <c10/core/Device.h>
#include <c10/util/Half.h>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "formats/fp16.h"
#include "kernels/fp16.h"
#include "launch/fp16_dispatch.h"
#include "launch/submit.h"

// The element type of the launch's buffers as the host implementations name it: halves, or
// the float and double buffers that only they read.
template <class T>
constexpr int fp16_element_kind() {
  return std::is_same_v<T, float> ? 1 : std::is_same_v<T, double> ? 2 : 0;
}

// The submission of an fp16 kernel written as `kernel` over `range`, under its own code
// location and without a profiler record; in the fast host-kernel mode `host`, the kernel's host
// implementation (host/fp16.h), does the launch's work. Float and double buffers have no kernel
// that reads them: their launches always run `host`, whatever the mode has become since the
// dispatcher chose them (fp16_host_reads_wide).
template <class T, class K, int D>
static void launch_fp16(c10::Device device, const sycl::detail::code_location& location,
                        sycl::nd_range<D> range, const K& kernel, uint32_t slm_bytes,
                        std::function<void()> host) {
  if constexpr (fp16_element_kind<T>() == 0) {
    submit_kernel(device, location, range, kernel, slm_bytes, std::move(host));
  } else {
    submit_host_work<K>(device, location, range, slm_bytes, std::move(host));
  }
}

// The launcher (launch/fp16_dispatch.h).
template <class T>
void qlinear_xpu_kernel_fp16(const T* input, const T* weight, T* output, size_t input_size,
                             size_t in_features, size_t output_size, c10::Device device) {
  assert(in_features == fp16_format::tiled_width || in_features == fp16_format::plain_width);
  unsigned char* w = reinterpret_cast<unsigned char*>(const_cast<T*>(weight));
  unsigned char* x = reinterpret_cast<unsigned char*>(const_cast<T*>(input));
  unsigned char* o = reinterpret_cast<unsigned char*>(output);

  if (in_features == fp16_format::tiled_width) {
    // One work-group per tile of 16 features and chunk of 128 rows.
    sycl::range<2> global(64 * ((output_size + 15) / 16), (input_size + 127) / 128);
    sycl::range<2> local(64, 1);
    // The code location of these launches is a fixed value, not where this code sits.
    launch_fp16<T>(
        device, sycl::detail::code_location("fp16.cpp", "qlinear_xpu_kernel_fp16", 422, 5),
        sycl::nd_range<2>(global, local),
        [=](sycl::nd_item<2> it) SYCL_ESIMD_KERNEL {
          gemmCommonDim4096Fp16V0(w, x, o, static_cast<int>(input_size), it);
        },
        fp16_slm_bytes(fp16_format::tiled_width),
        fp16_host_work(fp16_element_kind<T>(), in_features, w, x, o, input_size, global));
  } else {
    // One work-group of 11 x 4 work-items per four features; it serves every row.
    sycl::range<2> global(11 * ((output_size + 3) / 4), 4);
    sycl::range<2> local(11, 4);
    // The code location of these launches is a fixed value, not where this code sits.
    launch_fp16<T>(
        device, sycl::detail::code_location("fp16.cpp", "qlinear_xpu_kernel_fp16", 432, 5),
        sycl::nd_range<2>(global, local),
        [=](sycl::nd_item<2> it) SYCL_ESIMD_KERNEL {
          gemmCommonDim11008Fp16NoReshape(w, x, o, static_cast<int>(input_size), it);
        },
        fp16_slm_bytes(fp16_format::plain_width),
        fp16_host_work(fp16_element_kind<T>(), in_features, w, x, o, input_size, global));
  }
}

// The instances: halves, and the buffers that only the host implementations read, in a build
// that has them.
#define QUARVEL_FP16_INSTANCE(T)                                                           \
  template void qlinear_xpu_kernel_fp16<T>(const T*, const T*, T*, size_t, size_t, size_t, \
                                           c10::Device);
QUARVEL_FP16_INSTANCE(c10::Half)
QUARVEL_HOST_READ_ELEMENTS(QUARVEL_FP16_INSTANCE)
#undef QUARVEL_FP16_INSTANCE
