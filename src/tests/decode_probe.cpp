// decode_rows of decode_probe.h for the engine this file is compiled for.
#include "decode_probe.h"

#include "formats.h"
#include "formats/fp4.h"
#include "formats/fp6.h"
#include "formats/fp8_e4m3.h"
#include "formats/fp8_e5m2.h"
#include "formats/q4_0.h"
#include "formats/q4_0_woq.h"
#include "formats/q4_1.h"
#include "formats/q4_k.h"
#include "formats/q6_k.h"
#include "formats/q8_0.h"
#include "host/engine/decoders/fp4.h"
#include "host/engine/decoders/fp6.h"
#include "host/engine/decoders/fp8_e4m3.h"
#include "host/engine/decoders/fp8_e5m2.h"
#include "host/engine/decoders/q4_0.h"
#include "host/engine/decoders/q4_0_woq.h"
#include "host/engine/decoders/q4_1.h"
#include "host/engine/decoders/q4_k.h"
#include "host/engine/decoders/q6_k.h"
#include "host/engine/decoders/q8_0.h"

QUARVEL_ENGINE_BEGIN
namespace probe {

template <class F, class L>
void decode_rows(const uint8_t* buffer, int64_t in_features, int64_t rows, float* out) {
  const auto decoder = [&] {
    if constexpr (format_of_qtype(L::qtype).family == kernel_family::batch) {
      const uint8_t* scales = nullptr;  // none for a format without a scale plane
      if constexpr (L::scale_bytes > 0) {
        scales = buffer + L::scale_plane(in_features, static_cast<uint64_t>(rows));
      }
      return decoder_of<F>::make(buffer, scales, in_features);
    } else {
      return decoder_of<F>::make(F::planes_of(buffer, in_features, static_cast<uint64_t>(rows)),
                                 in_features);
    }
  }();
  constexpr int BW = decltype(decoder)::block_weights;
  for (int64_t n = 0; n < rows; ++n) {
    for (int64_t b = 0; b < in_features / BW; ++b) {
      decoder.decode(n, b, out + n * in_features + b * BW);
    }
  }
}

#define QUARVEL_DECODE_ROWS(format)                                                             \
  template void decode_rows<format##_format, format##_layout>(const uint8_t*, int64_t, int64_t, \
                                                              float*);
QUARVEL_DECODE_ROWS(q4_0)
QUARVEL_DECODE_ROWS(q4_1)
QUARVEL_DECODE_ROWS(q4_0_woq)
QUARVEL_DECODE_ROWS(q8_0)
QUARVEL_DECODE_ROWS(fp8_e4m3)
QUARVEL_DECODE_ROWS(fp8_e5m2)
QUARVEL_DECODE_ROWS(fp4)
QUARVEL_DECODE_ROWS(fp6)
QUARVEL_DECODE_ROWS(q4_k)
QUARVEL_DECODE_ROWS(q6_k)

}  // namespace probe
QUARVEL_ENGINE_END
