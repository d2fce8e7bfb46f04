// Times kernel launches and half vector arithmetic of the host runtime (not a test; run by hand).
#include <sycl/ext/intel/esimd.hpp>
#include <hostsycl/host.hpp>
#include <sycl/sycl.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

template <class F>
double per_call_us(int reps, F f) {
  f();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / reps;
}

}  // namespace

int main() {
  using namespace sycl::ext::intel::esimd;
  using sycl::half;
  sycl::queue q(hostsycl::make_device(0));

  const double empty = per_call_us(20000, [&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(64, 64), [=](sycl::nd_item<1>) SYCL_ESIMD_KERNEL {});
    });
  });
  const double barrier64 = per_call_us(20000, [&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(64, 64),
                     [=](sycl::nd_item<1>) SYCL_ESIMD_KERNEL { barrier(); });
    });
  });
  const double groups = per_call_us(2000, [&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(4096, 64), [=](sycl::nd_item<1>) SYCL_ESIMD_KERNEL {});
    });
  });
  const double groups_barrier = per_call_us(2000, [&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(4096, 64), [=](sycl::nd_item<1>) SYCL_ESIMD_KERNEL {
        barrier();
        barrier();
      });
    });
  });

  // 32-lane half multiply-adds, the inner step of the batch kernels.
  std::vector<half> xs(512, half(0.5f)), ws(512, half(0.25f));
  const half* x = xs.data();
  const half* w = ws.data();
  std::vector<half> out(4096);
  half* o = out.data();
  const int steps = 64;
  auto fma_kernel = [&] {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(4096, 64), [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
        simd<half, 32> acc = 0;
        for (int s = 0; s < steps; ++s) {
          simd<half, 512> xv = block_load<half, 512>(x);
          simd<half, 512> wv = block_load<half, 512>(w);
          for (int k = 0; k < 512; k += 32) acc += xv.select<32, 1>(k) * wv.select<32, 1>(k);
        }
        o[it.get_global_id(0)] = acc[0];
      });
    });
  };
  const double fma_launch = per_call_us(50, fma_kernel);
  for (const auto* v : {&xs, &ws, &out})
    hostsycl::register_allocation(v->data(), v->size() * sizeof(half));
  hostsycl::set_memory_checks(true);
  const double fma_checked = per_call_us(50, fma_kernel);
  hostsycl::set_memory_checks(false);
  const double madds = 4096.0 * steps * 16 * 32;  // lane multiply-adds per launch
  std::printf("empty launch nd_range<1>{64, 64}: %.2f us\n", empty);
  std::printf("64-work-item barrier kernel: %.2f us\n", barrier64);
  std::printf("empty launch nd_range<1>{4096, 64}: %.2f us\n", groups);
  std::printf("two-barrier kernel nd_range<1>{4096, 64}: %.2f us\n", groups_barrier);
  std::printf("half multiply-add kernel: %.1f us per launch, %.2f G lane multiply-adds/s\n",
              fma_launch, madds / fma_launch / 1e3);
  std::printf("the same with memory checks on: %.1f us per launch\n", fma_checked);
  return 0;
}
