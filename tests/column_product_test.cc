#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// Scattered values with the odd infinity, NaN and signed zero.
std::vector<double> WithSpecials(size_t n, uint64_t seed) {
  std::vector<double> v = Scattered(n, seed);
  if (n > 40) {
    v[7] = -0.0;
    v[n / 2] = INFINITY;
    v[n / 3] = NAN;
  }
  return v;
}

// Each row summed on its own in ascending order, one rounded multiply and
// one rounded add at a time: the bits every split and every level must give.
std::vector<double> AscendingRowSums(const std::vector<double>& a, const std::vector<double>& b, int64_t rows,
                                     int64_t k) {
  std::vector<double> want(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; i++) {
    double s = 0;
    for (int64_t kk = 0; kk < k; kk++) s = s + a[i * k + kk] * b[kk];
    want[i] = s;
  }
  return want;
}

// A rows x k matrix and a k x 1 column, with their values.
struct ColumnCase {
  ColumnCase(int64_t rows, int64_t k, uint64_t seed)
      : rows(rows), k(k), a(WithSpecials(static_cast<size_t>(rows * k), seed)),
        b(WithSpecials(static_cast<size_t>(k), seed + 1)) {
    auto ma = newArray(Shape(rows, k), Init::kUninit);
    auto mb = newArray(Shape(k, 1), Init::kUninit);
    std::copy(a.begin(), a.end(), ma.arr->ptr());
    std::copy(b.begin(), b.end(), mb.arr->ptr());
    x = wrap(ma.arr);
    y = wrap(mb.arr);
  }
  int64_t rows, k;
  std::vector<double> a, b;
  ObjectPtr x, y;
};

class ColumnProduct : public AtEachIsa {};

// Row counts that end in every block size of the vector loop (16, 8, 4
// rows and single rows), odd and even inner sizes, and k = 0 and 1; at one
// processor and split over several.
TEST_P(ColumnProduct, EachRowSumsInAscendingOrder) {
  for (int64_t rows : {1, 3, 4, 7, 8, 15, 16, 29, 300, 517}) {
    for (int64_t k : {0, 1, 2, 5, 37, 64}) {
      ColumnCase c(rows, k, 10 + rows * 100 + k);
      std::vector<double> want = AscendingRowSums(c.a, c.b, rows, k);
      for (int64_t procs : {1, 3, 8}) {
        ScopedMaxProcs scoped(procs);
        std::vector<double> got = DataOf(Call("matmul", {c.x, c.y}));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
            << rows << " x " << k << " on " << procs << " processors";
      }
    }
  }
}

// Matrices large enough to split on any machine, in short rows (16-row
// blocks) and in long ones (8-row blocks), with row counts that leave a
// ragged last chunk. Each is multiplied twice, since calls alternate the
// direction in which they read their chunks; processor counts above the
// homes a split keeps share them.
TEST_P(ColumnProduct, SplitsGiveTheSameBits) {
  for (auto [rows, k] : std::vector<std::pair<int64_t, int64_t>>{{12347, 65}, {1001, 1001}, {20011, 63}}) {
    ColumnCase c(rows, k, 7 + rows + k);
    std::vector<double> want = AscendingRowSums(c.a, c.b, rows, k);
    for (int64_t procs : {1, 3, 8, 100}) {
      ScopedMaxProcs scoped(procs);
      for (int call = 0; call < 2; call++) {
        std::vector<double> got = DataOf(Call("matmul", {c.x, c.y}));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
            << rows << " x " << k << " on " << procs << " processors, call " << call;
      }
    }
  }
}

VEDUVEZE_AT_EACH_ISA(ColumnProduct);

// Script threads that multiply at once: one holds the workers, the others
// run their chunks on their own threads, and every thread gets its own
// rows, whole.
TEST(ColumnProductThreads, ConcurrentCallersGetEveryRow) {
  ColumnCase c(2003, 517, 99);
  std::vector<double> want = AscendingRowSums(c.a, c.b, c.rows, c.k);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int call = 0; call < 5; call++) {
        std::vector<double> got = DataOf(Call("matmul", {c.x, c.y}));
        if (got.size() != want.size() || std::memcmp(got.data(), want.data(), want.size() * sizeof(double)) != 0) {
          wrong++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Calls while other threads keep every processor busy: the workers come
// late, so the calls after leave one of them without work (or, with fewer
// processors than workers asked for, the caller runs the tasks of those not
// there), and every call still gets every row, whole.
TEST(ColumnProductThreads, CallsOnABusyMachineGetEveryRow) {
  // Past any core's cache in an eighth, as the load is watched only there.
  ColumnCase c(8191, 300, 123);
  std::vector<double> want = AscendingRowSums(c.a, c.b, c.rows, c.k);
  ScopedMaxProcs scoped(8);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  unsigned cores = std::thread::hardware_concurrency();
  for (unsigned t = 0; t < (cores > 0 ? cores : 1); t++) {
    spinners.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  int wrong = 0;
  for (int call = 0; call < 200; call++) {
    std::vector<double> got = DataOf(Call("matmul", {c.x, c.y}));
    if (got.size() != want.size() || std::memcmp(got.data(), want.data(), want.size() * sizeof(double)) != 0) {
      wrong++;
    }
  }
  stop.store(true);
  for (std::thread& t : spinners) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace veduveze::testing
