// The door between the extension module quarvel (module.cpp) and the library that implements it,
// libquarvel_module (module_library.cpp). The module is built for the baseline x86-64 instruction
// set and linked with nothing of this build; the library is built for x86-64-v3 with the rest of
// the module and linked with the host platform, whose libraries run code as they load (operator
// registrations, the xpu device's start-up). The module checks the CPU first and only then loads
// the library, so no code compiled for x86-64-v3 runs before the check.
#pragma once

#include <cstdint>

namespace at {
class Tensor;
}

namespace quarvel_module {

struct entry {
  // "" when every setting of the xpu device applied; otherwise the error of the first one that
  // failed, which names its variable (xpu/startup.h).
  const char* (*startup_error)();
  // batch_forward of quarvel.h.
  at::Tensor (*batch_forward)(at::Tensor input, at::Tensor weight, int64_t qtype);
};

// The name of the library's one exported function, `const entry* quarvel_module_entry()`, and the
// library's place: in the package hostxpu beside the module's file, with the host platform's
// libraries (in the build tree as where it is installed).
inline constexpr const char* kEntryName = "quarvel_module_entry";
inline constexpr const char* kLibraryPath = "hostxpu/libquarvel_module.so";

}  // namespace quarvel_module
