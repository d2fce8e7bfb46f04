// The Python module quarvel. This file is the extension module itself: it is compiled for the
// baseline x86-64 instruction set and linked with none of this build's libraries (the rest of the
// module, and the host platform, are built for x86-64-v3). Its init checks the CPU, then imports
// torch and checks that it is the torch whose libraries the build links (xpu/torch_check.h), then
// loads the library that holds the module's code (libquarvel_module, module_entry.h), whose load
// brings the xpu device up, then checks the device's settings, and only then binds batch_forward.
// So a CPU without x86-64-v3 gets an ImportError naming what it lacks, never an illegal
// instruction; a torch of another build, an ImportError naming the libraries it has not loaded,
// before libquarvel_module and the host platform are loaded on the build's; and a setting that
// failed fails the import with an ImportError naming its variable.
//
// The init is PYBIND11_MODULE's with two catches more (see the end of the file): a refusal is
// raised as an ImportError whose message is a Python str made here, so that a path in any encoding
// is quoted whole, and an error of torch's import is raised as it is.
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
#include <xpu/torch_check.h>

#include "module_entry.h"

namespace {

// A refusal of the import, raised as an ImportError by the module's init. Its message is this
// module's words and the settings' (UTF-8) or, where it quotes a path, bytes as the file system
// gives them, whatever the encoding of the folders' names: such a message is decoded as Python
// decodes file names (os.fsdecode: a byte outside the file system's encoding is kept as a
// surrogate), so that it quotes the path as Python names it.
struct refusal {
  std::string message;
  bool quotes_path;
};

[[noreturn]] void refuse(std::string message) { throw refusal{std::move(message), false}; }
[[noreturn]] void refuse_quoting_path(std::string message) {
  throw refusal{std::move(message), true};
}

// The init fails with the Python error that is set.
struct python_error {};

// Sets the ImportError of `r`.
void raise(const refusal& r) {
  const auto size = static_cast<Py_ssize_t>(r.message.size());
  PyObject* message = r.quotes_path ? PyUnicode_DecodeFSDefaultAndSize(r.message.data(), size)
                                    : PyUnicode_DecodeUTF8(r.message.data(), size, "replace");
  if (message == nullptr) return;  // the decoder's error stands
  PyErr_SetObject(PyExc_ImportError, message);
  Py_DECREF(message);
}

// The library's table and its path.
struct library {
  const quarvel_module::entry* table;
  std::string path;
};

constexpr const char* kCannotLoad = "quarvel cannot load its library: ";

// The entry of libquarvel_module, found beside this module's real file: the file it was loaded
// from with every symbolic link resolved, so that a link to the module (a vendored or development
// folder of links) finds the library that belongs to it. The library is refused, with an
// ImportError that names it, unless its entry is of this module's layout (module_entry.h) and
// its table's functions are there. It stays loaded for the life of the process, also when
// refused: its load-time code has run, and its unload code is as much another build's.
library load_library() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&load_library), &self) == 0 || self.dli_fname == nullptr) {
    refuse("quarvel cannot find the file it was loaded from");
  }
  char* real = realpath(self.dli_fname, nullptr);
  if (real == nullptr) {
    refuse_quoting_path(std::string("quarvel cannot resolve the file it was loaded from, ") +
                        self.dli_fname + ": " + std::strerror(errno));
  }
  const std::string file = real;
  std::free(real);
  const std::string path =
      file.substr(0, file.find_last_of('/') + 1) + quarvel_module::kLibraryPath;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror names the file that failed: the library ("<path>: cannot open shared object
    // file"), or a library it needs, as it is needed ("libhostxpu.so: cannot open shared object
    // file"). The message names the library's path first either way.
    const char* error = dlerror();
    std::string why = error != nullptr ? error : "unknown error";
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
    refuse_quoting_path(kCannotLoad + path + ": " + why);
  }
  const std::string refused = kCannotLoad + path + " is of another build: ";
  const std::string layout = std::to_string(quarvel_module::kEntryVersion);
  using entry_function = const quarvel_module::entry_header* (*)();
  const auto find = reinterpret_cast<entry_function>(dlsym(handle, quarvel_module::kEntryName));
  if (find == nullptr) {
    refuse_quoting_path(refused + "it has no " + quarvel_module::kEntryName +
                        ", the entry of table layout " + layout);
  }
  const quarvel_module::entry_header* header = find();
  if (header == nullptr) {
    refuse_quoting_path(refused + "its " + quarvel_module::kEntryName + " returns no table");
  }
  // The header first, and nothing else of the table before it has been checked.
  if (header->version != quarvel_module::kEntryVersion) {
    refuse_quoting_path(refused + "its entry table has layout " + std::to_string(header->version) +
                        ", quarvel reads layout " + layout);
  }
  if (header->size != sizeof(quarvel_module::entry)) {
    refuse_quoting_path(refused + "its entry table of layout " + layout + " has " +
                        std::to_string(header->size) + " bytes, quarvel's has " +
                        std::to_string(sizeof(quarvel_module::entry)));
  }
  // A table of this layout, whose header is its first member (module_entry.h). A null function
  // in it is no other build's: the library is broken.
  const auto* table = reinterpret_cast<const quarvel_module::entry*>(header);
  const std::string broken =
      kCannotLoad + path + " is broken: its entry table of layout " + layout + " has a null ";
  if (table->startup_error == nullptr) refuse_quoting_path(broken + "startup_error");
  if (table->batch_forward == nullptr) refuse_quoting_path(broken + "batch_forward");
  return {table, path};
}

void define(pybind11::module_& m) {
  const std::string missing = xpu::missing_cpu_features("quarvel", xpu::cpu_x86_64_v3_features());
  if (!missing.empty()) refuse(missing);
  // pybind11's tensor casters need torch imported; an error of its import is the init's.
  pybind11::object torch;
  try {
    torch = pybind11::module_::import("torch");
  } catch (pybind11::error_already_set& e) {
    e.restore();
    throw python_error{};
  }
  const std::string foreign =
      xpu::foreign_torch("quarvel", torch.ptr(), reinterpret_cast<const void*>(&load_library));
  if (!foreign.empty()) refuse_quoting_path(foreign);
  const library loaded = load_library();
  const char* failed = loaded.table->startup_error();
  if (failed == nullptr) {
    refuse_quoting_path(kCannotLoad + loaded.path +
                        " is broken: its startup_error returns null, not a message");
  }
  if (*failed != '\0') refuse(failed);

  const auto forward = loaded.table->batch_forward;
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

}  // namespace

// The init of PYBIND11_MODULE(quarvel, m), written out for two catches more: a refusal, and the
// error of torch's import. Neither of that macro's catches can raise them as they are: a C++
// exception's text is decoded as strict UTF-8 (a path in another encoding would give an
// ImportError without a message), and a Python error raised in the body is replaced by an
// ImportError "initialization failed".
PYBIND11_PLUGIN_IMPL(quarvel) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  static pybind11::module_::module_def definition;
  auto m = pybind11::module_::create_extension_module("quarvel", nullptr, &definition);
  try {
    define(m);
    return m.ptr();
  } catch (const refusal& r) {
    raise(r);
    return nullptr;
  } catch (const python_error&) {
    return nullptr;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
