// The Python module quarvel. This file is compiled for the baseline x86-64 instruction set (the
// rest of the module for x86-64-v3), so that the CPU check runs on any x86-64 CPU before
// anything of the rest is used.
//
// The module's init is written out rather than made by PYBIND11_MODULE, which turns every error
// of an init into ImportError: a setting of the host xpu device that failed (HOSTXPU_DEVICES,
// HOSTXPU_KERNELS, HOSTXPU_ISA) fails the import with the RuntimeError that `import hostxpu`
// raises for it.
#include <string>

#include <torch/csrc/utils/pybind.h>
#include <xpu/cpu_check.h>
#include <xpu/startup.h>

#include "quarvel.h"

PYBIND11_PLUGIN_IMPL(quarvel) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  const std::string missing = xpu::missing_cpu_features("quarvel", xpu::cpu_x86_64_v3_features());
  if (!missing.empty()) {
    PyErr_SetString(PyExc_ImportError, missing.c_str());
    return nullptr;
  }
  const std::string& failed = xpu::startup_error();
  if (!failed.empty()) {
    PyErr_SetString(PyExc_RuntimeError, failed.c_str());
    return nullptr;
  }
  static pybind11::module_::module_def def;
  auto m = pybind11::module_::create_extension_module("quarvel", nullptr, &def);
  try {
    m.def("batch_forward", &batch_forward, "Linear batch forward (XPU)");
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
