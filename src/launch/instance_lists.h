// Lookups in a family's list of formats with their instance parameters (a list of records with
// a `qtype` member), shared by the families' table headers.
#pragma once

#include <cstddef>

#include "formats.h"

// The record of `qtype`, or a zero record (qtype 0) where the list has none.
template <class Record, size_t N>
constexpr Record record_of(const Record (&list)[N], int qtype) {
  for (const Record& r : list) {
    if (r.qtype == qtype) return r;
  }
  return Record{};
}

// Whether the list holds every format of `family` in formats.h, and only those.
template <class Record, size_t N>
constexpr bool lists_family(const Record (&list)[N], common_family family) {
  for (const format_record& f : format_list) {
    if ((f.family == family) != (record_of(list, f.qtype).qtype == f.qtype)) return false;
  }
  return true;
}
