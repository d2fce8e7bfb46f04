// The dispatchers of the common path, one per format of formats.h: <name>_batch_forward. Each
// takes the activations, the weight and the freshly allocated output, the three sizes and the
// device class, checks the activations' dtype, picks one kernel instance and queues it on the
// activations' current stream. And the entry of each format: what a call needs of it.
#pragma once

#include <cstdint>

#include <ATen/ATen.h>

#include "device_class.h"
#include "formats.h"

#define QUARVEL_COMMON_DISPATCHER(name)                                                 \
  void name(at::Tensor input, at::Tensor weight, at::Tensor output, int64_t batch_size, \
            int64_t in_features, int64_t output_size, device_class cls)

#define QUARVEL_DECLARE_DISPATCHER(name, qtype, bytes, weights, family, tiled) \
  QUARVEL_COMMON_DISPATCHER(name##_batch_forward);
QUARVEL_FORMATS(QUARVEL_DECLARE_DISPATCHER)
#undef QUARVEL_DECLARE_DISPATCHER

using common_dispatcher = void (*)(at::Tensor input, at::Tensor weight, at::Tensor output,
                                   int64_t batch_size, int64_t in_features, int64_t output_size,
                                   device_class cls);

struct tiled_tables;  // launch/tiled_tables.h

// What a call needs of its format, found once by batch_forward and handed down: the format's
// line of the list, its dispatcher on the common path, and the tables of its tiled kernels (null
// for a format that the tiled kernels do not serve).
struct format_entry {
  const format_record* format;
  common_dispatcher dispatch;
  const tiled_tables* tiled;
};

// The entry of the format of `qtype`, or null for a qtype that is no format of the list.
const format_entry* find_format(int64_t qtype);
