// The check that a family's list of formats with their instance records names the formats of
// that family in formats.h, shared by the families' table headers.
#pragma once

#include <cstddef>
#include <string_view>

#include "formats.h"

// Whether `names` (a family list's formats) holds every format of `family` in formats.h once,
// and no other name.
template <size_t N>
constexpr bool lists_family(const char* const (&names)[N], kernel_family family) {
  size_t in_family = 0;
  for (const format_record& f : format_list) {
    if (f.family != family) continue;
    ++in_family;
    size_t found = 0;
    for (const char* name : names) found += std::string_view(name) == f.name ? 1 : 0;
    if (found != 1) return false;
  }
  return in_family == N;
}
