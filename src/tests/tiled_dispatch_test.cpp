// What batch_forward cannot reach of the tiled path: the dispatchers' refusal of other formats
// and of more than 64 rows, the lane count of device class 4 (which no GPU is classified as) and
// launches with more rows than one tile holds; and the format entries that a call looks up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <xpu/control.h>

#include "formats.h"
#include "launch/dispatchers.h"
#include "launch/tiled_dispatch.h"
#include "launch/tiled_tables.h"

namespace {

constexpr int K = 512;
constexpr int N = 64;
const c10::Device kXpu(c10::DeviceType::XPU, 0);

// A q4_0 weight of random codes with small scales, on the xpu device.
at::Tensor q4_0_weight(int n, int k) {
  std::mt19937 gen(5);
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * k / 64 * 34);
  const size_t code_bytes = static_cast<size_t>(n) * k / 2;
  for (size_t i = 0; i < code_bytes; ++i) bytes[i] = static_cast<uint8_t>(gen());
  for (size_t i = code_bytes; i < bytes.size(); i += 2) {
    sycl::half d = 0.01f * static_cast<float>(1 + gen() % 7);
    uint16_t b = d.bits();
    std::memcpy(&bytes[i], &b, 2);
  }
  at::Tensor cpu = at::empty({static_cast<int64_t>(bytes.size())}, at::kByte);
  std::memcpy(cpu.data_ptr(), bytes.data(), bytes.size());
  return cpu.to(kXpu);
}

at::Tensor activations(int rows, at::ScalarType dtype) {
  at::manual_seed(rows);
  return (at::rand({rows, K}) * 4 - 2).to(dtype).to(kXpu);
}

std::vector<xpu::control::record> profiled(const std::function<void()>& f) {
  uint64_t mark = xpu::control::profile_begin();
  try {
    f();
  } catch (...) {
    xpu::control::profile_end(mark);
    throw;
  }
  return xpu::control::profile_end(mark);
}

bool same_bits(const at::Tensor& a, const at::Tensor& b) {
  at::Tensor x = a.cpu().contiguous(), y = b.cpu().contiguous();
  return x.sizes() == y.sizes() && x.dtype() == y.dtype() &&
         std::memcmp(x.data_ptr(), y.data_ptr(), x.nbytes()) == 0;
}

class TiledPath : public ::testing::Test {
 protected:
  void SetUp() override { checks_ = xpu::control::set_memory_checks(true); }
  void TearDown() override { xpu::control::set_memory_checks(checks_); }
  bool checks_ = false;
};

// Every format of the list has its entry, with the tiled tables exactly where the list says the
// tiled kernels serve it; a qtype of no format has none (also one that equals a format's qtype in
// its low 32 bits).
TEST(FormatEntries, OneEntryPerFormatOfTheList) {
  for (const format_record& f : format_list) {
    const format_entry* e = find_format(f.qtype);
    ASSERT_NE(e, nullptr) << f.name;
    EXPECT_EQ(e->format, &f) << f.name;
    EXPECT_NE(e->dispatch, nullptr) << f.name;
    EXPECT_EQ(e->tiled != nullptr, f.tiled) << f.name;
  }
  for (int64_t qtype : {int64_t{0}, int64_t{1}, int64_t{13}, int64_t{35}, int64_t{-1},
                        (int64_t{1} << 32) + 2, (int64_t{1} << 32) + 12}) {
    EXPECT_EQ(find_format(qtype), nullptr) << qtype;
  }
}

TEST_F(TiledPath, OtherFormatsAreRefusedBeforeTheDtype) {
  at::Tensor w = q4_0_weight(N, K);
  for (const format_record& f : format_list) {
    if (f.tiled) continue;
    for (at::ScalarType dtype : {at::kFloat, at::kDouble}) {
      at::Tensor x = activations(16, dtype);
      std::string message;
      std::vector<xpu::control::record> records = profiled([&] {
        try {
          batch_forward_new(x, w, 16, K, N, *find_format(f.qtype), device_class::arc_a_flex);
        } catch (const std::runtime_error& e) {
          message = e.what();
        }
      });
      EXPECT_EQ(message, "unsupported qtype: " + std::to_string(f.qtype));
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST_F(TiledPath, MoreThan64RowsAreRefused) {
  at::Tensor w = q4_0_weight(N, K);
  for (at::ScalarType dtype : {at::kFloat, at::kHalf}) {
    at::Tensor x = activations(65, dtype);
    std::string message;
    std::vector<xpu::control::record> records = profiled([&] {
      try {
        batch_forward_new(x, w, 65, K, N, *find_format(2), device_class::data_center_max);
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(message,
              "unsupported dtype or batch_size,only fp32 and fp16, batch_size <= 64 are supported");
    EXPECT_TRUE(records.empty());
  }
}

// Lane count of the dispatcher that each device class reaches; values outside 0 to 7 take 16.
TEST_F(TiledPath, LaneCountByDeviceClass) {
  const std::vector<std::pair<int, int>> classes = {{0, 16}, {1, 32}, {2, 16}, {3, 32}, {4, 32},
                                                    {5, 16}, {6, 16}, {7, 16}, {8, 16}, {-1, 16}};
  at::Tensor w = q4_0_weight(N, K);
  at::Tensor x = activations(16, at::kFloat);
  at::Tensor by_lanes[2];
  for (auto [cls, lanes] : classes) {
    at::Tensor y;
    const device_class c = static_cast<device_class>(cls);
    std::vector<xpu::control::record> records =
        profiled([&] { y = batch_forward_new(x, w, 16, K, N, *find_format(2), c); });
    ASSERT_EQ(records.size(), 1u);
    const std::string want =
        "vec_batch_kernel<float, " + std::to_string(lanes) + ", 64, 16, 4, 4, 2>(";
    EXPECT_EQ(records[0].kernel.substr(0, want.size()), want) << "class " << cls;
    at::Tensor& first = by_lanes[lanes == 32];
    if (!first.defined()) first = y;
    EXPECT_TRUE(same_bits(y, first)) << "class " << cls;
  }
  // The two lane counts group the products differently, so they disagree somewhere.
  EXPECT_FALSE(same_bits(by_lanes[0], by_lanes[1]));
}

// A launch with more rows than its tile edge runs several row tiles; each row gives what it gives
// in a launch that holds it in the first tile. The activations end where their allocation ends,
// so a read past the last row would fail the memory checks.
struct multi_tile_case {
  size_t set;  // index into tiled_sets
  at::ScalarType dtype;
  int vs;
  int rows;
};

// How a failing case names its launcher set, activations, rows and shape.
void PrintTo(const multi_tile_case& c, std::ostream* os) {
  *os << "set " << c.set << ", " << c.dtype << " activations, row tile " << c.vs << ", " << c.rows
      << " rows of " << K << ", q4_0 weight " << N << " x " << K;
}

class MultiTile : public TiledPath, public ::testing::WithParamInterface<multi_tile_case> {};

TEST_P(MultiTile, RowsMatchTheirSingleTileLaunch) {
  const multi_tile_case c = GetParam();
  at::Tensor w = q4_0_weight(N, K);
  at::Tensor x = activations(c.rows, c.dtype);
  for (size_t lane = 0; lane < std::size(tiled_lanes); ++lane) {
    const tiled_launcher_table& table = c.dtype == at::kFloat
                                            ? tiled_table<q4_0_format, float>::set
                                            : tiled_table<q4_0_format, sycl::half>::set;
    tiled_launcher launch = table[lane][c.set];
    at::Tensor y = at::empty({c.rows, N}, x.options());
    std::vector<xpu::control::record> records = profiled(
        [&] { launch(x.data_ptr(), w.data_ptr<uint8_t>(), y.data_ptr(), c.rows, K, N, kXpu); });
    ASSERT_EQ(records.size(), 1u);
    const int wm = records[0].local_range[0];
    EXPECT_EQ(records[0].global_range[0], static_cast<size_t>((c.rows + c.vs - 1) / c.vs * wm));
    for (int r0 = 0; r0 < c.rows; r0 += c.vs) {
      const int n = std::min(c.vs, c.rows - r0);
      at::Tensor part = x.slice(0, r0, r0 + n).clone();
      at::Tensor yp = at::empty({n, N}, x.options());
      launch(part.data_ptr(), w.data_ptr<uint8_t>(), yp.data_ptr(), n, K, N, kXpu);
      EXPECT_TRUE(same_bits(y.slice(0, r0, r0 + n), yp))
          << "lanes " << tiled_lanes[lane] << ", rows " << r0 << " to " << r0 + n - 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TiledPath, MultiTile,
                         ::testing::Values(multi_tile_case{0, at::kFloat, 16, 40},
                                           multi_tile_case{1, at::kHalf, 16, 33},
                                           multi_tile_case{3, at::kHalf, 32, 70},
                                           multi_tile_case{4, at::kHalf, 64, 129}),
                         [](const ::testing::TestParamInfo<multi_tile_case>& test) {
                           return "set" + std::to_string(test.param.set) + "_rows" +
                                  std::to_string(test.param.rows);
                         });

}  // namespace
