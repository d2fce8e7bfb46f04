// The host engine: which instruction set the host implementations run with, from the CPU's
// features and HOSTXPU_ISA, selected once per process.
#include <cpuid.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

namespace sycl::detail {
namespace {

// A feature an engine needs, as its messages name it.
struct feature {
  const char* name;
  bool isa_features::*has;
};

constexpr feature avx512_needs[] = {{"AVX512F", &isa_features::avx512f},
                                    {"AVX512BW", &isa_features::avx512bw},
                                    {"AVX512DQ", &isa_features::avx512dq},
                                    {"AVX512VL", &isa_features::avx512vl},
                                    {"OS support of the ZMM state", &isa_features::zmm_state}};

// The engines, baseline first, each with what it needs of the CPU beyond the baseline.
struct engine_record {
  isa engine;
  const char* name;
  const feature* needs;
  int need_count;
};

constexpr engine_record engines[] = {
    {isa::avx2, "avx2", nullptr, 0},
    {isa::avx512, "avx512", avx512_needs, static_cast<int>(std::size(avx512_needs))},
};

// "a", "a and b", "a, b and c" (or with `last` = " or ").
std::string spoken_list(const std::vector<std::string>& items, const char* last = " and ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last : ", ";
    out += items[i];
  }
  return out;
}

// What of its needs a CPU with `cpu` lacks for engine `e`.
std::vector<std::string> lacking(const engine_record& e, const isa_features& cpu) {
  std::vector<std::string> out;
  for (int i = 0; i < e.need_count; ++i) {
    if (!(cpu.*(e.needs[i].has))) out.emplace_back(e.needs[i].name);
  }
  return out;
}

std::string runs_list(const isa_features& cpu) {
  std::vector<std::string> names;
  for (isa e : isas_of(cpu)) names.emplace_back(isa_name(e));
  return spoken_list(names);
}

// XCR0 bits of the SSE, AVX, opmask, ZMM_Hi256 and Hi16_ZMM state.
constexpr unsigned kZmmStateMask = 0x2u | 0x4u | 0x20u | 0x40u | 0x80u;

}  // namespace

isa_features cpu_isa_features() {
  isa_features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  if (c & bit_OSXSAVE) {
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0u));
    f.zmm_state = (lo & kZmmStateMask) == kZmmStateMask;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx512f = (b & bit_AVX512F) != 0;
    f.avx512dq = (b & bit_AVX512DQ) != 0;
    f.avx512bw = (b & bit_AVX512BW) != 0;
    f.avx512vl = (b & bit_AVX512VL) != 0;
  }
  return f;
}

const char* isa_name(isa engine) {
  for (const engine_record& e : engines) {
    if (e.engine == engine) return e.name;
  }
  return "?";
}

std::vector<isa> isas_of(const isa_features& cpu) {
  std::vector<isa> out;
  for (const engine_record& e : engines) {
    if (lacking(e, cpu).empty()) out.push_back(e.engine);
  }
  return out;
}

isa_selection select_isa(const char* value, const isa_features& cpu) {
  isa_selection s;
  if (value == nullptr) {
    s.engine = isas_of(cpu).back();
    return s;
  }
  for (const engine_record& e : engines) {
    if (value != std::string(e.name)) continue;
    const std::vector<std::string> missing = lacking(e, cpu);
    if (missing.empty()) {
      s.engine = e.engine;
    } else {
      s.error = std::string("HOSTXPU_ISA is \"") + value + "\", an engine this CPU cannot run: it " +
                "lacks " + spoken_list(missing) + "; this CPU runs " + runs_list(cpu);
    }
    return s;
  }
  std::vector<std::string> quoted;
  for (const engine_record& e : engines) quoted.push_back(std::string("\"") + e.name + "\"");
  s.error = "HOSTXPU_ISA must be " + spoken_list(quoted, " or ") + ", got \"" + value +
            "\"; this CPU runs " + runs_list(cpu);
  return s;
}

isa host_isa() {
  // Selected once, also when the selection fails: every call then throws the same error.
  static const isa_selection s = select_isa(std::getenv("HOSTXPU_ISA"), cpu_isa_features());
  if (!s.error.empty()) throw sycl::exception(s.error);
  return s.engine;
}

std::vector<isa> host_isas() { return isas_of(cpu_isa_features()); }

}  // namespace sycl::detail
