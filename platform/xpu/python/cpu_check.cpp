// _cpu_check: the first native module the package hostxpu loads. It is built for the baseline
// x86-64 instruction set and links nothing of the host platform or of torch, so on a CPU that
// lacks part of x86-64-v3 the import fails with a message instead of an illegal instruction in
// libhostxpu, and with a torch of another build, check_torch fails it before libhostxpu would load
// this build's torch libraries beside that torch's.
#include <pybind11/pybind11.h>

#include <string>

#include "xpu/cpu_check.h"
#include "xpu/torch_check.h"

namespace {

// Raises the refusal of hostxpu if `torch` is not the build's torch.
void check_torch(pybind11::handle torch) {
  const std::string refusal =
      xpu::foreign_torch("hostxpu", torch.ptr(), reinterpret_cast<const void*>(&check_torch));
  if (refusal.empty()) return;
  // The message names paths in the file system's encoding, decoded as os.fsdecode does.
  PyObject* message =
      PyUnicode_DecodeFSDefaultAndSize(refusal.data(), static_cast<Py_ssize_t>(refusal.size()));
  if (message != nullptr) {
    PyErr_SetObject(PyExc_ImportError, message);
    Py_DECREF(message);
  }
  throw pybind11::error_already_set();
}

}  // namespace

PYBIND11_MODULE(_cpu_check, m) {
  const std::string missing = xpu::missing_cpu_features("hostxpu", xpu::cpu_x86_64_v3_features());
  if (!missing.empty()) throw pybind11::import_error(missing);
  m.attr("__doc__") = "The import-time checks of hostxpu: the CPU's and the torch's.";
  m.def("check_torch", &check_torch,
        "Raises ImportError unless the module torch is the torch whose libraries the build "
        "links.");
  pybind11::tuple libraries(xpu::torch_libraries.size());
  for (std::size_t i = 0; i < xpu::torch_libraries.size(); ++i) {
    libraries[i] = pybind11::str(xpu::torch_libraries[i]);
  }
  m.attr("torch_libraries") = libraries;
}
