// The array type and the small operations through which every native
// function meets host values: wrapping, errors, argument recognition and
// number conversion.
#ifndef VEDUVEZE_NDARRAY_H_
#define VEDUVEZE_NDARRAY_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "object/native_table.h"
#include "object/object.h"
#include "plugins/veduveze/buffer.h"

namespace veduveze {

using object::Args;
using object::ObjectPtr;

// One or two dimension sizes. Unused entries stay 0, so == compares shapes.
class Shape {
 public:
  Shape() = default;
  explicit Shape(int64_t n) : d_{n, 0}, n_(1) {}
  Shape(int64_t rows, int64_t cols) : d_{rows, cols}, n_(2) {}

  int ndim() const { return n_; }
  int64_t operator[](int i) const { return d_[i]; }
  const int64_t* begin() const { return d_; }
  const int64_t* end() const { return d_ + n_; }
  // Only for building a shape entry by entry (at most two).
  void push_back(int64_t v) { d_[n_++] = v; }
  bool operator==(const Shape& o) const = default;

  // Product of the sizes; false when it overflows int64.
  bool checkedSize(int64_t* out) const;

 private:
  int64_t d_[2] = {0, 0};
  int n_ = 0;
};

// A dense row-major array of doubles with one or two dimensions. The data
// holds exactly shape.size() elements.
struct ndarray {
  Shape shape;
  Buffer data;

  int64_t size() const { return data.size(); }
  double* ptr() { return data.data(); }
  const double* ptr() const { return data.data(); }
};

using ArrayPtr = std::shared_ptr<ndarray>;

// A new array or the error that refused it (size overflow, out of memory).
struct ArrayOrError {
  ArrayPtr arr;
  ObjectPtr err;
};

// Makes an array of `shape`. With kUninit the elements are left unwritten:
// only for callers that overwrite every one (the workers that compute a chunk
// are the first to touch it). kSparse for zeros of which only a few elements,
// far apart, will be written.
ArrayOrError newArray(const Shape& shape, Init init);

// The host value of an array: a Native of kind "ndarray".
ObjectPtr wrap(ArrayPtr a);

// The array inside `o`, or nullptr when `o` is not this module's array.
ndarray* asArray(const ObjectPtr& o);
// The array of a one-argument call, or nullptr (wrong count or kind).
ndarray* arg1Array(Args args);
// A number argument (Integer, Float, Decimal) as a double.
bool asNumber(const ObjectPtr& o, double* out);
// An Integer when v is integral, finite and |v| < 9.2e18; else a Float.
ObjectPtr num(double v);
// The test of num: true when v becomes an Integer.
bool numIsInteger(double v);
inline bool sameShape(const Shape& a, const Shape& b) { return a == b; }

// A value for one placeholder of errf: %s a text, %d an integer, %v a shape
// or a matrix-library error text.
class FmtArg {
 public:
  FmtArg(std::string_view s) : text_(s) {}
  FmtArg(const char* s) : text_(s) {}
  FmtArg(const std::string& s) : text_(s) {}
  FmtArg(int64_t v) : text_(std::to_string(v)) {}
  FmtArg(int v) : text_(std::to_string(v)) {}
  FmtArg(const Shape& s);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An Error whose message is "veduveze: " and the formatted text.
ObjectPtr errfv(std::string_view format, std::initializer_list<FmtArg> args);
template <class... A>
ObjectPtr errf(std::string_view format, const A&... args) {
  return errfv(format, {FmtArg(args)...});
}

}  // namespace veduveze

#endif  // VEDUVEZE_NDARRAY_H_
