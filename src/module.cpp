// The Python module quarvel. This file is compiled for the baseline x86-64 instruction set (the
// rest of the module for x86-64-v3), so that the CPU check runs on any x86-64 CPU before
// anything of the rest is used.
#include <string>

#include <torch/csrc/utils/pybind.h>

#include "cpu_features.h"
#include "quarvel.h"

PYBIND11_MODULE(quarvel, m) {
  __builtin_cpu_init();
  const std::string missing =
      missing_cpu_features(__builtin_cpu_supports("avx2"), __builtin_cpu_supports("f16c"));
  if (!missing.empty()) throw pybind11::import_error(missing);
  m.def("batch_forward", &batch_forward, "Linear batch forward (XPU)");
}
