// Small array utilities: "trace" and "diag" of a square matrix, "concat" of
// two 1-D arrays. All serial; every array returned is fresh.
#include <cstring>
#include <utility>

#include "plugins/veduveze/functions.h"

namespace veduveze {

namespace {

// The matrix of a one-argument call when it is 2-D and square, else nullptr.
const ndarray* squareArg(Args args) {
  const ndarray* a = arg1Array(args);
  if (a == nullptr || a->shape.ndim() != 2 || a->shape[0] != a->shape[1]) return nullptr;
  return a;
}

}  // namespace

ObjectPtr fnTrace(Args args) {
  const ndarray* a = squareArg(args);
  if (a == nullptr) return errf("trace expects a square matrix");
  int64_t n = a->shape[0];
  const double* d = a->ptr();
  double s = 0;
  for (int64_t i = 0; i < n; i++) s += d[i * n + i];
  return num(s);
}

ObjectPtr fnDiag(Args args) {
  const ndarray* a = squareArg(args);
  if (a == nullptr) return errf("diag expects a square matrix");
  int64_t n = a->shape[0];
  ArrayOrError r = newArray(Shape(n), Init::kUninit);
  if (r.err) return r.err;
  const double* d = a->ptr();
  double* out = r.arr->ptr();
  for (int64_t i = 0; i < n; i++) out[i] = d[i * n + i];
  return wrap(std::move(r.arr));
}

ObjectPtr fnConcat(Args args) {
  if (args.size() != 2) return errf("concat expects (a, b)");
  const ndarray* a = asArray(args[0]);
  const ndarray* b = asArray(args[1]);
  if (a == nullptr || b == nullptr || a->shape.ndim() != 1 || b->shape.ndim() != 1) {
    return errf("concat: both arguments must be 1-D arrays");
  }
  int64_t na = a->size(), nb = b->size();
  ArrayOrError r = newArray(Shape(na + nb), Init::kUninit);
  if (r.err) return r.err;
  double* out = r.arr->ptr();
  if (na > 0) std::memcpy(out, a->ptr(), static_cast<size_t>(na) * sizeof(double));
  if (nb > 0) std::memcpy(out + na, b->ptr(), static_cast<size_t>(nb) * sizeof(double));
  return wrap(std::move(r.arr));
}

}  // namespace veduveze
