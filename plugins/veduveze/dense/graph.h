// A fixed graph of tasks for the matrix drivers, run on the module's pool in
// one call: a task starts once every task it depends on has finished, and of
// the tasks that may start, the one with the most work still chained behind
// it goes first. A factorisation run this way has no barrier between its
// steps: a free thread starts on the next step's panel as soon as the
// columns it needs are done, while others finish the step before.
//
// Which thread runs a task, and when, changes nothing a task computes: the
// tasks' arithmetic is fixed when the graph is built.
#ifndef VEDUVEZE_DENSE_GRAPH_H_
#define VEDUVEZE_DENSE_GRAPH_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace veduveze::dense {

class TaskGraph {
 public:
  // Adds a task of the given cost (any positive unit, the same for every
  // task) and returns its id: 0, 1, 2, ... Throws std::bad_alloc.
  int32_t add(double cost);
  // Task `after` starts only once task `before` has finished; before must
  // be the smaller id, so the graph has no cycle. Throws std::bad_alloc.
  void depend(int32_t before, int32_t after);
  int32_t size() const { return static_cast<int32_t>(cost_.size()); }

  // Calls run(id) once for every task, each after the tasks it depends on,
  // on up to maxProcs threads, and returns when all have finished. A task
  // that throws still counts as finished; std::bad_alloc is rethrown here
  // once every task is done. `run` is called through a plain reference:
  // template, so that the tasks' code is inlined at the caller.
  template <class Fn>
  void run(Fn&& fn) {
    Runner r{&fn, [](void* f, int32_t id) { (*static_cast<Fn*>(f))(id); }};
    execute(r);
  }

 private:
  struct Runner {
    void* fn;
    void (*call)(void*, int32_t);
  };
  void execute(const Runner& r);

  std::vector<double> cost_;
  // The dependencies as (before, after) pairs.
  std::vector<std::pair<int32_t, int32_t>> edges_;
};

}  // namespace veduveze::dense

#endif  // VEDUVEZE_DENSE_GRAPH_H_
