// The vector kernels' launches in the fast host-kernel mode: each format's weight planes handed
// to its host decoder, and the host implementation of the launched form run with the
// launcher's arguments.
#include <cstdint>

#include "common/fp4.h"
#include "common/fp6.h"
#include "common/int8_q8_0.h"
#include "common/q4k.h"
#include "common/q6k.h"
#include "common/vector_kernel.h"
#include "host/formats/fp4.h"
#include "host/formats/fp6.h"
#include "host/formats/q4_k.h"
#include "host/formats/q6_k.h"
#include "host/formats/q8_0.h"
#include "host/vector.h"

namespace {

template <class P>
const uint8_t* bytes(P* p) {
  return reinterpret_cast<const uint8_t*>(p);
}

host::fp4_decoder decoder_of(const fp4_weights::planes& p, int64_t k) {
  return host::fp4_decoder(p.weight, p.scales, k);
}
host::fp6_decoder decoder_of(const fp6_weights::planes& p, int64_t k) {
  return host::fp6_decoder(bytes(p.plane2), bytes(p.plane4), p.scales, k);
}
host::q8_0_decoder decoder_of(const q8_0_weights::planes& p, int64_t k) {
  return host::q8_0_decoder(p.weight, p.scales, k);
}
host::q4_k_decoder decoder_of(const q4_k_weights::planes& p, int64_t k) {
  return host::q4_k_decoder(p.quants, p.sub_scales, bytes(p.super_scales), k);
}
host::q6_k_decoder decoder_of(const q6_k_weights::planes& p, int64_t k) {
  return host::q6_k_decoder(bytes(p.plane2), bytes(p.plane4), bytes(p.sub_scales),
                            bytes(p.super_scale), k);
}

}  // namespace

namespace vector_kernel {

template <class W, class T>
void host_generic(const typename W::planes& planes, const T* input, T* output, uint64_t rows,
                  uint64_t in_features, uint64_t output_size) {
  const int64_t k = static_cast<int64_t>(in_features);
  host::vector_generic(decoder_of(planes, k), input, output, static_cast<int64_t>(rows), k,
                       static_cast<int64_t>(output_size));
}

template <class W, class T>
void host_exact_rows(const typename W::planes& planes, const T* input, T* output, uint64_t rows,
                     uint64_t in_features, uint64_t output_size) {
  const int64_t k = static_cast<int64_t>(in_features);
  host::vector_exact_rows(decoder_of(planes, k), input, output, static_cast<int64_t>(rows), k,
                          static_cast<int64_t>(output_size));
}

#define QUARVEL_VECTOR_HOST(FORM, W)                                                             \
  template void FORM<W, float>(const W::planes&, const float*, float*, uint64_t, uint64_t,       \
                               uint64_t);                                                        \
  template void FORM<W, sycl::half>(const W::planes&, const sycl::half*, sycl::half*, uint64_t,  \
                                    uint64_t, uint64_t);

QUARVEL_VECTOR_HOST(host_generic, fp4_weights)
QUARVEL_VECTOR_HOST(host_generic, fp6_weights)
QUARVEL_VECTOR_HOST(host_generic, q8_0_weights)
QUARVEL_VECTOR_HOST(host_generic, q4_k_weights)
QUARVEL_VECTOR_HOST(host_generic, q6_k_weights)
QUARVEL_VECTOR_HOST(host_exact_rows, fp4_weights)
QUARVEL_VECTOR_HOST(host_exact_rows, fp6_weights)
QUARVEL_VECTOR_HOST(host_exact_rows, q8_0_weights)

}  // namespace vector_kernel
