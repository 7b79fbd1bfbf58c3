// Constructors: arrays from numbers, nested lists, shapes and ranges.
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <typeinfo>
#include <vector>

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

const object::Integer* asInteger(const ObjectPtr& o) {
  return o != nullptr && typeid(*o) == typeid(object::Integer) ? static_cast<const object::Integer*>(o.get())
                                                               : nullptr;
}

const object::List* asList(const ObjectPtr& o) {
  return o != nullptr && typeid(*o) == typeid(object::List) ? static_cast<const object::List*>(o.get()) : nullptr;
}

// Zeros keep the huge-page buffer: they are mostly the target of a later
// whole-array write (the _into functions), which huge pages speed up.
ObjectPtr filled(const Shape& shape, double v) {
  ArrayOrError r = newArray(shape, v == 0 && !std::signbit(v) ? Init::kZero : Init::kUninit);
  if (r.err) return r.err;
  if (!(v == 0 && !std::signbit(v))) {
    double* d = r.arr->ptr();
    parallelMap({r.arr->size(), 1, MapCost::kMemory, 8}, d, [=](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; i++) d[i] = v;
    });
  }
  return wrap(std::move(r.arr));
}

// 1-D from a list whose first element is not a list.
ObjectPtr fromFlatList(const object::List& list) {
  ArrayOrError r = newArray(Shape(static_cast<int64_t>(list.Elements.size())), Init::kUninit);
  if (r.err) return r.err;
  double* d = r.arr->ptr();
  for (size_t i = 0; i < list.Elements.size(); i++) {
    if (!asNumber(list.Elements[i], &d[i])) return errf("array: non-numeric element");
  }
  return wrap(std::move(r.arr));
}

// The error of the first row, in row order, whose kind or length is wrong
// (the first row fixes the column count), or nullptr; *bad is its index.
ObjectPtr badRow(const std::vector<ObjectPtr>& rows, int64_t cols, size_t* bad) {
  for (size_t r = 0; r < rows.size(); r++) {
    const object::List* row = asList(rows[r]);
    *bad = r;
    if (row == nullptr) return errf("array: mixed scalar and list rows");
    int64_t len = static_cast<int64_t>(row->Elements.size());
    if (len != cols) return errf("array: ragged rows (%d vs %d)", cols, len);
  }
  return nullptr;
}

// 2-D from a list of rows. Every row's kind and length is checked before
// anything is allocated: a long first row must not size the data for rows
// that turn out to be scalars or short. The first fault in row order wins,
// so a bad row's error stands only when no earlier row holds a non-numeric
// element.
ObjectPtr fromRows(const object::List& list) {
  const auto& rows = list.Elements;
  int64_t cols = static_cast<int64_t>(asList(rows[0])->Elements.size());
  size_t bad = 0;
  if (ObjectPtr err = badRow(rows, cols, &bad)) {
    double v;
    for (size_t r = 0; r < bad; r++) {
      for (const ObjectPtr& e : asList(rows[r])->Elements) {
        if (!asNumber(e, &v)) return errf("array: non-numeric element");
      }
    }
    return err;
  }
  ArrayOrError r = newArray(Shape(static_cast<int64_t>(rows.size()), cols), Init::kUninit);
  if (r.err) return r.err;
  double* d = r.arr->ptr();
  for (const ObjectPtr& rowObj : rows) {
    for (const ObjectPtr& e : asList(rowObj)->Elements) {
      if (!asNumber(e, d++)) return errf("array: non-numeric element");
    }
  }
  return wrap(std::move(r.arr));
}

ObjectPtr fromNested(const ObjectPtr& o) {
  double v;
  if (asNumber(o, &v)) return filled(Shape(1), v);
  const object::List* list = asList(o);
  if (list == nullptr) return errf("array expects a number or (nested) list");
  if (list->Elements.empty()) return filled(Shape(0), 0);
  if (asList(list->Elements[0]) != nullptr) return fromRows(*list);
  return fromFlatList(*list);
}

// More doubles than this machine's memory holds.
int64_t memoryElements() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return INT64_MAX / 8;
  return static_cast<int64_t>(pages) / 8 * static_cast<int64_t>(page);
}

}  // namespace

bool shapeArg(const ObjectPtr& o, Shape* shape, ObjectPtr* err) {
  if (const object::Integer* i = asInteger(o)) {
    if (i->Value < 0) {
      *err = errf("shape dimensions must be non-negative");
      return false;
    }
    *shape = Shape(i->Value);
    return true;
  }
  if (const object::List* list = asList(o)) {
    Shape s;
    for (const ObjectPtr& e : list->Elements) {
      const object::Integer* i = asInteger(e);
      if (i == nullptr || i->Value < 0) {
        *err = errf("shape must be a non-negative int or list of them");
        return false;
      }
      if (s.ndim() < 2) s.push_back(i->Value);
    }
    size_t k = list->Elements.size();
    if (k == 0 || k > 2) {
      *err = errf("only 1-D and 2-D shapes are supported");
      return false;
    }
    *shape = s;
    return true;
  }
  *err = errf("shape must be an int or a list of ints");
  return false;
}

ObjectPtr fnArray(Args args) {
  if (args.size() != 1) return errf("array expects 1 argument");
  return fromNested(args[0]);
}

NativeFunc makeFilled(std::string name, double fill) {
  return [name = std::move(name), fill](Args args) -> ObjectPtr {
    if (args.size() != 1) return errf("%s expects 1 argument (a shape)", name);
    Shape shape;
    ObjectPtr err;
    if (!shapeArg(args[0], &shape, &err)) return err;
    return filled(shape, fill);
  };
}

ObjectPtr fnFull(Args args) {
  if (args.size() != 2) return errf("full expects (shape, value)");
  Shape shape;
  ObjectPtr err;
  if (!shapeArg(args[0], &shape, &err)) return err;
  double v;
  if (!asNumber(args[1], &v)) return errf("full: value must be a number");
  return filled(shape, v);
}

ObjectPtr fnEye(Args args) {
  if (args.size() != 1) return errf("eye expects 1 argument (n)");
  const object::Integer* i = asInteger(args[0]);
  if (i == nullptr || i->Value < 0) return errf("eye: n must be a non-negative int");
  int64_t n = i->Value;
  // Only the diagonal is written: once rows are long, huge pages would
  // commit 2 MB around each write; shorter rows touch most pages.
  bool sparse = n >= kSparseBytes / static_cast<int64_t>(sizeof(double));
  ArrayOrError r = newArray(Shape(n, n), sparse ? Init::kSparse : Init::kTouched);
  if (r.err) return r.err;
  double* d = r.arr->ptr();
  for (int64_t k = 0; k < n; k++) d[k * n + k] = 1;
  return wrap(std::move(r.arr));
}

ObjectPtr fnArange(Args args) {
  double start = 0, stop, step = 1;
  if (args.size() == 1) {
    if (!asNumber(args[0], &stop)) return errf("arange: arguments must be numbers");
  } else {
    if (args.size() != 2 && args.size() != 3) return errf("arange expects 1 to 3 arguments");
    if (!asNumber(args[0], &start) || !asNumber(args[1], &stop)) return errf("arange: arguments must be numbers");
    if (args.size() == 3 && (!asNumber(args[2], &step) || step == 0)) {
      return errf("arange: step must be a non-zero number");
    }
  }
  // Refuse at once a range that could never fit in memory, rather than
  // growing towards it; the count itself still comes from the additions.
  // An infinite stop counts as the largest float, and the quotients are
  // taken apart, so a range of a few huge steps is not mistaken for an
  // endless one while a step far below the range estimates +Inf. An infinite
  // start, or a first step that does not move, is left to the loop, which
  // ends at its first addition.
  double reach = std::isinf(stop) ? std::copysign(DBL_MAX, stop) : stop;
  double estimate = reach / step - start / step;
  if (std::isfinite(start) && start + step != start && estimate > static_cast<double>(memoryElements())) {
    return errf("arange: too many values");
  }
  // The accumulation runs twice, the same additions both times: once to
  // count the values, once to write them into the one allocation.
  int64_t count = 0;
  auto run = [&](double* out, auto more) -> ObjectPtr {
    int64_t k = 0;
    for (double v = start; more(v);) {
      if (out != nullptr) {
        if (k == count) break;
        out[k] = v;
      }
      k++;
      double next = v + step;
      // A value that no longer moves would loop forever.
      if (next == v) return errf("arange: the value stops moving before it reaches stop");
      v = next;
    }
    count = k;
    return nullptr;
  };
  auto accumulate = [&](double* out) {
    return step > 0 ? run(out, [stop](double v) { return v < stop; }) : run(out, [stop](double v) { return v > stop; });
  };
  if (ObjectPtr err = accumulate(nullptr)) return err;
  ArrayOrError r = newArray(Shape(count), Init::kUninit);
  if (r.err) return r.err;
  accumulate(r.arr->ptr());
  return wrap(std::move(r.arr));
}

ObjectPtr fnLinspace(Args args) {
  if (args.size() != 3) return errf("linspace expects (start, stop, count)");
  double start, stop;
  bool numbers = asNumber(args[0], &start);
  numbers = asNumber(args[1], &stop) && numbers;
  const object::Integer* count = asInteger(args[2]);
  if (!numbers || count == nullptr || count->Value < 0) {
    return errf("linspace: want (number, number, non-negative int)");
  }
  int64_t n = count->Value;
  ArrayOrError r = newArray(Shape(n), Init::kUninit);
  if (r.err) return r.err;
  double* d = r.arr->ptr();
  if (n == 1) {
    d[0] = start;
  } else {
    double span = stop - start;
    double denom = static_cast<double>(n - 1);
    // Each element from its own index: a map, split like one.
    parallelMap({n, 1, MapCost::kDivide, 8}, d, [=](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; i++) d[i] = span * static_cast<double>(i) / denom + start;
    });
  }
  return wrap(std::move(r.arr));
}

}  // namespace veduveze
