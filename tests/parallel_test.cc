#include "plugins/veduveze/parallel.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace {

// Counts the allocations made by the current thread while armed, to show
// that the inline path allocates nothing.
thread_local bool gCounting = false;
thread_local int gAllocations = 0;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (gCounting) gAllocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace veduveze {
namespace {

using testing::ScopedMaxProcs;
using testing::InChild;
using testing::LimitAddressSpace;
using testing::MappedBytes;
using Chunks = std::vector<std::pair<int64_t, int64_t>>;

Chunks chunksOf(int64_t n, int64_t minPar) {
  Chunks got;
  std::mutex mu;
  parallelFor(n, minPar, [&](int64_t lo, int64_t hi) {
    std::lock_guard<std::mutex> lock(mu);
    got.emplace_back(lo, hi);
  });
  std::sort(got.begin(), got.end());
  return got;
}

Chunks evenChunks(int64_t n, int64_t chunk) {
  Chunks c;
  for (int64_t lo = 0; lo < n; lo += chunk) c.emplace_back(lo, std::min(lo + chunk, n));
  return c;
}

TEST(ParallelFor, ChunksFollowProcessorCount) {
  struct Case {
    int64_t n, minPar, procs, chunk;
    size_t tasks;
  };
  const Case cases[] = {
      {100000, 16384, 8, 12500, 8},
      {70, 64, 8, 9, 8},
      {65, 64, 48, 2, 33},
      {64, 64, 2, 32, 2},
      {5, 1, 8, 1, 5},  // fewer indices than processors: one index a task
      {16384, 16384, 4, 4096, 4},
  };
  for (const Case& c : cases) {
    ScopedMaxProcs procs(c.procs);
    Chunks got = chunksOf(c.n, c.minPar);
    EXPECT_EQ(got, evenChunks(c.n, c.chunk)) << "n=" << c.n << " procs=" << c.procs;
    EXPECT_EQ(got.size(), c.tasks) << "n=" << c.n;
  }
  ScopedMaxProcs procs(48);
  Chunks got = chunksOf(65, 64);
  EXPECT_EQ(got.back(), std::make_pair(int64_t{64}, int64_t{65}));
}

// Runs `split` (a parallelFor or parallelMap call taking the body) once
// with allocation counting on, and checks that it made one call fn(0, n)
// on the caller's thread with no allocation.
template <class Split>
void ExpectInline(const std::string& label, int64_t n, Split split) {
  int calls = 0;
  int64_t lo = -1, hi = -1;
  std::thread::id who;
  gAllocations = 0;
  gCounting = true;
  split([&](int64_t l, int64_t h) {
    calls++;
    lo = l;
    hi = h;
    who = std::this_thread::get_id();
  });
  gCounting = false;
  EXPECT_EQ(calls, 1) << label;
  EXPECT_EQ(lo, 0) << label;
  EXPECT_EQ(hi, n) << label;
  EXPECT_EQ(who, std::this_thread::get_id()) << label;
  EXPECT_EQ(gAllocations, 0) << label;
}

TEST(ParallelFor, InlinePathRunsOnceOnCallerWithoutAllocating) {
  struct Case {
    int64_t n, minPar, procs;
  };
  const Case cases[] = {{16383, 16384, 8}, {0, 1, 8}, {1000000, 16384, 1}, {63, 64, 48}};
  for (const Case& c : cases) {
    ScopedMaxProcs procs(c.procs);
    ExpectInline("n=" + std::to_string(c.n), c.n, [&](auto fn) { parallelFor(c.n, c.minPar, fn); });
  }
}

TEST(ParallelFor, EveryWriteIsVisibleAfterReturn) {
  ScopedMaxProcs procs(8);
  std::vector<int64_t> out(200000, -1);
  parallelFor(static_cast<int64_t>(out.size()), parThreshold, [&](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) out[static_cast<size_t>(i)] = i * 2;
  });
  for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], static_cast<int64_t>(i) * 2);
}

// A map's chunks as parallelMap hands them out, in index order, with the
// threads that ran them.
struct MapRun {
  Chunks chunks;
  std::vector<std::thread::id> threads;
};

MapRun mapRunOf(const MapWork& w, const double* out) {
  MapRun run;
  std::mutex mu;
  std::vector<std::pair<std::pair<int64_t, int64_t>, std::thread::id>> got;
  parallelMap(w, out, [&](int64_t lo, int64_t hi) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back({{lo, hi}, std::this_thread::get_id()});
  });
  std::sort(got.begin(), got.end());
  for (const auto& g : got) {
    run.chunks.push_back(g.first);
    run.threads.push_back(g.second);
  }
  return run;
}

// Chunk 0 ends at `first`, then chunks of `size` up to the end.
Chunks mapChunksAt(int64_t units, int64_t first, int64_t size) {
  Chunks c{{0, std::min(first, units)}};
  for (int64_t lo = first; lo < units; lo += size) c.emplace_back(lo, std::min(lo + size, units));
  return c;
}

// 128-byte aligned, so that out + k starts k elements past a boundary.
alignas(128) double gOut[64];

TEST(ParallelMap, SplitsAboveTheGrainIntoAlignedChunksThatCoverOnce) {
  struct Case {
    const char* label;
    MapWork w;
    int64_t procs;
    int64_t offset;  // elements of out past a 128-byte boundary
    int64_t first, size;
  };
  const Case cases[] = {
      // 100000 / (8 * 8) = 1563 elements, rounded up to 16: 64 chunks.
      {"elementary, aligned", {100000, 1, MapCost::kElementary, 16}, 8, 0, 1568, 1568},
      // Chunk 0 takes the 13 elements up to the first boundary besides.
      {"elementary, out 3 elements past a line", {100000, 1, MapCost::kElementary, 16}, 8, 3, 1581, 1568},
      // Just above the grain: chunks of the fewest elements, not 64 slivers.
      {"elementary at the grain", {16384, 1, MapCost::kElementary, 16}, 8, 0, 1024, 1024},
      {"division, aligned", {1000000, 1, MapCost::kDivide, 24}, 8, 0, 15632, 15632},
      // 1e6 / (48 * 8) = 2605 elements, rounded up to 2608; chunk 0 takes
      // the 11 elements up to the first boundary besides.
      {"division at 48 processors", {1000000, 1, MapCost::kDivide, 24}, 48, 5, 2619, 2608},
      // At the grain: 8 chunks of the least size for divisions.
      {"division at the grain", {16384, 1, MapCost::kDivide, 16}, 8, 0, 2048, 2048},
      // Two processors, eight chunks each.
      {"elementary, 2 processors", {16384, 1, MapCost::kElementary, 16}, 2, 0, 1024, 1024},
      // Rows of 3: 1024 elements are 342 rows, rounded up to 16 rows, so
      // that every boundary falls on a multiple of 16 elements.
      {"rows of 3", {6000, 3, MapCost::kElementary, 16}, 8, 7, 352, 352},
      // Rows of 1000: 1e6 / 64 elements are 16 rows (a whole number of 2).
      {"rows of 1000", {1000, 1000, MapCost::kDivide, 24}, 8, 0, 16, 16},
  };
  for (const Case& c : cases) {
    ScopedMaxProcs procs(c.procs);
    MapRun run = mapRunOf(c.w, gOut + c.offset);
    EXPECT_EQ(run.chunks, mapChunksAt(c.w.units, c.first, c.size)) << c.label;
    for (size_t k = 1; k < run.chunks.size(); k++) {
      int64_t element = run.chunks[k].first * c.w.unitElems + (c.w.unitElems == 1 ? c.offset : 0);
      EXPECT_EQ(element % 16, 0) << c.label << ": chunk " << k << " starts off a line";
    }
  }
}

// Below the grain, or on one processor, the map is one call of the whole
// range on the caller's thread: no task and no allocation.
TEST(ParallelMap, BelowTheGrainOrOnOneProcessorRunsInline) {
  const int64_t memoryGrain = detail::mapGrain(MapCost::kMemory, 24);
  struct Case {
    const char* label;
    MapWork w;
    int64_t procs;
  };
  const Case cases[] = {
      {"elementary below the grain", {16383, 1, MapCost::kElementary, 16}, 8},
      {"division below the grain", {16383, 1, MapCost::kDivide, 24}, 8},
      {"memory below the grain", {memoryGrain - 1, 1, MapCost::kMemory, 24}, 8},
      {"rows below the grain", {5461, 3, MapCost::kElementary, 16}, 8},
      {"one processor", {10000000, 1, MapCost::kElementary, 16}, 1},
      {"one row", {1, 100000, MapCost::kElementary, 16}, 8},
      {"empty", {0, 1, MapCost::kElementary, 16}, 8},
  };
  for (const Case& c : cases) {
    ScopedMaxProcs procs(c.procs);
    ExpectInline(c.label, c.w.units, [&](auto fn) { parallelMap(c.w, gOut, fn); });
  }
  // The memory grain is counted in bytes: a map moving 16 bytes an element
  // splits from 1.5 times the elements of one moving 24.
  ScopedMaxProcs procs(8);
  EXPECT_GT(mapRunOf({memoryGrain, 1, MapCost::kMemory, 24}, gOut).chunks.size(), 1u);
  EXPECT_NEAR(static_cast<double>(detail::mapGrain(MapCost::kMemory, 16)), memoryGrain * 1.5, 1.0);
}

TEST(FoldParallel, BelowThresholdIsTheLeftFold) {
  ScopedMaxProcs procs(8);
  std::vector<double> d(16383);
  for (size_t i = 0; i < d.size(); i++) d[i] = 1.0 / static_cast<double>(i + 1);
  double want = 0;
  for (double v : d) want += v;
  auto add = [](double a, double b) { return a + b; };
  gAllocations = 0;
  gCounting = true;
  double got = foldParallel(d.data(), static_cast<int64_t>(d.size()), 0.0, add);
  gCounting = false;
  EXPECT_EQ(got, want);  // bit for bit
  EXPECT_EQ(gAllocations, 0);
}

TEST(FoldParallel, EmptyGivesInit) {
  auto mn = [](double a, double b) { return std::min(a, b); };
  EXPECT_EQ(foldParallel(nullptr, 0, INFINITY, mn), INFINITY);
  EXPECT_EQ(foldParallel(nullptr, 0, 0.0, [](double a, double b) { return a + b; }), 0.0);
}

TEST(FoldParallel, ChunksStartFromInitAndCombineFromInit) {
  ScopedMaxProcs procs(2);
  std::vector<double> ones(16384, 1.0);
  auto square = [](double acc, double v) { return acc + v * v; };
  auto add = [](double a, double b) { return a + b; };
  // Two chunks of 8192 squares, added: 16384. Combining with the squaring
  // step instead would give 8192^2 + 8192^2.
  EXPECT_EQ(foldParallel(ones.data(), 16384, 0.0, square, add), 16384.0);
  EXPECT_EQ(foldParallel(ones.data(), 16384, 0.0, square), 2.0 * 8192 * 8192);
  // init enters every chunk and the final fold: with a non-identity start it
  // shows up three times.
  EXPECT_EQ(foldParallel(ones.data(), 16384, 1.0, add), 16387.0);
}

TEST(FoldParallel, LargeSumsAgreeWithSerialAtEveryProcessorCount) {
  std::vector<double> d(100003);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<double>(i % 97) - 48.5;
  auto add = [](double a, double b) { return a + b; };
  double serial = 0;
  for (double v : d) serial += v;
  for (int64_t p : {1, 2, 8, 48}) {
    ScopedMaxProcs procs(p);
    EXPECT_EQ(foldParallel(d.data(), static_cast<int64_t>(d.size()), 0.0, add), serial) << p;
    auto mx = [](double a, double b) { return std::max(a, b); };
    EXPECT_EQ(foldParallel(d.data(), static_cast<int64_t>(d.size()), -INFINITY, mx), 47.5) << p;
  }
}

// A fold too cheap to pay for waking the workers, made after a pause long
// enough for them to sleep, runs on the caller alone, and still in its
// chunks: the partials, and the order they combine in, are a split's.
TEST(FoldParallel, AfterAPauseACheapFoldKeepsItsChunksOnTheCaller) {
  ScopedMaxProcs procs(4);
  const int64_t n = 3 * 16384 + 5;  // chunks of 12290, the last 12285
  const int64_t chunk = 12290;
  std::vector<double> d(static_cast<size_t>(n));
  for (size_t i = 0; i < d.size(); i++) d[i] = 1.0 / static_cast<double>(i % 89 + 1) + 1e8 * (i % 3 == 0);
  double inOrder = 0;
  for (int64_t lo = 0; lo < n; lo += chunk) {
    double acc = 0;
    for (int64_t i = lo; i < std::min(lo + chunk, n); i++) acc += d[static_cast<size_t>(i)];
    inOrder += acc;
  }
  std::mutex mu;
  Chunks got;
  bool elsewhere = false;
  std::thread::id caller = std::this_thread::get_id();
  auto body = [&](int64_t lo, int64_t hi) {
    std::lock_guard<std::mutex> lock(mu);
    got.emplace_back(lo, hi);
    elsewhere |= std::this_thread::get_id() != caller;
  };
  chunksOf(n, 1);  // starts the workers
  usleep(20000);
  detail::runChunks(n, chunk, detail::ChunkFn(body), n * detail::kFoldElementNs);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(got, evenChunks(n, chunk));  // in order
  usleep(20000);
  auto add = [](double a, double b) { return a + b; };
  EXPECT_EQ(foldParallel(d.data(), n, 0.0, add), inOrder);
}

// With two processors the one worker, woken after a pause of milliseconds,
// mostly comes too late to help, so calls that split on awake workers (a
// fold, an exponential map and an add of a million elements) run on the
// caller, and still in a split's chunks: the fold's bits are a split's.
TEST(ParallelMap, AfterAPauseTwoProcessorsKeepMillisecondCallsOnTheCaller) {
  // The rule follows the processors the process may run on, not maxProcs.
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "the process runs on one processor";
  }
  ScopedMaxProcs procs(2);
  const int64_t n = 1000000;
  std::vector<double> d(static_cast<size_t>(n));
  for (size_t i = 0; i < d.size(); i++) d[i] = 1.0 / static_cast<double>(i % 89 + 1) + 1e8 * (i % 3 == 0);
  double halves[2] = {0, 0};
  for (int64_t i = 0; i < n; i++) halves[i < n / 2 ? 0 : 1] += d[static_cast<size_t>(i)];
  const double inOrder = 0 + halves[0] + halves[1];
  std::thread::id caller = std::this_thread::get_id();
  chunksOf(n, 1);  // starts the worker
  struct Case {
    const char* label;
    MapWork w;
  };
  // 1e6 / 16 = 62500 elements a chunk, rounded up to 62512: 16 chunks.
  const Case maps[] = {
      {"exp", {n, 1, MapCost::kElementary, 16}},
      {"add", {n, 1, MapCost::kMemory, 24}},
  };
  for (const Case& c : maps) {
    usleep(20000);
    MapRun run = mapRunOf(c.w, gOut);
    EXPECT_EQ(run.chunks, mapChunksAt(n, 62512, 62512)) << c.label;
    for (std::thread::id t : run.threads) EXPECT_EQ(t, caller) << c.label;
  }
  std::mutex mu;
  Chunks got;
  bool elsewhere = false;
  auto body = [&](int64_t lo, int64_t hi) {
    std::lock_guard<std::mutex> lock(mu);
    got.emplace_back(lo, hi);
    elsewhere |= std::this_thread::get_id() != caller;
  };
  usleep(20000);
  detail::runChunks(n, detail::chunkSize(n), detail::ChunkFn(body), n * detail::kFoldElementNs);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(got, evenChunks(n, n / 2));
  usleep(20000);
  auto add = [](double a, double b) { return a + b; };
  EXPECT_EQ(foldParallel(d.data(), n, 0.0, add), inOrder);
}

// Split calls made from inside a chunk (a driver that splits again) and
// from several threads at once: the workers serve one call at a time, and
// every other call runs its own chunks; the chunks are the same either way.
TEST(ParallelFor, NestedAndConcurrentCallsKeepTheirChunks) {
  ScopedMaxProcs procs(8);
  std::vector<Chunks> inner(8);
  std::mutex mu;
  Chunks outer;
  parallelFor(8, 1, [&](int64_t lo, int64_t hi) {
    Chunks got = chunksOf(1000, 64);
    std::lock_guard<std::mutex> lock(mu);
    outer.emplace_back(lo, hi);
    inner[static_cast<size_t>(lo)] = got;
  });
  std::sort(outer.begin(), outer.end());
  EXPECT_EQ(outer, evenChunks(8, 1));
  for (const Chunks& c : inner) EXPECT_EQ(c, evenChunks(1000, 125));

  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      int64_t n = 70 + t;
      for (int it = 0; it < 200; it++) bad[static_cast<size_t>(t)] += chunksOf(n, 64) != evenChunks(n, (n + 7) / 8);
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

// A body that throws (none of the module's do) ends the call with bad_alloc
// once every chunk has ended, on whichever thread it threw.
TEST(ParallelFor, AThrowingBodyComesBackAsBadAllocAfterEveryChunk) {
  ScopedMaxProcs procs(8);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallelFor(80, 1,
                           [&](int64_t lo, int64_t) {
                             ran++;
                             if (lo == 40) throw std::runtime_error("chunk");
                           }),
               std::bad_alloc);
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(chunksOf(80, 1), evenChunks(80, 10));  // the pool still works
}

// With no address space left for a thread's stack the workers cannot start:
// the caller runs every chunk itself, the same chunks, and nothing aborts.
TEST(ParallelFor, WorkersThatCannotStartLeaveTheChunksToTheCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own allocations need the address space this test takes away";
#endif
  int status = InChild([] {
    maxProcs = 8;
    std::vector<double> d(100003);
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<double>(i % 97) - 48.5;
    double serial = 0;
    for (double v : d) serial += v;
    std::vector<std::pair<int64_t, int64_t>> got;
    got.reserve(64);
    std::mutex mu;
    // No room for one more 2 MB stack; small allocations still succeed.
    size_t mapped = MappedBytes();
    if (mapped == 0) return 10;
    if (!LimitAddressSpace(mapped + (size_t{1} << 20))) return 11;
    parallelFor(100, 1, [&](int64_t lo, int64_t hi) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(lo, hi);
    });
    std::sort(got.begin(), got.end());
    if (got != evenChunks(100, 13)) return 12;
    auto add = [](double a, double b) { return a + b; };
    if (foldParallel(d.data(), static_cast<int64_t>(d.size()), 0.0, add) != serial) return 13;
    return 0;
  });
  ASSERT_LT(status, 128) << "child ended by a signal";
  EXPECT_EQ(status, 0);
}

TEST(MaxProcs, ReadFromAffinityAtLoad) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(maxProcs, CPU_COUNT(&set));
}

}  // namespace
}  // namespace veduveze
