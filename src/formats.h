// The list of the weight formats that batch_forward serves. Every qtype fact of the module comes
// from it: the block tables of the size derivation, the family of kernels that serves a format on
// the common path, the set of formats with tiled kernels, each format's dispatcher and entry
// (launch/dispatchers.h), and the launch layer's instance sources, which the build writes from
// the rows below (src/CMakeLists.txt).
//
// Plain constants only (no device and no host code), so that format headers, kernels, launchers
// and the module entry can all include it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// X(name, qtype, block bytes, block weights, kernel family, tiled), one line per format:
//   name           formats/<name>.h defines <name>_layout, the format's layout, which the
//                  device decode and the host decoder both read, and <name>_format, the device
//                  decode; its dispatcher is <name>_batch_forward
//   block bytes    bytes of one quantization block, every plane of the weight buffer counted
//   block weights  weights of one block (fp16: 0 and 0, its output size comes from the shape of
//                  the weight tensor, which holds plain halves)
//   kernel family  the kernels of the common path: batch (the batch-kernel template), vector (the
//                  vector kernels) or fp16 (the two fp16 kernels)
//   tiled          whether the tiled kernels serve the format for 9 to 64 rows
// The build reads these rows too: keep each on a line of its own, in this form.
#define QUARVEL_FORMATS(X)             \
  X(q4_0, 2, 34, 64, batch, true)      \
  X(q4_1, 3, 36, 64, batch, true)      \
  X(q8_0, 8, 68, 64, vector, false)    \
  X(fp16, 12, 0, 0, fp16, false)       \
  X(fp8_e4m3, 15, 68, 64, batch, true) \
  X(fp4, 16, 34, 64, vector, false)    \
  X(fp8_e5m2, 19, 68, 64, batch, true) \
  X(q6_k, 26, 210, 256, vector, false) \
  X(q4_k, 27, 148, 256, vector, false) \
  X(fp6, 29, 50, 64, vector, false)    \
  X(q4_0_woq, 34, 34, 64, batch, true)

// Qtypes whose blocks the size derivation knows although no kernel of this build serves them (a
// call derives its output size, then finds no path). X(qtype, block bytes, block weights). A new
// format takes one of these whose block is its own, and its entry leaves this list.
// clang-format off
#define QUARVEL_SIZED_QTYPES(X)                                                     \
  X(6, 44, 64) X(7, 44, 64) X(9, 36, 32) X(10, 34, 64) X(11, 26, 64) X(21, 66, 256) \
  X(22, 74, 256) X(23, 84, 256) X(24, 50, 256) X(25, 56, 256) X(28, 176, 256)
// clang-format on

// The kernels that serve a format on the common path.
enum class kernel_family { batch, vector, fp16 };

struct format_record {
  const char* name;
  int qtype;
  uint32_t block_bytes;
  uint32_t block_weights;
  kernel_family family;
  bool tiled;
};

#define QUARVEL_FORMAT_RECORD(name, qtype, bytes, weights, family, tiled) \
  format_record{#name, qtype, bytes, weights, kernel_family::family, tiled},
inline constexpr format_record format_list[] = {QUARVEL_FORMATS(QUARVEL_FORMAT_RECORD)};
#undef QUARVEL_FORMAT_RECORD

// The record of a qtype of the list, for compile-time checks of the format headers (a qtype
// outside the list is no constant expression). A call finds its format once, through
// find_format (launch/dispatchers.h).
constexpr const format_record& format_of_qtype(int qtype) {
  for (const format_record& f : format_list) {
    if (f.qtype == qtype) return f;
  }
  throw "no format of the list has this qtype";
}

// The name that the list gives a layout type: listed_name<q4_0_layout>::value is "q4_0". A
// layout header checks its own qtype against the list through it (formats/layout.h).
template <class L>
struct listed_name;
#define QUARVEL_FORMAT_LAYOUT_NAME(name, qtype, bytes, weights, family, tiled) \
  struct name##_layout;                                                        \
  template <>                                                                  \
  struct listed_name<name##_layout> {                                          \
    static constexpr std::string_view value = #name;                           \
  };
QUARVEL_FORMATS(QUARVEL_FORMAT_LAYOUT_NAME)
#undef QUARVEL_FORMAT_LAYOUT_NAME

// The format type of a qtype, for launchers whose template parameters name the format by its
// qtype (the tiled kernels' vec_batch_kernel): format_type<2>::type is q4_0_format (defined in
// formats/q4_0.h).
template <int QTYPE>
struct format_type;
#define QUARVEL_FORMAT_TYPE(name, qtype, bytes, weights, family, tiled) \
  struct name##_format;                                                 \
  template <>                                                           \
  struct format_type<qtype> {                                           \
    using type = name##_format;                                         \
  };
QUARVEL_FORMATS(QUARVEL_FORMAT_TYPE)
#undef QUARVEL_FORMAT_TYPE

// The size derivation's tables as its callers know them, indexed by qtype 0 to max_qtype (0: no
// block format): the output size of a byte weight is bytes / block bytes * block weights /
// in_features with exactly these values. They are fixed: no format changes them, a format takes a
// qtype they already size for its block (formats_take_sized_qtypes below).
inline constexpr int max_qtype = 34;
// clang-format off
inline constexpr std::array<uint64_t, max_qtype + 1> fixed_block_bytes = {
    0, 0, 34, 36, 0, 0, 44, 44, 68, 36, 34, 26, 0, 0, 0, 68, 34, 0,
    0, 68, 0, 66, 74, 84, 50, 56, 210, 148, 176, 50, 0, 0, 0, 0, 34};
inline constexpr std::array<int32_t, max_qtype + 1> fixed_block_size = {
    0, 0, 64, 64, 0, 0, 64, 64, 64, 32, 64, 64, 0, 0, 0, 64, 64, 0,
    0, 64, 0, 256, 256, 256, 256, 256, 256, 256, 256, 64, 0, 0, 0, 0, 64};
// clang-format on

// Whether the fixed tables give `qtype` a block of `bytes` bytes and `weights` weights.
constexpr bool sized_as(int qtype, uint64_t bytes, int32_t weights) {
  return qtype >= 0 && qtype <= max_qtype && fixed_block_bytes[qtype] == bytes &&
         fixed_block_size[qtype] == weights;
}

// Every format of the list has a qtype of 0 to max_qtype whose block the fixed tables already
// give: a block format one of QUARVEL_SIZED_QTYPES with its block bytes and weights, an fp16-family
// format (blocks 0 and 0) one that the tables leave at 0. Checked first, so that a row with
// another qtype fails here, with what to do, rather than in the tables below.
inline constexpr bool formats_take_sized_qtypes = [] {
  for (const format_record& f : format_list) {
    if (!sized_as(f.qtype, f.block_bytes, static_cast<int32_t>(f.block_weights))) return false;
  }
  return true;
}();
static_assert(formats_take_sized_qtypes,
              "a row of QUARVEL_FORMATS has a qtype whose block bytes and weights the size tables "
              "(fixed_block_bytes, fixed_block_size) do not give: take a free qtype of "
              "QUARVEL_SIZED_QTYPES with this format's block bytes and weights (an fp16-family "
              "format: a qtype the tables leave at 0) and remove its entry there; the tables and "
              "max_qtype stay as they are");

// Every qtype of QUARVEL_SIZED_QTYPES is free (no format of the list has it), with the block
// that the fixed tables give it.
inline constexpr bool sized_qtypes_are_free = [] {
#define QUARVEL_SIZED_FREE(q, bytes, weights)     \
  if (!sized_as(q, bytes, weights)) return false; \
  for (const format_record& f : format_list) {    \
    if (f.qtype == q) return false;               \
  }
  QUARVEL_SIZED_QTYPES(QUARVEL_SIZED_FREE)
#undef QUARVEL_SIZED_FREE
  return true;
}();
static_assert(sized_qtypes_are_free,
              "QUARVEL_SIZED_QTYPES holds a qtype of the list of formats (remove its entry there) "
              "or a block that the size tables do not give that qtype");

// Bytes and weights of one quantization block by qtype, from the list and QUARVEL_SIZED_QTYPES
// (qtypes outside 0 to max_qtype are left to the checks above).
inline constexpr std::array<uint64_t, max_qtype + 1> qtype_block_bytes = [] {
  std::array<uint64_t, max_qtype + 1> t{};
  for (const format_record& f : format_list) {
    if (f.qtype >= 0 && f.qtype <= max_qtype) t[f.qtype] = f.block_bytes;
  }
#define QUARVEL_SIZED_BYTES(qtype, bytes, weights) t[qtype] = bytes;
  QUARVEL_SIZED_QTYPES(QUARVEL_SIZED_BYTES)
#undef QUARVEL_SIZED_BYTES
  return t;
}();
inline constexpr std::array<int32_t, max_qtype + 1> qtype_block_size = [] {
  std::array<int32_t, max_qtype + 1> t{};
  for (const format_record& f : format_list) {
    if (f.qtype >= 0 && f.qtype <= max_qtype) t[f.qtype] = static_cast<int32_t>(f.block_weights);
  }
#define QUARVEL_SIZED_WEIGHTS(qtype, bytes, weights) t[qtype] = weights;
  QUARVEL_SIZED_QTYPES(QUARVEL_SIZED_WEIGHTS)
#undef QUARVEL_SIZED_WEIGHTS
  return t;
}();

// The list and QUARVEL_SIZED_QTYPES together give every block of the fixed tables (asked only
// where the checks above hold, whose messages say what is wrong).
static_assert(
    !formats_take_sized_qtypes || !sized_qtypes_are_free ||
        (qtype_block_bytes == fixed_block_bytes && qtype_block_size == fixed_block_size),
    "a qtype that the size tables give a block is neither a row of QUARVEL_FORMATS nor an "
    "entry of QUARVEL_SIZED_QTYPES: a qtype leaves QUARVEL_SIZED_QTYPES only for a row "
    "of the list");
