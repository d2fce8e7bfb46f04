// _hostxpu: the native half of the Python package hostxpu. Argument checks that need Python types
// live in hostxpu/__init__.py, but a device's properties are checked here by the device record's
// rules (xpu/device_settings.h); c10::Error from the layer below reaches Python as RuntimeError,
// a refused property as TypeError or ValueError. That translation is this module's own: the
// exceptions of other modules' functions, PyTorch's included, keep their translation.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <c10/util/Exception.h>

#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

#include "xpu/control.h"
#include "xpu/device_settings.h"
#include "xpu/startup.h"

namespace py = pybind11;

namespace {

py::tuple to_tuple(const std::vector<std::size_t>& v) {
  py::tuple t(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) t[i] = v[i];
  return t;
}

py::dict to_dict(const xpu::control::record& r) {
  py::dict d;
  d["name"] = r.name;
  d["kernel"] = r.kernel;
  d["global_range"] = to_tuple(r.global_range);
  d["local_range"] = to_tuple(r.local_range);
  d["slm_bytes"] = r.slm_bytes;
  d["device"] = r.device;
  d["stream_id"] = r.stream_id;
  d["file"] = r.file;
  d["function"] = r.function;
  d["line"] = r.line;
  d["column"] = r.column;
  return d;
}

// A Python value given for a device property, for the device record's rules.
xpu::property_value property_of(py::handle v) {
  using kind = xpu::property_value::kind;
  xpu::property_value p;
  try {
    p.shown = py::repr(v).cast<std::string>();
  } catch (const py::error_already_set&) {
    p.shown = std::string("a ") + Py_TYPE(v.ptr())->tp_name;
  }
  if (v.is_none()) return p;
  if (PyBool_Check(v.ptr())) {
    p.type = kind::other;
  } else if (PyLong_Check(v.ptr())) {
    p.type = kind::integer;
    int overflow = 0;
    p.integer = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    p.in_64_bits = overflow == 0;
  } else if (PyUnicode_Check(v.ptr())) {
    p.type = kind::string;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (text == nullptr) {
      PyErr_Clear();
      p.utf8 = false;
    } else {
      p.text.assign(text, static_cast<std::size_t>(size));
    }
  } else {
    p.type = kind::other;
  }
  return p;
}

// set_device_properties(index, *properties, **by_key): the properties given by position in the
// order of the rules or by key, each checked by its rule before any is changed; None keeps one.
void set_device_properties(int index, const py::args& args, const py::kwargs& kwargs) {
  constexpr std::size_t count = std::size(xpu::kPropertyRules);
  if (args.size() > count) {
    throw py::type_error("set_device_properties takes at most " + std::to_string(count) +
                         " properties, got " + std::to_string(args.size()));
  }
  std::array<py::object, count> given;
  for (std::size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  for (const auto& [k, v] : kwargs) {
    const std::string key = py::str(k);
    const int at = xpu::property_index(key);
    if (at < 0) {
      throw py::type_error("set_device_properties got an unexpected keyword argument '" + key +
                           "'");
    }
    py::object& slot = given[static_cast<std::size_t>(at)];
    if (slot) throw py::type_error("set_device_properties got multiple values for '" + key + "'");
    slot = py::reinterpret_borrow<py::object>(v);
  }
  xpu::device_properties props = xpu::control::get_device_properties(index);
  for (std::size_t i = 0; i < count; ++i) {
    if (given[i]) xpu::set_property(props, xpu::kPropertyRules[i], property_of(given[i]));
  }
  xpu::control::set_device_properties(index, props.name, props.eu_simd_width, props.device_id);
}

}  // namespace

PYBIND11_MODULE(_hostxpu, m) {
  namespace h = xpu::control;
  // Module-local: tried only for what this module's functions throw. A global translator would
  // also be tried for every function of every module that shares pybind11's internals (torch._C
  // among them) and would turn PyTorch's IndexError, ValueError, TypeError and
  // NotImplementedError, all c10::Error, into RuntimeError.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const c10::Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
    } catch (const sycl::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const xpu::property_error& e) {
      PyErr_SetString(e.type_fault() ? PyExc_TypeError : PyExc_ValueError, e.what());
    }
  });

  m.def("startup_error", &xpu::startup_error);
  m.attr("max_records") = h::kMaxRecords;
  m.def("device_count", &h::device_count);
  m.def("get_device_properties", [](int index) {
    const auto p = h::get_device_properties(index);
    py::dict d;
    d["name"] = p.name;
    d["eu_simd_width"] = p.eu_simd_width;
    d["device_id"] = p.device_id;
    return d;
  });
  m.def("set_device_properties", &set_device_properties);
  m.def("current_device", &h::current_device);
  m.def("current_stream", &h::current_stream);
  m.def("exchange_stream", &h::exchange_stream);
  m.def("new_stream", &h::new_stream);
  m.def("queue_id", &h::queue_id);
  m.def("synchronize", &h::synchronize, py::call_guard<py::gil_scoped_release>());
  m.def("profile_begin", &h::profile_begin);
  m.def("profile_end", [](uint64_t mark) {
    std::size_t dropped = 0;
    py::list out;
    for (const auto& r : h::profile_end(mark, &dropped)) out.append(to_dict(r));
    return py::make_tuple(out, dropped);
  });
  m.def("live_allocations", &h::live_allocations);
  m.def("set_memory_checks", &h::set_memory_checks);
  m.def("host_kernels", [] {
    return hostsycl::host_kernels() == hostsycl::host_kernel_mode::fast ? "fast" : "esimd";
  });
  m.def("set_host_kernels", [](bool fast) {
    hostsycl::set_host_kernels(fast ? hostsycl::host_kernel_mode::fast
                                    : hostsycl::host_kernel_mode::esimd);
  });
  m.def("host_isa", [] { return std::string(hostsycl::isa_name(hostsycl::host_isa())); });
  m.def("host_isas", [] {
    std::vector<std::string> names;
    for (hostsycl::isa e : hostsycl::host_isas()) {
      names.emplace_back(hostsycl::isa_name(e));
    }
    return names;
  });
  m.def("host_engines", [] {
    const std::vector<hostsycl::isa> runs = hostsycl::host_isas();
    py::list out;
    for (hostsycl::isa e : hostsycl::build_isas()) {
      const hostsycl::isa_needs needs = hostsycl::isa_needs_of(e);
      py::dict d;
      d["name"] = std::string(hostsycl::isa_name(e));
      d["cpu"] = needs.cpu;
      d["os"] = needs.os;
      d["runs"] = std::find(runs.begin(), runs.end(), e) != runs.end();
      out.append(d);
    }
    return out;
  });
}
