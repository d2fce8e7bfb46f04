// The import-time check of the torch. The host platform and quarvel link the libraries of the
// PyTorch the build found (Debian's python3-torch, or the libtorch that -DTorch_DIR names), by
// their SONAMEs (xpu/torch_build.h, from the build). A torch of another build that the
// interpreter imports has loaded libraries of other names (libtorch_cpu.so in its own folder),
// often of another C++ ABI: the loader would load the build's libraries beside them, a second
// PyTorch in the process, and the modules would run on tensors of the other. So each Python
// module checks the imported torch before it loads anything linked with torch, and refuses to
// load with a message that names the build's torch (its series and the folders of its
// libraries) and what is missing.
//
// The imported torch is the build's when the functions of its torch._C lie in the library the
// build links as libtorch_python, and no library of the same stem as one of the build's (libc10
// for libc10.so.1.13) is loaded in the process from another file. The refusal names the build's
// libraries the imported torch has not loaded: each that the process lacks or has another copy
// of, and, unless torch._C runs on the build's libtorch_python, also each that was loaded only
// after the checking module (quarvel links them itself, so the loader has loaded them for it).
//
// Header code, compiled with the flags of the file that includes it: include it only from a
// module built for the baseline instruction set. It needs the Python interpreter's lock.
#pragma once

#include <Python.h>
#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <string>
#include <vector>

#include "xpu/torch_build.h"

namespace xpu {

// The stem of a library's file name: the name up to the ".so" that ends it or that a version
// follows ("libc10" of "/usr/lib/libc10.so.1.13" and of "libc10.so", "libc10_cuda" of
// "libc10_cuda.so").
inline std::string library_stem(const std::string& file) {
  const std::string name = file.substr(file.find_last_of('/') + 1);
  for (std::size_t at = name.find(".so"); at != std::string::npos; at = name.find(".so", at + 1)) {
    if (at + 3 == name.size() || name[at + 3] == '.') return name.substr(0, at);
  }
  return name;
}

// "a", "a and b", "a, b and c".
inline std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The loaded library of name `name` (a SONAME, matched as the loader matches a needed library),
// or null when the process has none.
inline const link_map* loaded_library(const char* name) {
  void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    dlerror();  // no error stays behind for the next caller of dlerror
    return nullptr;
  }
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
  dlclose(handle);  // the reference that dlopen took; the library stays loaded
  return map;
}

// The loaded object that holds address `address`, or null.
inline const link_map* object_holding(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  return map;
}

// Whether `library` was loaded before `object`: the loader appends every object it loads to the
// end of the list of loaded objects.
inline bool loaded_before(const link_map* library, const link_map* object) {
  for (const link_map* m = object != nullptr ? object->l_prev : nullptr; m; m = m->l_prev) {
    if (m == library) return true;
  }
  return false;
}

// One of the build's libraries as the process has it: its loaded object (or null) and the files
// of the other loaded objects of its stem.
struct torch_library_copies {
  std::string stem;
  const link_map* loaded;
  std::vector<std::string> others;
};

// Fills the `others` of each of `libraries` from the process's loaded objects.
inline void find_other_copies(std::vector<torch_library_copies>& libraries) {
  auto each = [](dl_phdr_info* info, std::size_t, void* data) noexcept -> int {
    try {
      if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') return 0;
      const std::string stem = library_stem(info->dlpi_name);
      for (auto& library : *static_cast<std::vector<torch_library_copies>*>(data)) {
        if (stem != library.stem) continue;
        if (library.loaded != nullptr && library.loaded->l_addr == info->dlpi_addr) continue;
        library.others.emplace_back(info->dlpi_name);
      }
      return 0;
    } catch (...) {
      return 1;  // out of memory: the search stops, and refuses nothing more
    }
  };
  dl_iterate_phdr(each, &libraries);
}

// The refusal of module `who`, built for this build's torch, of the torch imported from `file`
// that has not loaded `missing` of the build's libraries while the process has loaded the
// libraries `others` of their stems. It names the build's torch by its series and the folders
// of the libraries the build linked.
inline std::string torch_refusal(const std::string& who, const std::string& file,
                                 const std::vector<std::string>& missing,
                                 const std::vector<std::string>& others) {
  const std::vector<std::string> all(torch_libraries.begin(), torch_libraries.end());
  const std::vector<std::string> folders(torch_folders.begin(), torch_folders.end());
  std::string message = who + " is built for PyTorch " + torch_series + " with the libraries in " +
                        listed(folders) + " and needs " + listed(all) +
                        "; the torch imported from " + file + " has not loaded " + listed(missing);
  if (!others.empty()) message += " (the process has other copies: " + listed(others) + ")";
  return message;
}

// The address of the code of a function of the module torch._C's own method table (which lies in
// the torch's libtorch_python), or null when `torch` has no module _C or it has no such function.
inline const void* torch_c_function(PyObject* torch) {
  PyObject* c = PyObject_GetAttrString(torch, "_C");
  if (c == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const void* code = nullptr;
  if (PyModule_Check(c)) {
    PyObject* dict = PyModule_GetDict(c);
    PyObject *key, *value;
    for (Py_ssize_t at = 0; code == nullptr && PyDict_Next(dict, &at, &key, &value);) {
      if (PyCFunction_Check(value) && PyCFunction_GET_SELF(value) == c) {
        code = reinterpret_cast<const void*>(PyCFunction_GET_FUNCTION(value));
      }
    }
  }
  Py_DECREF(c);
  return code;
}

// Where the module `torch` was imported from: its __file__, or its repr where it has none (a
// namespace package), in the file system's encoding.
inline std::string torch_file(PyObject* torch) {
  PyObject* file = PyObject_GetAttrString(torch, "__file__");
  if (file == nullptr) PyErr_Clear();
  PyObject* text = file != nullptr && PyUnicode_Check(file) ? file : PyObject_Repr(torch);
  if (text != file) Py_XDECREF(file);
  PyObject* bytes = text != nullptr ? PyUnicode_EncodeFSDefault(text) : nullptr;
  Py_XDECREF(text);
  std::string out = "a module without a name";
  if (bytes != nullptr) {
    out.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
  }
  PyErr_Clear();
  return out;
}

// "" when the module `torch`, the torch the interpreter imported, is this build's; otherwise the
// refusal of module `who`, as bytes in the file system's encoding (it names paths: decode it as
// os.fsdecode does). `self` is an address in the checking module's own code.
inline std::string foreign_torch(const std::string& who, PyObject* torch, const void* self) {
  std::vector<torch_library_copies> libraries;
  for (const char* name : torch_libraries) {
    libraries.push_back({library_stem(name), loaded_library(name), {}});
  }
  find_other_copies(libraries);
  const link_map* checker = object_holding(self);
  // torch._C's functions lie in the build's libtorch_python, torch_libraries' first.
  const link_map* torch_python = object_holding(torch_c_function(torch));
  const bool binds = torch_python != nullptr && torch_python == libraries.front().loaded;
  std::vector<std::string> missing, others;
  bool refused = !binds;
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const torch_library_copies& library = libraries[i];
    refused = refused || library.loaded == nullptr || !library.others.empty();
    // Loaded by the torch: libtorch_python only where torch._C runs on it; the others where it
    // does, or where the process had them before the checking module was loaded.
    const bool torch_loaded = library.loaded != nullptr && library.others.empty() &&
                              (binds || (i > 0 && loaded_before(library.loaded, checker)));
    if (!torch_loaded) missing.emplace_back(torch_libraries[i]);
    others.insert(others.end(), library.others.begin(), library.others.end());
  }
  if (!refused) return "";
  return torch_refusal(who, torch_file(torch), missing, others);
}

}  // namespace xpu
