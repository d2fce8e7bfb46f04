// The host platform's own API: what the host SYCL runtime offers beyond the SYCL subset of
// <sycl/sycl.hpp>, and what no real SYCL toolchain has. The platform's sources and tests, the
// xpu layer and the host implementations of quarvel (src/host/) use it; the kernels and
// launchers never see this header (their build has no include path to it without host
// implementations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sycl/sycl.hpp>

#include "hostsycl/engines.h"

namespace hostsycl {

// The runtime's internals that this API reaches (sycl.hpp names it a friend of handler, event,
// queue and device).
struct access {
  template <class K, int D>
  static sycl::detail::kernel_launch first_action(const sycl::handler& cgh,
                                                  const sycl::nd_range<D>& r) {
    return cgh.first_action<K>(r);
  }
  static void set_launch(sycl::handler& cgh, sycl::detail::kernel_launch l) {
    cgh.launch_ = std::move(l);
  }
  static const sycl::detail::launch_info& info(const sycl::event& e) { return *e.info_; }
  static uint64_t queue_id(const sycl::queue& q) { return q.host_id(); }
  static sycl::device device_of(int index) { return sycl::device(index); }
  static int index_of(const sycl::device& d) { return d.index_; }
};

// ---------------------------------------------------------------------------------------------
// Settings: the environment variables HOSTXPU_KERNELS, HOSTXPU_ISA and HOSTXPU_DEVICES. The value
// of `variable`, or null when it is unset or empty: an empty value acts as unset.
// ---------------------------------------------------------------------------------------------
const char* setting(const char* variable);

// The rule of every message of the settings, libhostxpu's too, that quotes a text (a value as
// its caller's language writes it, a key, a parser's last token): at most kMaxQuoted characters
// of it, a longer text cut there and marked "...", so that a message stays a line whatever the
// text (HOSTXPU_DEVICES may be 64 KiB of one string). What the cut counts is characters, each a
// UTF-8 sequence, and an escape stays whole as well: the cut falls before `\"`, `\n`, `\u0001`,
// `\x01` or `\U0001F600` (JSON's and Python's escapes) and before `<U+0001>` (the JSON library's
// form of a control character in the text it quotes), never inside one.
inline constexpr std::size_t kMaxQuoted = 80;
std::string bounded(std::string_view text);
// The value of an environment variable as a message quotes it: a JSON string (in double quotes,
// with `"`, `\` and control characters escaped), each byte that is not part of a UTF-8 character
// replaced by U+FFFD, and bounded: the message is one line of UTF-8 whatever bytes the variable
// holds. `HOSTXPU_KERNELS must be "fast" or "esimd", got "fast\n"`.
std::string quoted_setting(std::string_view value);

// ---------------------------------------------------------------------------------------------
// Host-kernel mode. "fast" (the default): a launch that carries a host implementation runs it;
// "esimd": every launch runs its ESIMD kernel on the executor. The environment variable
// HOSTXPU_KERNELS ("fast" or "esimd"; unset or empty: "fast") sets it when it is first read;
// another value makes every call of host_kernels() throw sycl::exception naming the variable.
// ---------------------------------------------------------------------------------------------
enum class host_kernel_mode { fast, esimd };
host_kernel_mode host_kernels();
void set_host_kernels(host_kernel_mode mode);

// ---------------------------------------------------------------------------------------------
// Host engines (hostsycl/engines.h): the first row is the baseline (x86-64-v3), which every CPU
// that runs the host platform has; every other engine needs the CPU features of its target and
// the OS support of the register state that the feature table (host_isa.cpp) gives for them.
// ---------------------------------------------------------------------------------------------
#define HOSTSYCL_ENGINE_ENUMERATOR(engine, target) engine,
enum class isa { HOSTSYCL_ENGINES(HOSTSYCL_ENGINE_ENUMERATOR) };
#undef HOSTSYCL_ENGINE_ENUMERATOR

// What the engines need of a CPU beyond the baseline.
struct isa_features {
  bool avx512f = false, avx512bw = false, avx512dq = false, avx512vl = false;
  bool zmm_state = false;  // XCR0: the OS saves the opmask, ZMM_Hi256 and Hi16_ZMM state
};
// The features of this CPU (CPUID and XGETBV).
isa_features cpu_isa_features();
// The name of an engine: its row's name in hostsycl/engines.h.
const char* isa_name(isa engine);
// The engines of this build: the rows of hostsycl/engines.h, baseline first.
std::vector<isa> build_isas();
// What an engine needs beyond the baseline, from the feature table (host_isa.cpp): the CPU
// features of its target, in the target's order, and the register state the OS must save for
// them (empty for the baseline), as messages name them.
struct isa_needs {
  std::vector<std::string> cpu;
  std::vector<std::string> os;
};
isa_needs isa_needs_of(isa engine);
// The engines a CPU with `cpu` runs, baseline first.
std::vector<isa> isas_of(const isa_features& cpu);
// What a CPU with `cpu` lacks of the needs of `engine`, as messages name it: its CPU features
// the CPU does not have, then "OS support of the <state>" for each state the OS does not save;
// empty where the CPU runs the engine.
std::vector<std::string> isa_lacks(isa engine, const isa_features& cpu);

// The engine that HOSTXPU_ISA = `value` selects on a CPU with `cpu`: with value null (unset)
// the last, widest engine it runs; otherwise the engine `value` names, if the CPU runs it.
// A value that names no engine, or an engine the CPU does not run, selects nothing: `error`
// then says why, naming the value and the engines the CPU runs.
struct isa_selection {
  isa engine = isa{};  // the baseline, the first row
  std::string error;   // empty when an engine was selected
};
isa_selection select_isa(const char* value, const isa_features& cpu);

// The engine of this process: select_isa(setting("HOSTXPU_ISA"), cpu_isa_features()), made on the
// first call and kept. A selection that failed throws sycl::exception with its error, on every
// call.
isa host_isa();
// The engines this CPU runs, baseline first.
std::vector<isa> host_isas();

// ---------------------------------------------------------------------------------------------
// The pool loop: runs body(ctx, i) for every i in [0, count) on the platform's pool and the
// calling thread; indices are claimed one at a time, so uneven items balance. Returns when all
// have returned and no worker can still touch ctx. body must not throw.
// ---------------------------------------------------------------------------------------------
void parallel_run(long long count, void (*body)(void*, long long), void* ctx);
// The threads that share the work of parallel_run, the calling thread included: one per
// processor this process may run on (its affinity mask when first asked).
int parallel_threads();

// ---------------------------------------------------------------------------------------------
// Launches whose work a host implementation does
// ---------------------------------------------------------------------------------------------
// Puts on `cgh` a launch of kernel type K over r, recorded and checked exactly as
// cgh.parallel_for<K>(r, ...) would be, whose work is done by `body` (once, on the submitting
// thread) instead of K's work-items. `slm_bytes` is the local memory K declares per work-group.
// An empty range runs nothing, as for the kernel.
template <class K, int D>
void host_parallel_for(sycl::handler& cgh, sycl::nd_range<D> r, uint32_t slm_bytes,
                       std::function<void()> body) {
  sycl::detail::kernel_launch l = access::first_action<K>(cgh, r);
  l.host_body = std::move(body);
  l.host_slm_bytes = slm_bytes;
  access::set_launch(cgh, std::move(l));
}

// What the runtime recorded about the launch of `e`: kernel type name, ranges, declared local
// memory, code location and queue.
using launch_info = sycl::detail::launch_info;
inline const launch_info& info_of(const sycl::event& e) { return access::info(e); }

// ---------------------------------------------------------------------------------------------
// Devices and queues
// ---------------------------------------------------------------------------------------------
using device_properties = sycl::detail::device_properties;
// One shared record per device index; an index never set reads as the default GPU record.
void set_device_properties(int index, std::string name, uint32_t simd_width, uint32_t device_id);
device_properties get_device_properties(int index);
// The device of `index` (0 is the default device); a negative index throws sycl::exception.
sycl::device make_device(int index);
inline int device_index(const sycl::device& d) { return access::index_of(d); }
// A number that tells queues apart (copies of a queue share it); launch_info::queue_id.
inline uint64_t queue_id(const sycl::queue& q) { return access::queue_id(q); }

// ---------------------------------------------------------------------------------------------
// Memory checks: allocations that kernels may access while memory checks are on. With checks
// on, a kernel's global access outside every registered live allocation raises an error naming
// the kernel and the access.
// ---------------------------------------------------------------------------------------------
void register_allocation(const void* p, size_t bytes);
void unregister_allocation(const void* p);
void set_memory_checks(bool on);
bool memory_checks();

}  // namespace hostsycl
