// The Python module quarvel. This file is compiled for the baseline x86-64 instruction set (the
// rest of the module for x86-64-v3), so that the CPU check runs on any x86-64 CPU before
// anything of the rest is used.
#include <string>

#include <torch/csrc/utils/pybind.h>
#include <xpu/cpu_check.h>

#include "quarvel.h"

PYBIND11_MODULE(quarvel, m) {
  const std::string missing = xpu::missing_cpu_features("quarvel", xpu::cpu_x86_64_v3_features());
  if (!missing.empty()) throw pybind11::import_error(missing);
  m.def("batch_forward", &batch_forward, "Linear batch forward (XPU)");
}
