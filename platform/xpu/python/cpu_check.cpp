// _cpu_check: the first native module the package hostxpu loads. It is built for the baseline
// x86-64 instruction set and links nothing of the host platform, so on a CPU that lacks part of
// x86-64-v3 the import fails with a message instead of an illegal instruction in libhostxpu.
#include <pybind11/pybind11.h>

#include <string>

#include "xpu/cpu_check.h"

PYBIND11_MODULE(_cpu_check, m) {
  const std::string missing = xpu::missing_cpu_features("hostxpu", xpu::cpu_x86_64_v3_features());
  if (!missing.empty()) throw pybind11::import_error(missing);
  m.attr("__doc__") = "The import-time CPU check of hostxpu.";
}
