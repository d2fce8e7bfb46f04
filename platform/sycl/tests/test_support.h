// What the runtime's test files share: a queue on device 0, the message of the
// sycl::exception a call raises, the cases of launch ranges the runtime refuses, and the test
// names of table cases.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

inline sycl::queue make_queue() { return sycl::queue(hostsycl::make_device(0)); }

// The message of the sycl::exception that f raises, or "" when it raises none.
inline std::string run_and_catch(const std::function<void()>& f) {
  try {
    f();
  } catch (const sycl::exception& e) {
    return e.what();
  }
  return "";
}

// A launch range the runtime refuses before anything runs, and a part of its message.
struct refused_range {
  const char* what;
  size_t global0, global1, local0, local1;  // global1 == 0: a 1-D launch
  const char* message;
};

// How a failing case names its range.
inline void PrintTo(const refused_range& c, std::ostream* os) {
  *os << c.what << ": global " << c.global0;
  if (c.global1 != 0) *os << "x" << c.global1;
  *os << ", local " << c.local0;
  if (c.global1 != 0) *os << "x" << c.local1;
}

// A table case's test name: its `what`, spaces as underscores.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& test) {
  std::string s = test.param.what;
  for (char& ch : s) {
    if (ch == ' ') ch = '_';
  }
  return s;
}
