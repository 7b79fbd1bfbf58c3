// The dense kernels of each instruction-set level and the tiled general
// product: each level runs its own code, the bits of a product do not depend
// on the thread count or on other callers, and allocation failure comes back
// as the error value.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/dense/graph.h"
#include "plugins/veduveze/dense/kernels.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/parallel.h"
#include "tests/test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEDUVEZE_DENSE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEDUVEZE_DENSE_SANITIZED 1
#endif
#endif

namespace veduveze::testing {
namespace {

struct Level {
  Isa isa;
  const char* name;
  int lanes;
};

const Level kLevels[] = {{Isa::kBase, "base", 2}, {Isa::kAvx2, "avx2", 4}, {Isa::kAvx512, "avx512", 8}};

// Values with scattered exponents, so that sums depend on their order.
std::vector<double> Scattered(int64_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> exp(-20, 20);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) x = std::ldexp(mant(g), exp(g));
  return v;
}

ObjectPtr Matrix(int64_t rows, int64_t cols, uint64_t seed) {
  std::vector<double> v = Scattered(rows * cols, seed);
  auto a = newArray(Shape(rows, cols), Init::kUninit);
  std::copy(v.begin(), v.end(), a.arr->ptr());
  return wrap(a.arr);
}

std::vector<uint64_t> Bits(const ObjectPtr& o) {
  std::vector<double> d = DataOf(o);
  std::vector<uint64_t> b(d.size());
  if (!d.empty()) std::memcpy(b.data(), d.data(), d.size() * sizeof(double));
  return b;
}

// [m, k] x [k, n] shapes spanning several tiles, with ragged last tiles.
struct Dims {
  int64_t m, k, n;
};
const Dims kTiled[] = {{300, 300, 300}, {700, 63, 700}, {63, 700, 300}, {700, 700, 63},
                       {5, 700, 1000},  {700, 7, 900},  {700, 700, 700}};
// The same with single-tile products beside them.
const Dims kShapes[] = {{300, 300, 300}, {700, 63, 700}, {63, 700, 300}, {700, 700, 63}, {5, 700, 1000},
                        {700, 7, 900},   {700, 700, 700}, {1, 700, 700}, {700, 1, 700},  {3, 3, 3}};

TEST(DenseKernels, EachLevelRunsItsOwnBuild) {
  for (const Level& l : kLevels) {
    if (detectIsa() < l.isa) {
      std::printf("skipping %s: not supported by this processor\n", l.name);
      continue;
    }
    ScopedIsa isa(l.isa);
    const dense::DenseKernels& k = dense::denseKernels();
    EXPECT_STREQ(k.level, l.name);
    // The vector width Eigen was built for in that level's unit.
    EXPECT_EQ(k.lanes, l.lanes) << l.name;
  }
  if (detectIsa() < Isa::kAvx512) GTEST_SKIP() << "this processor lacks the AVX-512 level";
}

// -y + x*x with y = x*x rounded: 0 when the product is rounded before the
// addition, as the baseline build does, 2^-60 from the fused multiply-add
// that the AVX2 and AVX-512 builds use. Every element of a 64 x 64 product
// is that sum.
TEST(DenseKernels, FusedMultiplyAddOnlyAboveBaseline) {
  const int64_t n = 64;
  double x = 1 + std::ldexp(1, -30);
  double y = x * x;
  std::vector<double> a(2 * n), b(2 * n);
  for (int64_t i = 0; i < n; i++) {
    a[2 * i] = -1;
    a[2 * i + 1] = x;
    b[i] = y;
    b[n + i] = x;
  }
  for (const Level& l : kLevels) {
    if (detectIsa() < l.isa) continue;
    ScopedIsa isa(l.isa);
    std::vector<double> c(n * n, 0);
    ASSERT_TRUE(dense::denseKernels().multiplyAdd(n, n, 2, 1.0, a.data(), 2, b.data(), n, c.data(), n));
    int fused = 0;
    for (double v : c) {
      ASSERT_TRUE(v == 0 || v == std::ldexp(1, -60)) << l.name << " " << v;
      fused += v != 0;
    }
    if (l.isa == Isa::kBase) {
      EXPECT_EQ(fused, 0);
    } else {
      EXPECT_GT(fused, 0) << l.name;
    }
  }
}

TEST(DenseKernels, MultiplyAddAccumulatesWithAlpha) {
  // c (3 x 2, leading dimension 5) += -2 * a (3 x 2, ld 4) * b (2 x 2, ld 3).
  std::vector<double> a = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
  std::vector<double> b = {1, 0, 9, 0, 1, 9};
  std::vector<double> c(15, 1);
  for (const Level& l : kLevels) {
    if (detectIsa() < l.isa) continue;
    ScopedIsa isa(l.isa);
    std::vector<double> got = c;
    ASSERT_TRUE(dense::denseKernels().multiplyAdd(3, 2, 2, -2.0, a.data(), 4, b.data(), 3, got.data(), 5));
    EXPECT_EQ(got, (std::vector<double>{-1, -3, 1, 1, 1, -5, -7, 1, 1, 1, -9, -11, 1, 1, 1})) << l.name;
  }
}

TEST(ProductGrid, SmallProductsAreOneTile) {
  for (Dims d : std::vector<Dims>{{3, 3, 3}, {64, 64, 64}, {1, 1000, 2}, {100, 100, 100}}) {
    ProductGrid g = productGrid(d.m, d.k, d.n);
    EXPECT_EQ(g.rows, d.m);
    EXPECT_EQ(g.cols, d.n);
  }
  for (Dims d : kTiled) {
    ProductGrid g = productGrid(d.m, d.k, d.n);
    int64_t tiles = (d.m + g.rows - 1) / g.rows * ((d.n + g.cols - 1) / g.cols);
    EXPECT_GT(tiles, 1) << d.m << "x" << d.k << "x" << d.n;
    EXPECT_TRUE(d.m % g.rows != 0 || d.n % g.cols != 0) << d.m << "x" << d.k << "x" << d.n;
  }
}

// Naive products in long double bound the error of every element: at most
// k roundings of terms no larger than sum |a||b|.
TEST(Matmul, CloseToNaiveProduct) {
  for (Dims d : kShapes) {
    ObjectPtr a = Matrix(d.m, d.k, 1), b = Matrix(d.k, d.n, 2);
    std::vector<double> av = DataOf(a), bv = DataOf(b), c = DataOf(Call("matmul", {a, b}));
    ASSERT_EQ(c.size(), static_cast<size_t>(d.m * d.n));
    int bad = 0;
    for (int64_t i = 0; i < d.m; i++) {
      for (int64_t j = 0; j < d.n; j++) {
        long double s = 0, mag = 0;
        for (int64_t kk = 0; kk < d.k; kk++) {
          long double p = static_cast<long double>(av[i * d.k + kk]) * bv[kk * d.n + j];
          s += p;
          mag += std::fabs(p);
        }
        double err = std::fabs(static_cast<double>(s - c[i * d.n + j]));
        bad += err > static_cast<double>(mag) * static_cast<double>(d.k + 2) * 0x1p-53;
      }
    }
    EXPECT_EQ(bad, 0) << d.m << "x" << d.k << "x" << d.n;
  }
}

// The tiles are the same whatever runs them: the caller alone, or any
// number of workers the chunking is told of.
TEST(Matmul, BitsDoNotDependOnThreadCount) {
  for (Dims d : kShapes) {
    ObjectPtr a = Matrix(d.m, d.k, 3), b = Matrix(d.k, d.n, 4);
    std::vector<uint64_t> want;
    {
      ScopedMaxProcs procs(1);
      want = Bits(Call("matmul", {a, b}));
    }
    for (int64_t procs : {int64_t{2}, int64_t{3}, int64_t{8}, maxProcs}) {
      ScopedMaxProcs p(procs);
      EXPECT_EQ(Bits(Call("matmul", {a, b})), want) << d.m << "x" << d.k << "x" << d.n << " maxProcs " << procs;
    }
  }
}

// Eight host threads multiplying at once, each many tiles on the one pool,
// get the bits of the product computed alone.
TEST(Matmul, ConcurrentCallersGetTheSerialBits) {
  struct Job {
    ObjectPtr a, b;
    std::vector<uint64_t> want;
  };
  std::vector<Job> jobs;
  for (Dims d : {Dims{300, 300, 300}, Dims{700, 63, 700}, Dims{63, 700, 300}, Dims{250, 400, 350}}) {
    Job j{Matrix(d.m, d.k, 5), Matrix(d.k, d.n, 6), {}};
    {
      ScopedMaxProcs one(1);
      j.want = Bits(Call("matmul", {j.a, j.b}));
    }
    jobs.push_back(std::move(j));
  }
  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; round++) {
        const Job& j = jobs[static_cast<size_t>(t + round) % jobs.size()];
        mismatches[static_cast<size_t>(t)] += Bits(Call("matmul", {j.a, j.b})) != j.want;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Under an address-space limit the product's own memory (the kernels'
// packing blocks) runs out: multiply reports it, and matmul gives either the
// product or the out-of-memory error for every limit from below the result's
// size to beyond what the call needs. In a child process, whose limit cannot
// hurt the test binary, on a fresh thread (its scratch memory not yet
// allocated) and on one processor (no worker to start).
TEST(Matmul, AddressSpaceLimitGivesTheErrorValue) {
#ifdef VEDUVEZE_DENSE_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit leaves";
#else
  const int64_t n = 600;
  ObjectPtr a = Matrix(n, n, 7), b = Matrix(n, n, 8);
  std::vector<uint64_t> want = Bits(Call("matmul", {a, b}));
  int status = InChild([&] {
    maxProcs = 1;
    int code = 0;
    std::thread([&] {
      std::vector<double> c(static_cast<size_t>(n * n), 0);
      const double* ad = ArrayOf(a).ptr();
      const double* bd = ArrayOf(b).ptr();
      if (!LimitAddressSpace(MappedBytes())) return void(code = 3);
      if (multiply(ad, bd, c.data(), n, n, n)) return void(code = 4);
      int refused = 0, computed = 0;
      for (rlim_t extra = 0; extra <= (rlim_t{8} << 20); extra += rlim_t{1} << 16) {
        if (!LimitAddressSpace(RLIM_INFINITY) || !LimitAddressSpace(MappedBytes() + extra)) return void(code = 3);
        ObjectPtr r = Call("matmul", {a, b});
        if (ErrorOf(r) == "veduveze: out of memory") {
          refused++;
        } else if (asArray(r) != nullptr && Bits(r) == want) {
          computed++;
        } else {
          return void(code = 5);
        }
      }
      if (refused == 0 || computed == 0) code = 6;
    }).join();
    return code;
  });
  ASSERT_LT(status, 128) << "child ended by signal " << status - 128;
  EXPECT_EQ(status, 0) << "3: setrlimit failed; 4: multiply succeeded without memory; "
                                       "5: a wrong result; 6: no refusal or no success";
#endif
}

// The pivot of a one-column panel against a plain scan: the first entry of
// largest magnitude, a NaN never beating an earlier entry. Ties, NaNs and
// the largest entry in every position of the kernels' side-by-side search.
TEST(DenseKernels, PanelPivotIsTheFirstLargestEntry) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> columns = {
      {0},
      {0, 0, 0},
      {-0.0, 0.0, -0.0},
      {1, -3, 3, -3, 2},
      {nan, 5, 7},
      {1, nan, 0.5, nan},
      {1, nan, 2, nan, 2},
      {-inf, 1, inf},
      {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -2},
  };
  // The largest magnitude, once or twice, at each place of 21 entries.
  for (int at = 0; at < 21; at++) {
    for (int again : {-1, at + 3, at + 9}) {
      std::vector<double> c(21);
      for (int i = 0; i < 21; i++) c[i] = (i % 5) - 2.0;
      c[at] = -9;
      if (again >= 0 && again < 21) c[again] = 9;
      columns.push_back(c);
    }
  }
  for (const Level& l : kLevels) {
    if (detectIsa() < l.isa) continue;
    ScopedIsa isa(l.isa);
    for (const std::vector<double>& c : columns) {
      int64_t want = 0;
      double best = std::fabs(c[0]);
      for (size_t i = 1; i < c.size(); i++) {
        if (std::fabs(c[i]) > best) {
          best = std::fabs(c[i]);
          want = static_cast<int64_t>(i);
        }
      }
      std::vector<double> p = c;
      int64_t piv = -1;
      ASSERT_TRUE(dense::denseKernels().luPanel(static_cast<int64_t>(p.size()), 1, p.data(),
                                                static_cast<int64_t>(p.size()), &piv));
      std::string shown;
      for (double v : c) shown += std::to_string(v) + " ";
      EXPECT_EQ(piv, want) << l.name << ": " << shown;
    }
  }
}

TEST(DenseKernels, TransposeCopiesEveryEdge) {
  for (const Level& l : kLevels) {
    if (detectIsa() < l.isa) continue;
    ScopedIsa isa(l.isa);
    for (Dims d : std::vector<Dims>{{1, 0, 1}, {7, 0, 3}, {8, 0, 8}, {17, 0, 33}, {40, 0, 9}}) {
      int64_t lds = d.n + 3, ldd = d.m + 5;
      std::vector<double> src = Scattered(d.m * lds, 7), dst(static_cast<size_t>(d.n * ldd), -1);
      dense::denseKernels().transpose(d.m, d.n, src.data(), lds, dst.data(), ldd);
      for (int64_t j = 0; j < d.n; j++) {
        for (int64_t i = 0; i < ldd; i++) {
          double want = i < d.m ? src[i * lds + j] : -1;
          ASSERT_EQ(dst[j * ldd + i], want) << l.name << " " << d.m << "x" << d.n << " at " << i << "," << j;
        }
      }
    }
  }
}

// A product's result may reuse the memory of a released result of the same
// size: it must still start from zeros. The product of zeros with anything
// finite is +0 in every element, whatever the memory held before.
TEST(Matmul, ReusedResultMemoryStartsFromZero) {
  // Results of several megabytes, which come from mappings.
  for (Dims d : std::vector<Dims>{{800, 300, 800}, {1000, 5, 600}}) {
    auto z = newArray(Shape(d.m, d.k), Init::kZero);
    ASSERT_EQ(z.err, nullptr);
    ObjectPtr zeros = wrap(z.arr);
    ObjectPtr b = Matrix(d.k, d.n, 3);
    for (int round = 0; round < 3; round++) {
      {
        ObjectPtr filler = Call("matmul", {Matrix(d.m, d.k, 4 + round), b});
        ASSERT_NE(asArray(filler), nullptr);
      }
      std::vector<uint64_t> bits = Bits(Call("matmul", {zeros, b}));
      ASSERT_EQ(bits.size(), static_cast<size_t>(d.m * d.n));
      size_t nonzero = 0;
      for (uint64_t v : bits) nonzero += v != 0;
      EXPECT_EQ(nonzero, 0u) << d.m << "x" << d.k << "x" << d.n << " round " << round;
    }
  }
}

// A graph of tasks, each on up to three earlier ones, run at several thread
// counts and from inside a pool task (where the pool is taken and the
// caller runs it alone): every task runs once, after its dependencies.
TEST(TaskGraph, RunsEachTaskOnceAfterItsDependencies) {
  const int32_t n = 400;
  std::mt19937_64 g(5);
  std::vector<std::vector<int32_t>> deps(n);
  dense::TaskGraph graph;
  for (int32_t i = 0; i < n; i++) {
    ASSERT_EQ(graph.add(1.0 + static_cast<double>(g() % 100)), i);
    for (int d = 0; i > 0 && d < 3; d++) {
      int32_t before = static_cast<int32_t>(g() % static_cast<uint64_t>(i));
      deps[i].push_back(before);
      graph.depend(before, i);
    }
  }
  auto check = [&] {
    std::vector<std::atomic<int>> runs(n);
    std::atomic<int> late{0};
    graph.run([&](int32_t id) {
      for (int32_t d : deps[id]) late += runs[d].load() != 1;
      runs[id]++;
    });
    int once = 0;
    for (auto& r : runs) once += r.load() == 1;
    EXPECT_EQ(once, n);
    EXPECT_EQ(late.load(), 0);
  };
  for (int64_t procs : {1, 3, 8}) {
    ScopedMaxProcs p(procs);
    check();
  }
  parallelFor(2, 1, [&](int64_t, int64_t) { check(); });
}

TEST(TaskGraph, FailureComesBackAfterEveryTask) {
  for (int64_t procs : {1, 4}) {
    ScopedMaxProcs p(procs);
    dense::TaskGraph graph;
    for (int32_t i = 0; i < 50; i++) {
      graph.add(1);
      if (i > 0) graph.depend(i - 1, i);
    }
    std::atomic<int> ran{0};
    EXPECT_THROW(graph.run([&](int32_t id) {
      ran++;
      if (id == 10) throw std::bad_alloc();
    }),
                 std::bad_alloc);
    EXPECT_EQ(ran.load(), 50);
  }
}

}  // namespace
}  // namespace veduveze::testing
