// "fma" and "axpy": x * y + z over three operands, each an array of the one
// shape or a number.
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/ops.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// An operand as fused3 picked it: the data of an array, or a number
// converted once.
struct Operand {
  const double* data = nullptr;
  double number = 0;
};

struct ArrayAt {
  const double* p;
  double operator()(int64_t i) const { return p[i]; }
};
struct NumberAt {
  double v;
  double operator()(int64_t) const { return v; }
};

// Calls fn with the accessor of `o`, so each mix of arrays and numbers gets
// its own loop with the reads inlined.
template <class Fn>
ObjectPtr withAccessor(const Operand& o, Fn&& fn) {
  if (o.data != nullptr) return fn(ArrayAt{o.data});
  return fn(NumberAt{o.number});
}

template <class Op>
ObjectPtr fused3(const char* name, const ObjectPtr& a, const ObjectPtr& b, const ObjectPtr& c, Op op) {
  int64_t count = -1;
  const Shape* shape = nullptr;
  auto pick = [&](const ObjectPtr& o, Operand* out) {
    if (const ndarray* arr = asArray(o)) {
      if (count < 0) {
        count = arr->size();
        shape = &arr->shape;
      } else if (!sameShape(*shape, arr->shape)) {
        return false;
      }
      out->data = arr->ptr();
      return true;
    }
    return asNumber(o, &out->number);
  };
  Operand oa, ob, oc;
  // All three picks run, so the first array in argument order sets the shape.
  bool ok = pick(a, &oa);
  ok = pick(b, &ob) && ok;
  ok = pick(c, &oc) && ok;
  if (!ok) return errf("%s: operands must be same-shaped ndarrays or numbers", name);
  if (count < 0) return errf("%s: at least one operand must be an ndarray", name);
  ArrayOrError r = newArray(*shape, Init::kUninit);
  if (r.err) return r.err;
  double* res = r.arr->ptr();
  int64_t bytes = 8 * (1 + (oa.data != nullptr) + (ob.data != nullptr) + (oc.data != nullptr));
  return withAccessor(oa, [&](auto xa) {
    return withAccessor(ob, [&](auto ya) {
      return withAccessor(oc, [&](auto za) {
        parallelMap({count, 1, MapCost::kMemory, bytes}, res, [=](int64_t lo, int64_t hi) {
          fillRange(res, lo, hi, [=](int64_t i) {
            double x = xa(i);
            double y = ya(i);
            double z = za(i);
            return op(x, y, z);
          });
        });
        return wrap(r.arr);
      });
    });
  });
}

}  // namespace

ObjectPtr fnFma(Args args) {
  if (args.size() != 3) return errf("fma expects (a, b, c)");
  return fused3("fma", args[0], args[1], args[2], ops::MulAdd{});
}

ObjectPtr fnAxpy(Args args) {
  if (args.size() != 3) return errf("axpy expects (alpha, x, y)");
  return fused3("axpy", args[0], args[1], args[2], ops::MulAdd{});
}

}  // namespace veduveze
