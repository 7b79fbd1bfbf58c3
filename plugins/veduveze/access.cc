// Reading and writing one element by one index per axis: "get" and "set".
#include <typeinfo>

#include "plugins/veduveze/functions.h"

namespace veduveze {

namespace {

// The flat position of the element that `idx` names in `a`, or the error
// that refuses it. The count is tested first, then each axis in order, so an
// earlier axis's fault wins over a later one's.
ObjectPtr offset(const ndarray& a, Args idx, int64_t* pos) {
  int n = a.shape.ndim();
  if (static_cast<int64_t>(idx.size()) != n) {
    return errf("expected %d indices, got %d", n, static_cast<int64_t>(idx.size()));
  }
  int64_t p = 0;
  for (int k = 0; k < n; k++) {
    const ObjectPtr& o = idx[static_cast<size_t>(k)];
    if (o == nullptr || typeid(*o) != typeid(object::Integer)) return errf("indices must be ints");
    int64_t given = static_cast<const object::Integer*>(o.get())->Value;
    int64_t size = a.shape[k];
    int64_t v = given < 0 ? given + size : given;  // counts once from the end
    if (v < 0 || v >= size) return errf("index %d out of range for axis %d (size %d)", given, k, size);
    p = p * size + v;
  }
  *pos = p;
  return nullptr;
}

}  // namespace

ObjectPtr fnGet(Args args) {
  if (args.size() < 2) return errf("get expects (ndarray, index...)");
  const ndarray* a = asArray(args[0]);
  if (a == nullptr) return errf("get: first argument must be an ndarray");
  int64_t pos;
  if (ObjectPtr err = offset(*a, args.subspan(1), &pos)) return err;
  return num(a->ptr()[pos]);
}

ObjectPtr fnSet(Args args) {
  if (args.size() < 3) return errf("set expects (ndarray, index..., value)");
  ndarray* a = asArray(args[0]);
  if (a == nullptr) return errf("set: first argument must be an ndarray");
  // The value is tested before any index.
  double v;
  if (!asNumber(args.back(), &v)) return errf("set: value must be a number");
  int64_t pos;
  if (ObjectPtr err = offset(*a, args.subspan(1, args.size() - 2), &pos)) return err;
  a->ptr()[pos] = v;
  return object::TheNull();
}

}  // namespace veduveze
