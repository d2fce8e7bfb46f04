// The dispatchers and entries of formats.h: the dispatcher of a format is its family's dispatcher
// template (batch_family_forward, vector_family_forward, fp16_family_forward) for its format
// type.
#include "launch/dispatchers.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "launch/batch_dispatch.h"
#include "launch/format_headers.h"
#include "launch/fp16_dispatch.h"
#include "launch/tiled_tables.h"
#include "launch/vector_dispatch.h"

// The rows of the list as the build read them (QUARVEL_BUILD_FORMATS, launch/format_headers.h)
// when it wrote the instance sources: they must be the rows the compiler reads.
struct build_row {
  const char* name;
  kernel_family family;
  bool tiled;
};
#define QUARVEL_BUILD_ROW(name, family, tiled) build_row{#name, kernel_family::family, tiled},
static constexpr build_row build_rows[] = {QUARVEL_BUILD_FORMATS(QUARVEL_BUILD_ROW)};
#undef QUARVEL_BUILD_ROW
static constexpr bool build_read_the_list() {
  if (std::size(build_rows) != std::size(format_list)) return false;
  for (size_t i = 0; i < std::size(format_list); ++i) {
    const build_row& r = build_rows[i];
    const format_record& f = format_list[i];
    if (std::string_view(r.name) != f.name || r.family != f.family || r.tiled != f.tiled) {
      return false;
    }
  }
  return true;
}
static_assert(build_read_the_list(),
              "the build wrote the launch layer from other rows than those of formats.h");

#define QUARVEL_DEFINE_DISPATCHER(name, qtype, bytes, weights, family, tiled)              \
  QUARVEL_COMMON_DISPATCHER(name##_batch_forward) {                                        \
    family##_family_forward<name##_format>(input, weight, output, batch_size, in_features, \
                                           output_size, cls);                              \
  }
QUARVEL_FORMATS(QUARVEL_DEFINE_DISPATCHER)
#undef QUARVEL_DEFINE_DISPATCHER

// The tables of format F's tiled kernels, or null where they do not serve it.
template <class F, bool TILED>
static constexpr const tiled_tables* tiled_tables_for() {
  if constexpr (TILED) {
    return &tiled_tables_of<F>;
  } else {
    return nullptr;
  }
}

#define QUARVEL_FORMAT_ENTRY(name, qtype, bytes, weights, family, tiled) \
  format_entry{&format_of_qtype(qtype), &name##_batch_forward,           \
               tiled_tables_for<name##_format, tiled>()},
static constexpr format_entry format_entries[] = {QUARVEL_FORMATS(QUARVEL_FORMAT_ENTRY)};
#undef QUARVEL_FORMAT_ENTRY

const format_entry* find_format(int64_t qtype) {
  for (const format_entry& e : format_entries) {
    if (e.format->qtype == qtype) return &e;
  }
  return nullptr;
}
