// The reducers "sum", "prod", "mean", "min" and "max": one fold of the whole
// array into a host number, or one fold per column (axis 0) or per row
// (axis 1) into a new 1-D array.
#include <limits>
#include <typeinfo>
#include <utility>

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/minmax.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

struct AddStep {
  double operator()(double acc, double v) const { return acc + v; }
};
struct MulStep {
  double operator()(double acc, double v) const { return acc * v; }
};

struct NoFinish {
  double operator()(double acc, int64_t) const { return acc; }
};
struct MeanFinish {
  double operator()(double acc, int64_t n) const { return n == 0 ? 0.0 : acc / static_cast<double>(n); }
};

// Rows folded side by side in the axis-1 form.
constexpr int64_t kRowBlock = 8;

// Folds kRowBlock consecutive rows at once. Each row is still its own left
// fold from init in ascending column order, so every result has the bits of
// the plain row fold; the independent chains just keep the adder busy
// instead of waiting on one chain's latency.
template <class Step>
void foldRowBlock(const double* x, int64_t cols, double init, Step step, double* out) {
  double acc[kRowBlock];
  for (int64_t k = 0; k < kRowBlock; k++) acc[k] = init;
  for (int64_t c = 0; c < cols; c++) {
#pragma GCC unroll 8
    for (int64_t k = 0; k < kRowBlock; k++) acc[k] = step(acc[k], x[k * cols + c]);
  }
  for (int64_t k = 0; k < kRowBlock; k++) out[k] = acc[k];
}

template <class Step, class Finish>
ObjectPtr reduction(const std::string& name, Args args, double init, Step step, Finish finish) {
  // The serial left fold of one sequence, finished with its length.
  auto fold = [&](const double* vals, int64_t n) {
    double acc = init;
    for (int64_t i = 0; i < n; i++) acc = step(acc, vals[i]);
    return finish(acc, n);
  };

  if (args.size() != 1 && args.size() != 2) return errf("%s expects (ndarray) or (ndarray, axis)", name);
  const ndarray* a = asArray(args[0]);
  if (a == nullptr) return errf("%s: first argument must be an ndarray", name);

  if (args.size() == 1) {
    double acc = foldParallel(a->ptr(), a->size(), init, step, step);
    return num(finish(acc, a->size()));
  }

  const ObjectPtr& axisArg = args[1];
  if (axisArg == nullptr || typeid(*axisArg) != typeid(object::Integer)) {
    return errf("%s: axis must be an int", name);
  }
  if (a->shape.ndim() != 2) return errf("%s: axis is only supported for 2-D arrays", name);
  int64_t rows = a->shape[0], cols = a->shape[1];
  int64_t axis = static_cast<const object::Integer*>(axisArg.get())->Value;
  if (axis != 0 && axis != 1) return errf("%s: axis must be 0 or 1", name);

  ArrayOrError r = newArray(Shape(axis == 0 ? cols : rows), Init::kUninit);
  if (r.err) return r.err;
  double* __restrict out = r.arr->ptr();
  const double* __restrict x = a->ptr();

  if (axis == 0) {
    // All columns advance together, row by row: each column is still folded
    // from init over r ascending, the same order and bits as folding a copy
    // of the column, without striding down the matrix once per column. The
    // columns are independent, so the sweep over a row vectorises.
    for (int64_t c = 0; c < cols; c++) out[c] = init;
    // Without columns there is nothing to fold, however many rows there are.
    for (int64_t row = 0; cols > 0 && row < rows; row++) {
      const double* xr = x + row * cols;
      fillRange(out, 0, cols, [=](int64_t c) { return step(out[c], xr[c]); });
    }
    for (int64_t c = 0; c < cols; c++) out[c] = finish(out[c], rows);
  } else {
    int64_t row = 0;
    for (; row + kRowBlock <= rows; row += kRowBlock) {
      foldRowBlock(x + row * cols, cols, init, step, out + row);
      for (int64_t k = 0; k < kRowBlock; k++) out[row + k] = finish(out[row + k], cols);
    }
    for (; row < rows; row++) out[row] = fold(x + row * cols, cols);
  }
  return wrap(std::move(r.arr));
}

}  // namespace

NativeFunc makeReducer(std::string name, ReduceOp op) {
  return [name = std::move(name), op](Args args) -> ObjectPtr {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    switch (op) {
      case ReduceOp::kSum:
        return reduction(name, args, 0.0, AddStep{}, NoFinish{});
      case ReduceOp::kProd:
        return reduction(name, args, 1.0, MulStep{}, NoFinish{});
      case ReduceOp::kMean:
        return reduction(name, args, 0.0, AddStep{}, MeanFinish{});
      case ReduceOp::kMin:
        return reduction(name, args, kInf, MinOp{}, NoFinish{});
      case ReduceOp::kMax:
        return reduction(name, args, -kInf, MaxOp{}, NoFinish{});
    }
    return errf("%s: unknown reduction", name);
  };
}

}  // namespace veduveze
