// The door between the extension module quarvel (module.cpp) and the library that implements it,
// libquarvel_module (module_library.cpp). The module is built for the baseline x86-64 instruction
// set and linked with nothing of this build; the library is built for x86-64-v3 with the rest of
// the module and linked with the host platform, whose libraries run code as they load (operator
// registrations, the xpu device's start-up). The module checks the CPU first and only then loads
// the library, so no code compiled for x86-64-v3 runs before the check.
//
// The module trusts nothing of the library before it has seen that the library speaks this
// header's layout: the entry's name carries the layout's version, so a library of a build with
// another layout has no such entry, and the table begins with its version and size, which the
// module compares before it reads anything else. A library of another build is refused with an
// ImportError that names it, and so is a table of this layout that the module cannot call: a null
// function, or a startup_error that returns null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace at {
class Tensor;
}

// The version of the layout of `entry`: raise it with every change of the table (a field added,
// removed, moved or retyped, or a function's signature changed). Layout 1 was the table without
// a header, returned by `quarvel_module_entry`.
#define QUARVEL_MODULE_ENTRY_VERSION 2

#define QUARVEL_MODULE_ENTRY_NAME_OF(version) quarvel_module_entry_v##version
#define QUARVEL_MODULE_ENTRY_NAME_FOR(version) QUARVEL_MODULE_ENTRY_NAME_OF(version)
// The library's one exported function, `extern "C" const entry_header* QUARVEL_MODULE_ENTRY()`:
// quarvel_module_entry_v2 for layout 2. It returns the header of its `entry`, which the module
// takes for the whole table only once the header's version and size are this layout's.
#define QUARVEL_MODULE_ENTRY QUARVEL_MODULE_ENTRY_NAME_FOR(QUARVEL_MODULE_ENTRY_VERSION)
#define QUARVEL_MODULE_STRING_OF(name) #name
#define QUARVEL_MODULE_STRING(name) QUARVEL_MODULE_STRING_OF(name)

namespace quarvel_module {

// The first fields of the table in every layout from 2 on, checked before anything else is read.
struct entry_header {
  uint32_t version;  // QUARVEL_MODULE_ENTRY_VERSION
  uint32_t size;     // sizeof(entry)
};

struct entry {
  entry_header header;
  // "" when every setting of the xpu device applied; otherwise the error of the first one that
  // failed, which names its variable (xpu/startup.h). Never null.
  const char* (*startup_error)();
  // batch_forward of quarvel.h.
  at::Tensor (*batch_forward)(at::Tensor input, at::Tensor weight, int64_t qtype);
};

// The header is the table's first member of a standard-layout struct, so a pointer to it is a
// pointer to the table.
static_assert(std::is_standard_layout_v<entry> && offsetof(entry, header) == 0);
// The size of layout 2's table on x86-64: a change of `entry` that moves its size without a raise
// of QUARVEL_MODULE_ENTRY_VERSION fails here, and a raise asks for the new layout's size here.
static_assert(QUARVEL_MODULE_ENTRY_VERSION == 2 && sizeof(entry) == 24,
              "the entry table changed: raise QUARVEL_MODULE_ENTRY_VERSION and state the size "
              "of the new layout's table here");

inline constexpr uint32_t kEntryVersion = QUARVEL_MODULE_ENTRY_VERSION;
inline constexpr const char* kEntryName = QUARVEL_MODULE_STRING(QUARVEL_MODULE_ENTRY);

// The library's place, relative to the folder of the module's real file (symbolic links
// resolved): a folder of quarvel's own beside the module, in the build tree as where it is
// installed; the library finds the host platform's libraries in the package hostxpu through its
// run path.
inline constexpr const char* kLibraryPath = "quarvel.libs/libquarvel_module.so";

}  // namespace quarvel_module
