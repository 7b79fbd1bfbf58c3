// Queries that report on an array or give it a new shape, and its text form.
#include <cstring>
#include <vector>

#include "plugins/veduveze/float_slab.h"
#include "plugins/veduveze/functions.h"

namespace veduveze {

namespace {

// num(d[i]) for each element, the Floats from `floats`' slabs.
ObjectPtr numberList(const double* d, int64_t n, FloatMaker& floats) {
  // Each value that numIsInteger accepts becomes a host int, and any other becomes a Float from
  // floats, so 2.0 gives int 2 and 2.5 gives a Float.
  std::vector<ObjectPtr> elems;
  elems.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    double v = d[i];
    elems.push_back(numIsInteger(v) ? object::NewInt(static_cast<int64_t>(v)) : floats.make(v));
  }
  return std::make_shared<object::List>(std::move(elems));
}

}  // namespace

ObjectPtr toNested(const ndarray& a) {
  FloatMaker floats;
  // A 1-D array becomes one flat list. Otherwise the first two dimensions are read as rows and
  // columns in row-major order, so for shape [2, 3] row 1 is the list of elements 3 to 5. One
  // FloatMaker serves every row.
  if (a.shape.ndim() == 1) return numberList(a.ptr(), a.shape[0], floats);
  int64_t rows = a.shape[0], cols = a.shape[1];
  std::vector<ObjectPtr> out;
  out.reserve(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; r++) out.push_back(numberList(a.ptr() + r * cols, cols, floats));
  return std::make_shared<object::List>(std::move(out));
}

// Shape [2, 3] gives "ndarray(shape=[2, 3], data=", then the host repr of the nested lists from
// toNested, then ")".
std::string arrString(const ndarray& a) {
  std::string s = "ndarray(shape=[";
  bool first = true;
  for (int64_t d : a.shape) {
    if (!first) s += ", ";
    s += std::to_string(d);
    first = false;
  }
  s += "], data=";
  s += object::Repr(*toNested(a));
  s += ')';
  return s;
}

ObjectPtr fnShape(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("shape expects 1 ndarray");
  std::vector<ObjectPtr> dims;
  for (int64_t d : a->shape) dims.push_back(object::NewInt(d));
  return std::make_shared<object::List>(std::move(dims));
}

ObjectPtr fnNdim(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("ndim expects 1 ndarray");
  return object::NewInt(a->shape.ndim());
}

ObjectPtr fnSize(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("size expects 1 ndarray");
  return object::NewInt(a->size());
}

ObjectPtr fnToList(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("to_list expects 1 ndarray");
  return toNested(*a);
}

ObjectPtr fnStr(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("str expects 1 ndarray");
  return std::make_shared<object::String>(arrString(*a));
}

ObjectPtr fnReshape(Args args) {
  if (args.size() != 2) return errf("reshape expects (ndarray, shape)");
  ndarray* a = asArray(args[0]);
  if (a == nullptr) return errf("reshape: first argument must be an ndarray");
  Shape shape;
  ObjectPtr err;
  if (!shapeArg(args[1], &shape, &err)) return err;
  // A product beyond int64 never equals an existing array's size.
  int64_t total;
  // The new shape must hold exactly as many elements as the old one: [2, 3] reshapes to [3, 2] or
  // [6], but not to [4].
  if (!shape.checkedSize(&total) || total != a->size()) {
    return errf("reshape: cannot reshape size %d into %v", a->size(), shape);
  }
  // The result is left uninitialised because the copy below fills all total elements. Row-major
  // order is kept, so flat index 4 of [2, 3] stays flat index 4 of [3, 2], and the result shares
  // no data with the argument.
  ArrayOrError r = newArray(shape, Init::kUninit);
  if (r.err) return r.err;
  // The copy is skipped when there are no elements, so memcpy is never handed the pointers of an
  // empty array.
  if (total > 0) std::memcpy(r.arr->ptr(), a->ptr(), static_cast<size_t>(total) * sizeof(double));
  return wrap(std::move(r.arr));
}

}  // namespace veduveze
