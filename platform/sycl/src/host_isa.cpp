// The host engine: which instruction set the host implementations run with, from the CPU's
// features and HOSTXPU_ISA, selected once per process. The engines come from the engine list
// (hostsycl/engines.h), what each needs from the feature table below: an engine needs every
// extension of its target, and the OS support of the register state those extensions use.
#include <cpuid.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <hostsycl/host.hpp>

namespace hostsycl {
namespace {

// A register state that the OS must save on a context switch before instructions that use it
// may run, as messages name it, and where isa_features records whether the OS saves it.
struct os_state {
  const char* name;
  bool isa_features::*saved;
};

// The opmask, ZMM_Hi256 and Hi16_ZMM state: the registers AVX-512 code uses beyond AVX's.
constexpr os_state zmm_state = {"ZMM state", &isa_features::zmm_state};

// The feature table: a CPU feature as a target string names it, as messages name it, where
// isa_features records it, and the register state its instructions need the OS to save (null
// where the baseline's state does).
struct feature {
  const char* target;
  const char* name;
  bool isa_features::*has;
  const os_state* state;
};

constexpr feature features[] = {{"avx512f", "AVX512F", &isa_features::avx512f, &zmm_state},
                                {"avx512bw", "AVX512BW", &isa_features::avx512bw, &zmm_state},
                                {"avx512dq", "AVX512DQ", &isa_features::avx512dq, &zmm_state},
                                {"avx512vl", "AVX512VL", &isa_features::avx512vl, &zmm_state}};

constexpr const feature* feature_of(std::string_view target) {
  for (const feature& f : features) {
    if (target == f.target) return &f;
  }
  return nullptr;
}

// The extensions of a target string, in its order ("a,b,c").
constexpr std::vector<std::string_view> extensions_of(std::string_view target) {
  std::vector<std::string_view> out;
  while (!target.empty()) {
    const size_t comma = target.find(',');
    out.push_back(target.substr(0, comma));
    target = comma == std::string_view::npos ? std::string_view() : target.substr(comma + 1);
  }
  return out;
}

// Every extension that a target of the engine list names is a feature this file can check.
constexpr bool every_target_known() {
#define HOSTSYCL_KNOWN(engine, target)               \
  for (std::string_view e : extensions_of(target)) { \
    if (feature_of(e) == nullptr) return false;      \
  }
  HOSTSYCL_ENGINES(HOSTSYCL_KNOWN)
#undef HOSTSYCL_KNOWN
  return true;
}
static_assert(every_target_known(),
              "an engine of hostsycl/engines.h names a target extension that host_isa.cpp does "
              "not check: add it to `features` (with its CPUID bit in cpu_isa_features)");

// The engines, baseline first.
struct engine_record {
  isa engine;
  const char* name;
  const char* target;
};

#define HOSTSYCL_RECORD(engine, target) {isa::engine, #engine, target},
constexpr engine_record engines[] = {HOSTSYCL_ENGINES(HOSTSYCL_RECORD)};
#undef HOSTSYCL_RECORD
static_assert(std::string_view(engines[0].target).empty(),
              "the first engine of hostsycl/engines.h is the baseline, with an empty target");

// The CPU features that engine `e` needs, in its target's order, and the register states they
// need the OS to save, each once.
struct needs {
  std::vector<const feature*> cpu;
  std::vector<const os_state*> os;
};

needs needs_of(const engine_record& e) {
  needs out;
  for (std::string_view x : extensions_of(e.target)) {
    const feature* f = feature_of(x);
    out.cpu.push_back(f);
    if (f->state != nullptr && std::find(out.os.begin(), out.os.end(), f->state) == out.os.end()) {
      out.os.push_back(f->state);
    }
  }
  return out;
}

const engine_record& record_of(isa engine) {
  for (const engine_record& e : engines) {
    if (e.engine == engine) return e;
  }
  return engines[0];  // unreachable: every enumerator of isa has its row
}

// What a CPU with `cpu` lacks of the needs of engine `e`.
std::vector<std::string> lacking(const engine_record& e, const isa_features& cpu) {
  std::vector<std::string> out;
  const needs n = needs_of(e);
  for (const feature* f : n.cpu) {
    if (!(cpu.*(f->has))) out.emplace_back(f->name);
  }
  for (const os_state* s : n.os) {
    if (!(cpu.*(s->saved))) out.push_back(std::string("OS support of the ") + s->name);
  }
  return out;
}

// "a", "a and b", "a, b and c" (or with `last` = " or ").
std::string spoken_list(const std::vector<std::string>& items, const char* last = " and ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? last : ", ";
    out += items[i];
  }
  return out;
}

std::string runs_list(const isa_features& cpu) {
  std::vector<std::string> names;
  for (isa e : isas_of(cpu)) names.emplace_back(isa_name(e));
  return spoken_list(names);
}

// XCR0 bits of the SSE, AVX, opmask, ZMM_Hi256 and Hi16_ZMM state (zmm_state).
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

const char* isa_name(isa engine) { return record_of(engine).name; }

std::vector<isa> build_isas() {
  std::vector<isa> out;
  for (const engine_record& e : engines) out.push_back(e.engine);
  return out;
}

isa_needs isa_needs_of(isa engine) {
  isa_needs out;
  const needs n = needs_of(record_of(engine));
  for (const feature* f : n.cpu) out.cpu.emplace_back(f->name);
  for (const os_state* s : n.os) out.os.emplace_back(s->name);
  return out;
}

std::vector<std::string> isa_lacks(isa engine, const isa_features& cpu) {
  return lacking(record_of(engine), cpu);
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
      s.error = "HOSTXPU_ISA is " + quoted_setting(value) +
                ", an engine this CPU cannot run: it lacks " + spoken_list(missing) +
                "; this CPU runs " + runs_list(cpu);
    }
    return s;
  }
  std::vector<std::string> quoted;
  for (const engine_record& e : engines) quoted.push_back(std::string("\"") + e.name + "\"");
  s.error = "HOSTXPU_ISA must be " + spoken_list(quoted, " or ") + ", got " +
            quoted_setting(value) + "; this CPU runs " + runs_list(cpu);
  return s;
}

isa host_isa() {
  // Selected once, also when the selection fails: every call then throws the same error.
  static const isa_selection s = select_isa(setting("HOSTXPU_ISA"), cpu_isa_features());
  if (!s.error.empty()) throw sycl::exception(s.error);
  return s.engine;
}

std::vector<isa> host_isas() { return isas_of(cpu_isa_features()); }

}  // namespace hostsycl
