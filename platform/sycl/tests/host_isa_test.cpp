// The host engine's selection: from HOSTXPU_ISA and the CPU's features to an engine or a refusal,
// the features this CPU reports, and the selection of a process, made once.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

namespace {

using hostsycl::isa;
using hostsycl::isa_features;

isa_features with(bool f, bool bw, bool dq, bool vl, bool zmm) {
  isa_features c;
  c.avx512f = f;
  c.avx512bw = bw;
  c.avx512dq = dq;
  c.avx512vl = vl;
  c.zmm_state = zmm;
  return c;
}

const isa_features kBaseline = with(false, false, false, false, false);
const isa_features kAvx512 = with(true, true, true, true, true);

std::vector<std::string> names(const std::vector<isa>& engines) {
  std::vector<std::string> out;
  for (isa e : engines) out.emplace_back(hostsycl::isa_name(e));
  return out;
}

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(HostIsa, SelectionFromTheValueAndTheCpu) {
  const std::string unknown = "HOSTXPU_ISA must be \"avx2\" or \"avx512\", got ";
  const std::string cannot = "HOSTXPU_ISA is \"avx512\", an engine this CPU cannot run: it lacks ";
  const std::string long_value(5'000, 'i');
  const std::string escape_at_the_cut = std::string(78, 'i') + "\n";
  struct row {
    const char* value;  // nullptr: unset
    isa_features cpu;
    std::vector<std::string> runs;
    isa engine;  // when error is empty
    std::string error;
  };
  const std::vector<row> rows = {
      {nullptr, kBaseline, {"avx2"}, isa::avx2, ""},
      {"avx2", kBaseline, {"avx2"}, isa::avx2, ""},
      {"avx512",
       kBaseline,
       {"avx2"},
       isa::avx2,
       cannot + "AVX512F, AVX512BW, AVX512DQ, AVX512VL and OS support of the ZMM state; this CPU "
                "runs avx2"},
      {"sse", kBaseline, {"avx2"}, isa::avx2, unknown + "\"sse\"; this CPU runs avx2"},
      {nullptr, kAvx512, {"avx2", "avx512"}, isa::avx512, ""},
      {"avx2", kAvx512, {"avx2", "avx512"}, isa::avx2, ""},
      {"avx512", kAvx512, {"avx2", "avx512"}, isa::avx512, ""},
      {"", kAvx512, {"avx2", "avx512"}, isa::avx2, unknown + "\"\"; this CPU runs avx2 and avx512"},
      {"AVX512",
       kAvx512,
       {"avx2", "avx512"},
       isa::avx2,
       unknown + "\"AVX512\"; this CPU runs avx2 and avx512"},
      {"avx512 ",
       kAvx512,
       {"avx2", "avx512"},
       isa::avx2,
       unknown + "\"avx512 \"; this CPU runs avx2 and avx512"},
      {"avx512fp16",
       kAvx512,
       {"avx2", "avx512"},
       isa::avx2,
       unknown + "\"avx512fp16\"; this CPU runs avx2 and avx512"},
      // The value as a JSON string, each byte outside UTF-8 (a lone byte, a sequence cut short,
      // a surrogate, a code beyond U+10FFFF) replaced, and cut after 80 characters, between two
      // characters or escapes: the message is one line of UTF-8 whatever the value.
      {long_value.c_str(),
       kAvx512,
       {"avx2", "avx512"},
       isa::avx2,
       unknown + "\"" + std::string(79, 'i') + "...; this CPU runs avx2 and avx512"},
      {escape_at_the_cut.c_str(),
       kAvx512,
       {"avx2", "avx512"},
       isa::avx2,
       unknown + "\"" + std::string(78, 'i') + "...; this CPU runs avx2 and avx512"},
      {"a\"b\\c\nd\te\x01"
       "f\x7f\x1f",
       kAvx512,
       {"avx2", "avx512"},
       isa::avx2,
       unknown + R"("a\"b\\c\nd\te\u0001f)"
                 "\x7f"
                 R"(\u001f"; this CPU runs avx2 and avx512)"},
      {"\xff \xe2\x82 \xc3\xa9 \xed\xa0\x80 \xf4\x90\x80\x80 \xf0\x9f\x98\x80",
       kAvx512,
       {"avx2", "avx512"},
       isa::avx2,
       unknown + "\"\xEF\xBF\xBD \xEF\xBF\xBD \xC3\xA9 " + repeated("\xEF\xBF\xBD", 3) + " " +
           repeated("\xEF\xBF\xBD", 4) + " \xF0\x9F\x98\x80\"; this CPU runs avx2 and avx512"},
      // AVX-512 without the OS's support: the registers are not saved, the engine not run.
      {nullptr, with(true, true, true, true, false), {"avx2"}, isa::avx2, ""},
      {"avx512",
       with(true, true, true, true, false),
       {"avx2"},
       isa::avx2,
       cannot + "OS support of the ZMM state; this CPU runs avx2"},
      // The first AVX-512 CPUs had AVX512F without BW, DQ and VL.
      {nullptr, with(true, false, false, false, true), {"avx2"}, isa::avx2, ""},
      {"avx512",
       with(true, false, false, false, true),
       {"avx2"},
       isa::avx2,
       cannot + "AVX512BW, AVX512DQ and AVX512VL; this CPU runs avx2"},
      {"avx512",
       with(true, true, false, true, true),
       {"avx2"},
       isa::avx2,
       cannot + "AVX512DQ; this CPU runs avx2"},
      {"avx512",
       with(false, true, true, true, true),
       {"avx2"},
       isa::avx2,
       cannot + "AVX512F; this CPU runs avx2"},
  };
  for (const row& r : rows) {
    const std::string what = std::string("HOSTXPU_ISA=") + (r.value ? r.value : "(unset)") +
                             ", CPU running " + std::to_string(r.runs.size()) + " engines";
    EXPECT_EQ(names(hostsycl::isas_of(r.cpu)), r.runs) << what;
    const hostsycl::isa_selection s = hostsycl::select_isa(r.value, r.cpu);
    EXPECT_EQ(s.error, r.error) << what;
    if (r.error.empty()) {
      EXPECT_EQ(s.engine, r.engine) << what;
    }
  }
}

// What each engine of the build needs, written out here rather than read from host_isa.cpp's
// feature table: the CPU features as messages name them, with the field of isa_features that
// records each, and the register state the OS must save, with its field. An engine added to the
// engine list needs its row here.
using field = bool isa_features::*;
struct engine_needs {
  std::string engine;
  std::vector<std::pair<std::string, field>> cpu;
  std::vector<std::pair<std::string, field>> os;
};
const std::vector<engine_needs> kNeeds = {
    {"avx2", {}, {}},
    {"avx512",
     {{"AVX512F", &isa_features::avx512f},
      {"AVX512BW", &isa_features::avx512bw},
      {"AVX512DQ", &isa_features::avx512dq},
      {"AVX512VL", &isa_features::avx512vl}},
     {{"ZMM state", &isa_features::zmm_state}}},
};

std::vector<std::string> firsts(const std::vector<std::pair<std::string, field>>& pairs,
                                const std::string& before = "") {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(before + p.first);
  return out;
}

// What an engine needs (hostxpu.host_engines() reports it) is the table's row; a CPU without any
// feature lacks all of it, a CPU with every feature nothing, and one without a single feature or
// without the OS's support of one state lacks just that, by its name.
TEST(HostIsa, NeedsAreTheWrittenTable) {
  std::vector<std::string> engines;
  for (const engine_needs& n : kNeeds) engines.push_back(n.engine);
  ASSERT_EQ(names(hostsycl::build_isas()), engines);
  for (std::size_t i = 0; i < kNeeds.size(); ++i) {
    const isa e = hostsycl::build_isas()[i];
    const engine_needs& want = kNeeds[i];
    const hostsycl::isa_needs needs = hostsycl::isa_needs_of(e);
    EXPECT_EQ(needs.cpu, firsts(want.cpu)) << want.engine;
    EXPECT_EQ(needs.os, firsts(want.os)) << want.engine;
    std::vector<std::string> all = firsts(want.cpu);
    for (const std::string& s : firsts(want.os, "OS support of the ")) all.push_back(s);
    EXPECT_EQ(hostsycl::isa_lacks(e, kBaseline), all) << want.engine;
    EXPECT_TRUE(hostsycl::isa_lacks(e, kAvx512).empty()) << want.engine;
    for (const auto& [name, has] : want.cpu) {
      isa_features cpu = kAvx512;
      cpu.*has = false;
      EXPECT_EQ(hostsycl::isa_lacks(e, cpu), std::vector<std::string>{name}) << want.engine;
    }
    for (const auto& [name, saved] : want.os) {
      isa_features cpu = kAvx512;
      cpu.*saved = false;
      EXPECT_EQ(hostsycl::isa_lacks(e, cpu), std::vector<std::string>{"OS support of the " + name})
          << want.engine;
    }
  }
}

// The features from CPUID and XGETBV are those the kernel reports in /proc/cpuinfo, which it
// lists only when it saves their state.
TEST(HostIsa, CpuFeaturesAreTheKernels) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no flags in /proc/cpuinfo";
  const isa_features f = hostsycl::cpu_isa_features();
  EXPECT_EQ(f.avx512f, flags.count("avx512f") == 1);
  EXPECT_EQ(f.avx512bw, flags.count("avx512bw") == 1);
  EXPECT_EQ(f.avx512dq, flags.count("avx512dq") == 1);
  EXPECT_EQ(f.avx512vl, flags.count("avx512vl") == 1);
  if (f.avx512f) {
    EXPECT_TRUE(f.zmm_state) << "the kernel lists avx512f but does not save the ZMM state";
  }
  EXPECT_EQ(names(hostsycl::host_isas()), names(hostsycl::isas_of(f)));
  // This CPU runs an engine when the kernel lists every feature that the written table says it
  // needs (the kernel lists a feature only when it saves the state it needs).
  std::vector<std::string> runs;
  for (const engine_needs& n : kNeeds) {
    bool listed = true;
    for (std::string name : firsts(n.cpu)) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      listed = listed && flags.count(name) == 1;
    }
    if (listed) runs.push_back(n.engine);
  }
  EXPECT_EQ(names(hostsycl::host_isas()), runs);
}

// The engine of a process comes from HOSTXPU_ISA when it is first asked for and stays; a bad
// value throws on every call. Each case runs in a fresh process, which has not selected yet.
[[noreturn]] void engine_from(const char* env, const char* expected) {
  if (env)
    setenv("HOSTXPU_ISA", env, 1);
  else
    unsetenv("HOSTXPU_ISA");
  bool ok = std::string(hostsycl::isa_name(hostsycl::host_isa())) == expected;
  // Another engine of the build, which a later read of HOSTXPU_ISA would select.
  const std::vector<isa> engines = hostsycl::build_isas();
  const isa other =
      hostsycl::isa_name(engines[0]) == std::string(expected) ? engines.back() : engines[0];
  setenv("HOSTXPU_ISA", hostsycl::isa_name(other), 1);
  ok = ok && std::string(hostsycl::isa_name(hostsycl::host_isa())) == expected;
  std::exit(ok ? 0 : 1);
}

[[noreturn]] void engine_from_bad_value() {
  setenv("HOSTXPU_ISA", "neon", 1);
  std::string first, second;
  try {
    hostsycl::host_isa();
  } catch (const sycl::exception& e) {
    first = e.what();
  }
  unsetenv("HOSTXPU_ISA");
  try {
    hostsycl::host_isa();
  } catch (const sycl::exception& e) {
    second = e.what();
  }
  std::fprintf(stderr, "%s\n", first.c_str());
  std::exit(!first.empty() && first == second ? 0 : 1);
}

TEST(HostIsaDeathTest, SelectedOnFirstUseAndKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> engines = names(hostsycl::host_isas());
  EXPECT_EXIT(engine_from(nullptr, engines.back().c_str()), ::testing::ExitedWithCode(0), "");
  for (const std::string& e : engines) {
    EXPECT_EXIT(engine_from(e.c_str(), e.c_str()), ::testing::ExitedWithCode(0), "") << e;
  }
  EXPECT_EXIT(engine_from_bad_value(), ::testing::ExitedWithCode(0),
              "HOSTXPU_ISA must be .*, got \"neon\"; this CPU runs " + engines[0]);
}

}  // namespace
