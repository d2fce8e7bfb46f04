// What the C++ tests of the engines share: a test runs once per engine of the build (a case of
// the engine list, hostsycl/engines.h), and on a CPU that does not run an engine its case is
// skipped with a line that names the engine and what the CPU lacks.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <hostsycl/host.hpp>

// Why this CPU does not run `engine` ("" where it does), for the test's skip.
inline std::string not_run_here(hostsycl::isa engine) {
  const std::vector<std::string> lacks = hostsycl::isa_lacks(engine, hostsycl::cpu_isa_features());
  if (lacks.empty()) return "";
  std::string out =
      std::string("engine ") + hostsycl::isa_name(engine) + " is not run here: this CPU lacks ";
  for (size_t i = 0; i < lacks.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == lacks.size() ? " and " : ", ") + lacks[i];
  }
  return out;
}

namespace hostsycl {
// How a test's parameter names an engine.
inline void PrintTo(isa engine, std::ostream* os) { *os << isa_name(engine); }
}  // namespace hostsycl
