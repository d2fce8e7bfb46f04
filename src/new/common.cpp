// The tiled kernels of the new path are not built yet; calls that the new path
// admits are refused until they are.
#include "new/common.h"

#include <stdexcept>

at::Tensor batch_forward_new(at::Tensor, at::Tensor, int64_t, int64_t, int64_t, int, int) {
  throw std::runtime_error("batch forward: the new path (9 to 64 rows) is not built yet");
}
