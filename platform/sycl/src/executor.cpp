// The executor: runs the work-groups of a launch in parallel on the thread pool, and the
// work-items of one work-group as fibers on one thread, so that barrier() suspends a work-item
// until all work-items of its group have reached a barrier.
//
// Most kernels never reach a barrier. A work-group therefore starts its first work-item in a
// fiber; if that work-item ends without reaching a barrier, the others run directly on the
// thread, one after the other, with no fiber switch. A directly run work-item that then calls
// barrier() is waiting for a barrier that the first one never reached: a divergent barrier.
//
// The fibers of a group run in rounds: in each round every work-item runs from where it stands
// to its next barrier or to its end, in the order of their local ids, and each hands the thread
// straight to the next one (one context switch a work-item, no trip through a scheduler). All
// work-items run the same code, so they suspend and resume at the same call sites and the
// processor's return predictions stay right across the switches. After the last work-item of
// a round: if all wait at the barrier, the next round starts with the first; if all ended, the
// group is done; a mix is a divergent barrier. The fibers of one thread share its
// floating-point environment.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <hostsycl/host.hpp>

#include "executor.hpp"

// Sanitizer builds announce every fiber switch: AddressSanitizer must know which stack the
// thread runs on (else it takes the frames of a suspended or abandoned fiber for stack errors),
// ThreadSanitizer needs a context of its own for each fiber.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HOSTSYCL_ASAN_FIBERS 1
#else
#define HOSTSYCL_ASAN_FIBERS 0
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define HOSTSYCL_TSAN_FIBERS 1
#else
#define HOSTSYCL_TSAN_FIBERS 0
#endif

namespace fctx = boost::context::detail;

namespace sycl::detail {
namespace {

constexpr size_t kFiberStackBytes = 512 * 1024;  // kernels keep up to ~16 KiB of vectors as locals
constexpr uint32_t kMaxLocalMemory = 65536;
constexpr size_t kMaxWorkGroupSize = 1024;
constexpr size_t kMaxRange = INT32_MAX;

// A stack a thread runs on: the thread's own or a fiber's. Its bounds and ThreadSanitizer
// context are read only by sanitizer builds, which announce each switch of stacks.
struct stack_info {
  const void* bottom = nullptr;
  size_t size = 0;
  void* tsan_fiber = nullptr;
};

// The stack this thread runs on now.
stack_info& current_stack() {
  thread_local stack_info s = [] {
    stack_info t;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      pthread_attr_getstack(&attr, &addr, &t.size);
      pthread_attr_destroy(&attr);
      t.bottom = addr;
    }
#if HOSTSYCL_TSAN_FIBERS
    t.tsan_fiber = __tsan_get_current_fiber();
#endif
    return t;
  }();
  return s;
}

// Fiber stacks of one thread, kept for reuse across work-groups and launches. Each stack has a
// guard page below it, so an overflow faults instead of corrupting a neighbour.
class stack_pool {
 public:
  stack_pool() = default;
  stack_pool(const stack_pool&) = delete;
  stack_pool& operator=(const stack_pool&) = delete;
  ~stack_pool() {
    for (size_t i = 0; i < stacks_.size(); ++i) {
#if HOSTSYCL_TSAN_FIBERS
      __tsan_destroy_fiber(infos_[i].tsan_fiber);
#endif
      munmap(stacks_[i], kFiberStackBytes + page());
    }
  }
  // Stack i as the sanitizers see it (allocated on first use).
  const stack_info& info(size_t i) {
    top(i);
    return infos_[i];
  }
  // Stack i, made ready for a new fiber: the frames a fiber abandoned on it are forgotten.
  void* fresh_top(size_t i) {
    void* t = top(i);
#if HOSTSYCL_ASAN_FIBERS
    __asan_unpoison_memory_region(infos_[i].bottom, kFiberStackBytes);
#endif
    return t;
  }
  // Whether p lies in stack i.
  bool holds(size_t i, uintptr_t p) const {
    if (i >= stacks_.size()) return false;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(stacks_[i]) + page();
    return p >= lo && p < lo + kFiberStackBytes;
  }
  // The top of stack i (allocated on first use).
  void* top(size_t i) {
    while (stacks_.size() <= i) {
      void* base = mmap(nullptr, kFiberStackBytes + page(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      mprotect(base, page(), PROT_NONE);
      stacks_.push_back(base);
      stack_info s;
      s.bottom = static_cast<char*>(base) + page();
      s.size = kFiberStackBytes;
#if HOSTSYCL_TSAN_FIBERS
      s.tsan_fiber = __tsan_create_fiber(0);
#endif
      infos_.push_back(s);
    }
    return static_cast<char*>(stacks_[i]) + page() + kFiberStackBytes;
  }

 private:
  static size_t page() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
  }
  std::vector<void*> stacks_;
  std::vector<stack_info> infos_;
};

enum class item_mode { fiber, direct };

// What a work-group gets of its thread: fiber stacks, the saved contexts of its suspended
// work-items and local memory. A kernel that launches another from a work-item runs the inner
// launch's groups on the same thread, one level deeper, with resources of their own.
struct thread_resources {
  stack_pool stacks;
  std::vector<fctx::fcontext_t>
      suspended;  // per work-item: its context while it is suspended, else null
  alignas(64) unsigned char slm[kMaxLocalMemory];
};

// Thrown inside a suspended work-item that is resumed only to be unwound, after its group has
// failed: it runs the destructors of the work-item's frames on the way to its fiber's entry.
struct unwind_work_item {};

// The state of the work-group that runs on this thread.
struct group_run {
  const kernel_launch* launch = nullptr;
  const allocation_snapshot* allocations = nullptr;  // null: no memory checks in this launch
  item_state item{};                                 // ranges and group; ids set per work-item
  size_t group_size = 0;
  unsigned char* slm = nullptr;
  uint32_t slm_bytes = 0;
  bool slm_declared = false;
  bool poison_slm = false;
  item_mode mode = item_mode::fiber;
  size_t current = 0;  // local linear id of the running work-item
  thread_resources* res = nullptr;
  fctx::fcontext_t scheduler = nullptr;  // the group's runner while the fibers run
  stack_info scheduler_stack;            // the stack the group's runner runs on
  size_t started = 0;                    // fibers started so far
  size_t waiting = 0;                    // work-items of this round that wait at the barrier
  size_t ended = 0;                      // work-items of this round that ended
  size_t barriers = 0;                   // barriers every work-item has passed
  bool unwinding = false;
  std::exception_ptr error;
};

thread_local group_run* tls_group = nullptr;
thread_local size_t tls_depth = 0;  // work-groups running on this thread, one inside the other

// The bounds of the calling thread's own stack.
bool on_thread_stack(uintptr_t p) {
  thread_local uintptr_t lo = 0, hi = 0;
  if (hi == 0) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    lo = reinterpret_cast<uintptr_t>(addr);
    hi = lo + size;
  }
  return p >= lo && p < hi;
}

thread_resources& resources(size_t depth) {
  thread_local std::vector<std::unique_ptr<thread_resources>> levels;
  while (levels.size() <= depth) levels.emplace_back(new thread_resources);
  return *levels[depth];
}

group_run& running_group(const char* what) {
  if (!tls_group) throw sycl::exception(std::string(what) + " called outside a kernel");
  return *tls_group;
}

void set_item_ids(group_run& g, size_t linear) {
  item_state& s = g.item;
  if (g.launch->dims == 1) {
    s.local_id[0] = linear;
    s.local_id[1] = 0;
  } else {
    s.local_id[0] = linear / s.local_range[1];
    s.local_id[1] = linear % s.local_range[1];
  }
  s.global_id[0] = s.group[0] * s.local_range[0] + s.local_id[0];
  s.global_id[1] = s.group[1] * s.local_range[1] + s.local_id[1];
  g.current = linear;
}

void run_item(group_run& g, size_t linear) {
  set_item_ids(g, linear);
  g.launch->invoke(g.launch->kernel.get(), g.item);
}

std::string group_text(const group_run& g) {
  if (g.launch->dims == 1) return "work-group " + std::to_string(g.item.group[0]);
  return "work-group (" + std::to_string(g.item.group[0]) + ", " + std::to_string(g.item.group[1]) +
         ")";
}

[[noreturn]] void divergent(const group_run& g, size_t waiting, size_t ended,
                            size_t barriers_passed) {
  throw sycl::exception("divergent barrier in " + group_text(g) + ": " + std::to_string(waiting) +
                        " of " + std::to_string(waiting + ended) + " work-items wait at barrier " +
                        std::to_string(barriers_passed + 1) + " while " + std::to_string(ended) +
                        " ended without reaching it");
}

// Switches to context `to`, which runs on stack `dest`. `save` is where the calling context is
// kept while it is suspended (null: it is never resumed). Whoever resumes it passes its own slot
// along, which the resumed side fills in.
void switch_to(fctx::fcontext_t to, fctx::fcontext_t* save, const stack_info& dest) {
  const stack_info self = current_stack();
#if HOSTSYCL_ASAN_FIBERS
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(save ? &fake_stack : nullptr, dest.bottom, dest.size);
#endif
#if HOSTSYCL_TSAN_FIBERS
  __tsan_switch_to_fiber(dest.tsan_fiber, 0);
#endif
  current_stack() = dest;
  const fctx::transfer_t t = fctx::jump_fcontext(to, save);
  // Resumed, on this context's own stack again.
#if HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  current_stack() = self;
  if (t.data) *static_cast<fctx::fcontext_t*>(t.data) = t.fctx;
}

void fiber_entry(fctx::transfer_t t);

// Resumes work-item i, or starts it if it has not run yet.
void enter(group_run& g, size_t i, fctx::fcontext_t* save) {
  g.current = i;
  if (i == g.started) {
    ++g.started;
    void* top = g.res->stacks.fresh_top(i);
    switch_to(fctx::make_fcontext(top, kFiberStackBytes, &fiber_entry), save,
              g.res->stacks.info(i));
    return;
  }
  fctx::fcontext_t to = g.res->suspended[i];
  g.res->suspended[i] = nullptr;
  switch_to(to, save, g.res->stacks.info(i));
}

// Work-item `me` has reached a barrier (save: its slot) or ended (save null): the thread goes
// to the next work-item of the round, or after the last one to the first of the next round if
// all wait at the barrier, else back to the group's runner.
void hand_off(group_run& g, size_t me, fctx::fcontext_t* save) {
  if (me + 1 < g.group_size) {
    enter(g, me + 1, save);
  } else if (g.waiting == g.group_size) {
    g.waiting = 0;
    ++g.barriers;
    if (g.group_size > 1) enter(g, 0, save);  // a lone work-item just goes on
  } else {
    switch_to(g.scheduler, save, g.scheduler_stack);
  }
}

void fiber_entry(fctx::transfer_t t) {
#if HOSTSYCL_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  if (t.data) *static_cast<fctx::fcontext_t*>(t.data) = t.fctx;
  group_run& g = *tls_group;
  const size_t me = g.current;
  bool failed = false;
  try {
    run_item(g, me);
  } catch (const unwind_work_item&) {
    failed = true;  // unwound after the group failed
  } catch (...) {
    g.error = std::current_exception();
    failed = true;
  }
  // Back to the runner for good, outside the handler: a fiber never leaves the thread's
  // exception state inside a catch block.
  if (failed) switch_to(g.scheduler, nullptr, g.scheduler_stack);
  // The first work-item ended without reaching a barrier: the others run directly.
  if (me == 0 && g.barriers == 0 && g.waiting == 0) {
    g.mode = item_mode::direct;
    switch_to(g.scheduler, nullptr, g.scheduler_stack);
  }
  ++g.ended;
  hand_off(g, me, nullptr);
  std::abort();  // an ended work-item is never resumed
}

// Resumes every suspended work-item of a failed group so that it unwinds.
void unwind_suspended(group_run& g) {
  g.unwinding = true;
  for (size_t i = 0; i < g.started; ++i) {
    fctx::fcontext_t to = g.res->suspended[i];
    if (!to) continue;
    g.res->suspended[i] = nullptr;
    g.current = i;
    switch_to(to, &g.scheduler, g.res->stacks.info(i));
  }
}

void run_group(group_run& g) {
  thread_resources& r = resources(tls_depth);
  g.res = &r;
  g.scheduler_stack = current_stack();
  g.slm = r.slm;
  g.slm_bytes = 0;
  g.slm_declared = false;
  g.error = nullptr;
  g.mode = item_mode::fiber;
  r.suspended.assign(g.group_size, nullptr);
  ++tls_depth;
  struct leave {
    ~leave() { --tls_depth; }
  } leave_on_exit;

  enter(g, 0, &g.scheduler);
  if (g.mode == item_mode::direct) {
    for (size_t i = 1; i < g.group_size; ++i) run_item(g, i);
    return;
  }
  if (g.error) {
    unwind_suspended(g);
    std::rethrow_exception(g.error);
  }
  if (g.ended == g.group_size) return;
  const size_t waiting = g.waiting, ended = g.ended;
  unwind_suspended(g);
  divergent(g, waiting, ended, g.barriers);
}

}  // namespace

void work_group_barrier() {
  group_run& g = running_group("barrier()");
  if (g.mode == item_mode::direct) {
    throw sycl::exception("divergent barrier in " + group_text(g) + ": work-item " +
                          std::to_string(g.current) +
                          " reached a barrier that work-item 0 ended without reaching");
  }
  const size_t me = g.current;
  ++g.waiting;
  hand_off(g, me, &g.res->suspended[me]);
  // Resumed: every work-item of the group has reached the barrier, or the group has failed.
  if (g.unwinding) throw unwind_work_item{};
  set_item_ids(g, me);
}

void slm_declare(uint32_t bytes) {
  group_run& g = running_group("slm_init");
  if (bytes > kMaxLocalMemory)
    throw sycl::exception("slm_init of " + std::to_string(bytes) + " bytes exceeds the " +
                          std::to_string(kMaxLocalMemory) +
                          " bytes of local memory of a work-group");
  if (g.slm_declared) {
    if (bytes != g.slm_bytes)
      throw sycl::exception("slm_init of " + std::to_string(bytes) + " bytes after slm_init of " +
                            std::to_string(g.slm_bytes) + " bytes in the same work-group");
    return;
  }
  g.slm_declared = true;
  g.slm_bytes = bytes;
  // With memory checks on, local memory starts as all-ones bytes (NaN halves), so a read of
  // what no work-item staged shows up in the results instead of passing unnoticed.
  if (g.poison_slm) std::memset(g.slm, 0xff, bytes);
}

unsigned char* slm_span(uint32_t offset, uint32_t bytes, const char* what) {
  group_run& g = running_group(what);
  if (static_cast<uint64_t>(offset) + bytes > g.slm_bytes)
    throw sycl::exception(std::string(what) + " of " + std::to_string(bytes) +
                          " bytes at local offset " + std::to_string(offset) + " is outside the " +
                          std::to_string(g.slm_bytes) +
                          " bytes of local memory declared with slm_init");
  return g.slm + offset;
}

void check_global_access(const void* p, size_t bytes, const char* what) {
  group_run* g = tls_group;
  if (!g || !g->allocations || bytes == 0) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (g->allocations->find(a, bytes)) return;
  const uintptr_t k = reinterpret_cast<uintptr_t>(g->launch->kernel.get());
  if (a >= k && a + bytes <= k + g->launch->kernel_bytes) return;
  const bool private_memory =
      g->mode == item_mode::direct ? on_thread_stack(a) : g->res->stacks.holds(g->current, a);
  if (private_memory) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", p);
  throw sycl::exception(std::string(what) + " of " + std::to_string(bytes) + " bytes at " + buf +
                        " is outside every live allocation");
}

void kernel_error(const std::string& what) { throw sycl::exception(what); }

uint32_t run_kernel(const kernel_launch& l) {
  const std::string& name = *l.name;
  auto fail = [&](const std::string& why) -> void {
    throw sycl::exception("cannot launch kernel " + name + ": " + why);
  };
  size_t total = 1;
  size_t group_size = 1;
  size_t groups[2] = {1, 1};
  bool empty = false;
  for (int d = 0; d < l.dims; ++d) {
    const std::string dim = l.dims == 1 ? "" : " in dimension " + std::to_string(d);
    if (l.global[d] > kMaxRange)
      fail("global size " + std::to_string(l.global[d]) + dim + " is beyond 2^31 - 1");
    if (l.local[d] > kMaxRange)
      fail("local size " + std::to_string(l.local[d]) + dim + " is beyond 2^31 - 1");
    if (l.global[d] == 0) empty = true;
    total *= l.global[d];
  }
  if (total > kMaxRange)
    fail("global size of " + std::to_string(total) + " work-items is beyond 2^31 - 1");
  if (empty) return 0;
  for (int d = 0; d < l.dims; ++d) {
    const std::string dim = l.dims == 1 ? "" : " in dimension " + std::to_string(d);
    if (l.local[d] == 0) fail("local size 0" + dim);
    if (l.global[d] % l.local[d] != 0)
      fail("local size " + std::to_string(l.local[d]) + " does not divide global size " +
           std::to_string(l.global[d]) + dim);
    groups[d] = l.global[d] / l.local[d];
    group_size *= l.local[d];
  }
  if (group_size > kMaxWorkGroupSize)
    fail("work-group size " + std::to_string(group_size) + " is beyond the device's maximum of " +
         std::to_string(kMaxWorkGroupSize));

  if (l.host_body) {
    l.host_body();
    return l.host_slm_bytes;
  }

  std::shared_ptr<const allocation_snapshot> allocations;
  if (memory_checks_flag.load()) allocations = current_allocations();

  const long long group_count = static_cast<long long>(groups[0] * groups[1]);
  std::atomic<bool> failed{false};
  std::atomic<uint32_t> slm_bytes{0};
  std::mutex error_mutex;
  std::string error;

  auto run_one = [&](long long index) {
    if (failed.load(std::memory_order_relaxed)) return;  // the launch has already failed
    group_run g;
    g.launch = &l;
    g.allocations = allocations.get();
    g.poison_slm = allocations != nullptr;
    g.group_size = group_size;
    for (int d = 0; d < 2; ++d) {
      g.item.local_range[d] = l.local[d];
      g.item.global_range[d] = l.global[d];
      g.item.group_range[d] = groups[d];
    }
    g.item.group[0] = static_cast<size_t>(index) / groups[1];
    g.item.group[1] = static_cast<size_t>(index) % groups[1];
    group_run* outer = tls_group;
    tls_group = &g;
    try {
      run_group(g);
      uint32_t seen = slm_bytes.load(std::memory_order_relaxed);
      while (g.slm_bytes > seen && !slm_bytes.compare_exchange_weak(seen, g.slm_bytes)) {
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!failed.exchange(true)) error = e.what();
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!failed.exchange(true)) error = "unknown exception";
    }
    tls_group = outer;
  };

  hostsycl::parallel_run(
      group_count, [](void* f, long long i) { (*static_cast<decltype(run_one)*>(f))(i); },
      &run_one);
  if (failed) throw sycl::exception("kernel " + name + " failed: " + error);
  return slm_bytes.load();
}

}  // namespace sycl::detail
