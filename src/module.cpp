// The Python module quarvel. This file is the extension module itself: it is compiled for the
// baseline x86-64 instruction set and linked with none of this build's libraries (the rest of the
// module, and the host platform, are built for x86-64-v3). Its init checks the CPU, then loads the
// library that holds the module's code (libquarvel_module, module_entry.h), whose load brings the
// xpu device up, then checks the device's settings, and only then binds batch_forward. So a CPU
// without x86-64-v3 gets an ImportError naming what it lacks, never an illegal instruction, and a
// setting that failed fails the import with an ImportError naming its variable.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/csrc/utils/pybind.h>
#include <xpu/cpu_check.h>

#include "module_entry.h"

namespace {

// The entry of libquarvel_module, found beside this module's real file: the file it was loaded
// from with every symbolic link resolved, so that a link to the module (a vendored or development
// folder of links) finds the library that belongs to it. The library is refused, with an
// ImportError that names it, unless its entry is of this module's layout (module_entry.h). It
// stays loaded for the life of the process, also when refused: its load-time code has run, and
// its unload code is as much another build's.
const quarvel_module::entry& load_library() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&load_library), &self) == 0 || self.dli_fname == nullptr) {
    throw pybind11::import_error("quarvel cannot find the file it was loaded from");
  }
  char* real = realpath(self.dli_fname, nullptr);
  if (real == nullptr) {
    throw pybind11::import_error(
        std::string("quarvel cannot resolve the file it was loaded from, ") + self.dli_fname +
        ": " + std::strerror(errno));
  }
  const std::string file = real;
  std::free(real);
  const std::string path =
      file.substr(0, file.find_last_of('/') + 1) + quarvel_module::kLibraryPath;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw pybind11::import_error(std::string("quarvel cannot load its library: ") + dlerror());
  }
  const std::string refused = "quarvel cannot load its library: " + path + " is of another build: ";
  const std::string layout = std::to_string(quarvel_module::kEntryVersion);
  using entry_function = const quarvel_module::entry* (*)();
  const auto find = reinterpret_cast<entry_function>(dlsym(library, quarvel_module::kEntryName));
  if (find == nullptr) {
    throw pybind11::import_error(refused + "it has no " + quarvel_module::kEntryName +
                                 ", the entry of table layout " + layout);
  }
  const quarvel_module::entry* entry = find();
  if (entry == nullptr) {
    throw pybind11::import_error(refused + "its " + quarvel_module::kEntryName +
                                 " returns no table");
  }
  // The header first, and nothing else of the table before it has been checked.
  const quarvel_module::entry_header header = entry->header;
  if (header.version != quarvel_module::kEntryVersion) {
    throw pybind11::import_error(refused + "its entry table has layout " +
                                 std::to_string(header.version) + ", quarvel reads layout " +
                                 layout);
  }
  if (header.size != sizeof(quarvel_module::entry)) {
    throw pybind11::import_error(refused + "its entry table of layout " + layout + " has " +
                                 std::to_string(header.size) + " bytes, quarvel's has " +
                                 std::to_string(sizeof(quarvel_module::entry)));
  }
  return *entry;
}

}  // namespace

PYBIND11_MODULE(quarvel, m) {
  const std::string missing = xpu::missing_cpu_features("quarvel", xpu::cpu_x86_64_v3_features());
  if (!missing.empty()) throw pybind11::import_error(missing);
  const quarvel_module::entry& library = load_library();
  const std::string failed = library.startup_error();
  if (!failed.empty()) throw pybind11::import_error(failed);

  const auto forward = library.batch_forward;
  m.def(
      "batch_forward",
      [forward](at::Tensor input, at::Tensor weight, int64_t qtype) {
        // The tracer records only the operators that run through PyTorch's dispatcher: of this
        // call, the allocation of its result, not the kernel that fills it. A traced model would
        // return uninitialised memory, so the call refuses to be traced.
        if (torch::jit::tracer::isTracing()) {
          throw std::runtime_error(
              "quarvel.batch_forward cannot be traced: torch.jit.trace would record only the "
              "allocation of its result, not the kernel that computes it, and the traced model "
              "would return uninitialised memory; call quarvel.batch_forward in eager mode, "
              "outside torch.jit.trace");
        }
        return forward(std::move(input), std::move(weight), qtype);
      },
      "Linear batch forward (XPU)");
}
