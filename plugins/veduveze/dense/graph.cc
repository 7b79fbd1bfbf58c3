#include "plugins/veduveze/dense/graph.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "plugins/veduveze/parallel.h"

namespace veduveze::dense {

namespace {

// Polls of a few tens of nanoseconds before an idle thread starts yielding
// its processor between polls: a task that becomes ready is usually taken
// within microseconds, but on a loaded machine the spinning must not keep
// the working threads off their processors.
constexpr int kPurePolls = 256;

}  // namespace

int32_t TaskGraph::add(double cost) {
  cost_.push_back(cost);
  return static_cast<int32_t>(cost_.size() - 1);
}

void TaskGraph::depend(int32_t before, int32_t after) { edges_.emplace_back(before, after); }

void TaskGraph::execute(const Runner& r) {
  const int32_t n = size();
  if (n == 0) return;
  // Ids in increasing order are an order the dependencies allow.
  if (n == 1 || maxProcs <= 1) {
    bool failed = false;
    for (int32_t id = 0; id < n; id++) {
      try {
        r.call(r.fn, id);
      } catch (...) {
        failed = true;
      }
    }
    if (failed) throw std::bad_alloc();
    return;
  }

  // Each task's dependents, contiguous: dependents[first[i] .. first[i + 1]).
  std::vector<int32_t> first(static_cast<size_t>(n) + 1, 0), dependents(edges_.size());
  std::unique_ptr<std::atomic<int32_t>[]> waiting(new std::atomic<int32_t>[static_cast<size_t>(n)]);
  std::unique_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[static_cast<size_t>(n)]);
  for (int32_t i = 0; i < n; i++) {
    waiting[i].store(0, std::memory_order_relaxed);
    taken[i].store(false, std::memory_order_relaxed);
  }
  for (const auto& e : edges_) {
    first[static_cast<size_t>(e.first) + 1]++;
    waiting[e.second].fetch_add(1, std::memory_order_relaxed);
  }
  for (int32_t i = 0; i < n; i++) first[i + 1] += first[i];
  {
    std::vector<int32_t> fill(first.begin(), first.end() - 1);
    for (const auto& e : edges_) dependents[static_cast<size_t>(fill[e.first]++)] = e.second;
  }
  // The work chained behind each task, itself included; dependents have
  // larger ids, so one pass from the last id settles it.
  std::vector<double> level(static_cast<size_t>(n));
  for (int32_t i = n - 1; i >= 0; i--) {
    double most = 0;
    for (int32_t k = first[i]; k < first[i + 1]; k++) most = std::max(most, level[dependents[k]]);
    level[i] = cost_[i] + most;
  }
  // The order in which free threads look for a ready task. A task comes
  // after everything it depends on (more work behind, or a smaller id).
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](int32_t a, int32_t b) { return level[a] > level[b] || (level[a] == level[b] && a < b); });

  int32_t initiallyReady = 0;
  for (int32_t i = 0; i < n; i++) initiallyReady += waiting[i].load(std::memory_order_relaxed) == 0;
  std::atomic<int32_t> ready{initiallyReady};
  std::atomic<int32_t> finished{0};
  // Positions of `order` before this one hold taken tasks only.
  std::atomic<int32_t> low{0};
  std::atomic<bool> failed{false};

  // Takes the first ready task in `order`; -1 when there is none.
  auto take = [&]() -> int32_t {
    int32_t lo = low.load(std::memory_order_relaxed);
    int32_t p = lo;
    while (p < n && taken[order[p]].load(std::memory_order_relaxed)) p++;
    if (p > lo) {
      int32_t cur = lo;
      while (cur < p && !low.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
      }
    }
    for (; p < n; p++) {
      int32_t id = order[p];
      if (waiting[id].load(std::memory_order_acquire) != 0 || taken[id].load(std::memory_order_relaxed)) continue;
      if (taken[id].exchange(true, std::memory_order_acq_rel)) continue;
      ready.fetch_sub(1, std::memory_order_relaxed);
      return id;
    }
    return -1;
  };
  auto worker = [&](int64_t lo, int64_t hi) {
    for (int64_t chunk = lo; chunk < hi; chunk++) {
      int polls = 0;
      while (finished.load(std::memory_order_acquire) < n) {
        int32_t id = ready.load(std::memory_order_acquire) > 0 ? take() : -1;
        if (id < 0) {
          if (polls < kPurePolls) {
            polls++;
            _mm_pause();
          } else {
            sched_yield();
          }
          continue;
        }
        polls = 0;
        try {
          r.call(r.fn, id);
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
        }
        for (int32_t k = first[id]; k < first[id + 1]; k++) {
          if (waiting[dependents[k]].fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ready.fetch_add(1, std::memory_order_release);
          }
        }
        finished.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  };
  int64_t threads = maxProcs < n ? maxProcs : n;
  detail::runChunks(threads, 1, detail::ChunkFn(worker));
  if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace veduveze::dense
