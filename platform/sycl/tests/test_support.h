// What the runtime's test files share: a queue on device 0, and the message of the
// sycl::exception a call raises.
#pragma once

#include <functional>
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
