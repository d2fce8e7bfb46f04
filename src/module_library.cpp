// libquarvel_module: the implementation of the extension module quarvel, which loads it once its
// CPU check has passed (module_entry.h). Built for x86-64-v3 and linked with quarvel_core and the
// host platform; the xpu device comes up (and reads its settings) as this library loads.
#include <xpu/startup.h>

#include "module_entry.h"
#include "quarvel.h"

namespace {

const char* startup_error() { return xpu::startup_error().c_str(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const quarvel_module::entry_header*
QUARVEL_MODULE_ENTRY() {
  static constexpr quarvel_module::entry entry{
      {quarvel_module::kEntryVersion, sizeof(quarvel_module::entry)},
      &startup_error,
      &batch_forward};
  return &entry.header;
}
