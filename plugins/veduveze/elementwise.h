// The element-wise kernels: one operation over every element of an array
// (mapArray), two arrays of one shape index by index, an array with a number,
// and two arrays of different shapes by broadcasting a row, a column or a
// single element. The element operation is a functor inlined into the loop
// of kernel.h; the loops that write a fresh result and the "_into" loops that
// write a destination are the same. The elementary functions (ElemFn) take
// whole ranges instead, through elemfn's vector routines.
#ifndef VEDUVEZE_ELEMENTWISE_H_
#define VEDUVEZE_ELEMENTWISE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "plugins/veduveze/elemfn.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/ndarray.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

// An operation computed a range at a time by elemfn (exp, log, sin, cos,
// pow, hypot) rather than inlined element by element.
template <class F>
concept ElemFn = requires { F::kFn; };

// What an element of the operation costs: an elementary function, what the
// operation says of itself (a division), or a few instructions.
template <class F>
constexpr MapCost mapCostOf() {
  if constexpr (ElemFn<F>) {
    return MapCost::kElementary;
  } else if constexpr (requires { F::kCost; }) {
    return F::kCost;
  } else {
    return MapCost::kMemory;
  }
}

// out[i] = f(src[i]) for i in [0, n), split over the processors from the
// operation's grain. out may be src itself.
template <class F>
void mapInto(const double* src, double* out, int64_t n, F f) {
  parallelMap({n, 1, mapCostOf<F>(), 16}, out, [=](int64_t lo, int64_t hi) {
    if constexpr (ElemFn<F>) {
      elemfn::map(F::kFn, src + lo, out + lo, hi - lo);
    } else {
      fillRange(out, lo, hi, [src, f](int64_t i) { return f(src[i]); });
    }
  });
}

// out[i] = op(x[i * xs], y[i * ys]) for i in [0, n), split like mapInto;
// a stride is 1, or 0 for a number repeated. out may be x or y itself.
template <class Op>
void zipInto(const double* x, int64_t xs, const double* y, int64_t ys, double* out, int64_t n, Op op) {
  int64_t bytes = 8 * (1 + (xs != 0) + (ys != 0));
  parallelMap({n, 1, mapCostOf<Op>(), bytes}, out, [=](int64_t lo, int64_t hi) {
    if constexpr (ElemFn<Op>) {
      elemfn::zip(Op::kFn, x + lo * xs, xs, y + lo * ys, ys, out + lo, hi - lo);
    } else if (xs == 1 && ys == 1) {
      fillRange(out, lo, hi, [x, y, op](int64_t i) { return op(x[i], y[i]); });
    } else if (ys == 0) {
      fillRange(out, lo, hi, [x, yv = *y, op](int64_t i) { return op(x[i], yv); });
    } else {
      fillRange(out, lo, hi, [xv = *x, y, op](int64_t i) { return op(xv, y[i]); });
    }
  });
}

// A new array of a's shape whose element i is f(a[i]). It fails only when
// the result cannot be allocated.
template <class F>
ArrayOrError mapArray(const ndarray& a, F f) {
  ArrayOrError r = newArray(a.shape, Init::kUninit);
  if (r.err == nullptr) mapInto(a.ptr(), r.arr->ptr(), a.size(), f);
  return r;
}

// A new array of like's shape holding zipInto's elements.
template <class Op>
ArrayOrError zipArray(const ndarray& like, const double* x, int64_t xs, const double* y, int64_t ys, Op op) {
  ArrayOrError r = newArray(like.shape, Init::kUninit);
  if (r.err == nullptr) zipInto(x, xs, y, ys, r.arr->ptr(), like.size(), op);
  return r;
}

inline ObjectPtr wrapOrError(ArrayOrError r) { return r.err ? std::move(r.err) : wrap(std::move(r.arr)); }

// How an array takes part in broadcasting: a 1-D array is one row, never a
// column.
struct BDims {
  int64_t rows;
  int64_t cols;
};
BDims bdims(const ndarray& a);

// The result's shape: 1-D when both operands are, else [rows, cols].
Shape bshape(const ndarray& x, const ndarray& y, int64_t rows, int64_t cols);

// Worked out once per broadcast before any element is computed, then only
// read. The distances step through an operand's data from one result row
// (or column) to the next; 0 repeats the operand's one row (or column).
struct BroadcastPlan {
  int64_t rows, cols;  // R and C of the result
  int64_t xRow, yRow;
  int64_t xCol, yCol;
};

// False when the shapes do not broadcast: each operand's rows must be 1 or
// the result's rows, and likewise its columns.
bool planBroadcast(const ndarray& x, const ndarray& y, BroadcastPlan* plan);

// x and y of different shapes, combined by repeating rows, columns or single
// elements. The result is allocated once at R x C (an error value when that
// is too large); the operands are read in place.
template <class Op>
ObjectPtr broadcastBinary(const std::string& name, const ndarray& x, const ndarray& y, Op op) {
  BroadcastPlan p;
  if (!planBroadcast(x, y, &p)) return errf("%s: shapes %v and %v are not broadcastable", name, x.shape, y.shape);
  ArrayOrError r = newArray(bshape(x, y, p.rows, p.cols), Init::kUninit);
  if (r.err) return r.err;
  if (p.cols == 0) return wrap(std::move(r.arr));
  const double* xd = x.ptr();
  const double* yd = y.ptr();
  double* out = r.arr->ptr();
  // A repeated row or column is read from cache: it counts as no traffic.
  int64_t bytes = 8 * (1 + (p.xRow != 0 && p.xCol != 0) + (p.yRow != 0 && p.yCol != 0));
  parallelMap({p.rows, p.cols, mapCostOf<Op>(), bytes}, out, [=](int64_t lo, int64_t hi) {
    if constexpr (ElemFn<Op>) {
      for (int64_t i = lo; i < hi; i++) {
        elemfn::zip(Op::kFn, xd + i * p.xRow, p.xCol, yd + i * p.yRow, p.yCol, out + i * p.cols, p.cols);
      }
    } else if (p.xCol == 1 && p.yCol == 1) {
      fillRows(out, lo, hi, p.cols, [=](int64_t i) {
        const double* xr = xd + i * p.xRow;
        const double* yr = yd + i * p.yRow;
        return [=](int64_t j) { return op(xr[j], yr[j]); };
      });
    } else if (p.yCol == 0) {
      // y's one column: its element is read once per row.
      fillRows(out, lo, hi, p.cols, [=](int64_t i) {
        const double* xr = xd + i * p.xRow;
        double yv = yd[i * p.yRow];
        return [=](int64_t j) { return op(xr[j], yv); };
      });
    } else {
      fillRows(out, lo, hi, p.cols, [=](int64_t i) {
        double xv = xd[i * p.xRow];
        const double* yr = yd + i * p.yRow;
        return [=](int64_t j) { return op(xv, yr[j]); };
      });
    }
  });
  return wrap(std::move(r.arr));
}

// Two host values, each an array or a number and at least one an array,
// combined element by element: index by index when the shapes are equal,
// by broadcasting when they differ, and with a number bound into the
// operation otherwise. The first argument is always op's first operand.
template <class Op>
ObjectPtr elementwise(const std::string& name, const ObjectPtr& xo, const ObjectPtr& yo, Op op) {
  const ndarray* x = asArray(xo);
  const ndarray* y = asArray(yo);
  if (x != nullptr && y != nullptr) {
    if (!sameShape(x->shape, y->shape)) return broadcastBinary(name, *x, *y, op);
    return wrapOrError(zipArray(*x, x->ptr(), 1, y->ptr(), 1, op));
  }
  // A number operand is bound in as a repeated value (stride 0).
  double s;
  if (x != nullptr) {
    if (!asNumber(yo, &s)) return errf("%s: operand must be an ndarray or number", name);
    return wrapOrError(zipArray(*x, x->ptr(), 1, &s, 0, op));
  }
  if (y != nullptr) {
    if (!asNumber(xo, &s)) return errf("%s: operand must be an ndarray or number", name);
    return wrapOrError(zipArray(*y, &s, 0, y->ptr(), 1, op));
  }
  return errf("%s: at least one operand must be an ndarray", name);
}

}  // namespace veduveze

#endif  // VEDUVEZE_ELEMENTWISE_H_
