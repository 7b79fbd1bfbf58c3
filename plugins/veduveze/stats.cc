// Statistics and scans over all elements in row-major order: "var", "std",
// "norm" and "cumsum", and the sum behind "var"'s mean. "argmin"/"argmax"
// are in argbest.cc.
#include <cmath>
#include <typeinfo>
#include <utility>

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

struct AddStep {
  double operator()(double acc, double v) const { return acc + v; }
};

// acc + v * v, the square rounded before the sum (no fused multiply-add).
struct SquareStep {
  double operator()(double acc, double v) const { return acc + v * v; }
};

// acc + (v - mean)^2: difference, square and sum, each rounded.
struct DeviationStep {
  double mean;
  double operator()(double acc, double v) const {
    double d = v - mean;
    return acc + d * d;
  }
};

}  // namespace

double sumData(const double* d, int64_t n) { return foldParallel(d, n, 0.0, AddStep{}, AddStep{}); }

NativeFunc makeVar(double (*sum)(const double*, int64_t)) {
  return [sum](Args args) -> ObjectPtr {
    const ndarray* a = arg1Array(args);
    if (a == nullptr) return errf("var expects 1 ndarray");
    int64_t n = a->size();
    if (n == 0) return errf("var: empty array");
    double mean = sum(a->ptr(), n) / static_cast<double>(n);
    double ss = foldParallel(a->ptr(), n, 0.0, DeviationStep{mean}, AddStep{});
    return std::make_shared<object::Float>(ss / static_cast<double>(n));
  };
}

namespace {

// "std" calls on this thread that have not returned yet. The table belongs
// to the host, which may put "std" itself (or something that calls it)
// under "var": the second entry on one thread is that loop, stopped here
// rather than by the end of the stack.
thread_local int stdDepth = 0;

class StdDepth {
 public:
  StdDepth() { stdDepth++; }
  ~StdDepth() { stdDepth--; }
  StdDepth(const StdDepth&) = delete;
  StdDepth& operator=(const StdDepth&) = delete;
};

}  // namespace

NativeFunc makeStd(std::weak_ptr<object::NativeTable> table) {
  return [table = std::move(table)](Args args) -> ObjectPtr {
    if (stdDepth > 0) return errf("std: the table's \"var\" entry leads back to \"std\"");
    StdDepth depth;
    // Hold the table and a copy of the entry for the call, so a "var" that
    // replaces or erases entries cannot pull its own code from under us.
    std::shared_ptr<object::NativeTable> t = table.lock();
    if (t == nullptr) return errf("std: its table no longer exists");
    auto it = t->entries.find("var");
    if (it == t->entries.end() || !it->second) return errf("std: the table has no \"var\" entry");
    NativeFunc var = it->second;
    ObjectPtr v = var(args);
    if (v == nullptr) return errf("std: \"var\" returned no value");
    if (typeid(*v) == typeid(object::Float)) {
      return std::make_shared<object::Float>(std::sqrt(static_cast<const object::Float*>(v.get())->Value));
    }
    return v;
  };
}

ObjectPtr fnNorm(Args args) {
  const ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("norm expects 1 ndarray");
  double ss = foldParallel(a->ptr(), a->size(), 0.0, SquareStep{}, AddStep{});
  return std::make_shared<object::Float>(std::sqrt(ss));
}

ObjectPtr fnCumsum(Args args) {
  const ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("cumsum expects 1 ndarray");
  int64_t n = a->size();
  ArrayOrError r = newArray(Shape(n), Init::kUninit);
  if (r.err) return r.err;
  const double* __restrict d = a->ptr();
  double* __restrict out = r.arr->ptr();
  double acc = 0;
  for (int64_t i = 0; i < n; i++) {
    acc += d[i];
    out[i] = acc;
  }
  return wrap(std::move(r.arr));
}

}  // namespace veduveze
