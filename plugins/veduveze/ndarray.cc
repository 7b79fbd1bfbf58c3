/*
 * Creates arrays, wraps them as host Native values and recognises them again, converts host
 * numbers to and from doubles, and formats the module's error messages. newArray checks the
 * element count for overflow before it asks Buffer for memory. wrap marks an array with the
 * address of a private byte, and asArray hands the array back only when the exact type, the kind
 * string and that tag all match. errf turns shapes, strings and integers into FmtArg texts, which
 * errfv fills into its format.
 */
#include "plugins/veduveze/ndarray.h"

#include <cmath>
#include <typeinfo>

#include "object/decimal.h"

namespace veduveze {

namespace {

// Arrays are recognised by this tag, which only this module can hand out.
const char kArrayTag = 0;
const std::string kKind = "ndarray";

}  // namespace

bool Shape::checkedSize(int64_t* out) const {
  // Starting at 1 means a shape with a zero dimension has size 0; for example, shape [3 4] gives
  // 1*3 = 3, then 3*4 = 12.
  int64_t p = 1;
  for (int64_t d : *this) {
    // On overflow the function returns at once and leaves *out unwritten.
    if (__builtin_mul_overflow(p, d, &p)) return false;
  }
  *out = p;
  return true;
}

ArrayOrError newArray(const Shape& shape, Init init) {
  int64_t n;
  // The overflow test comes before the allocation, so Buffer never receives a count that has
  // wrapped around.
  if (!shape.checkedSize(&n)) return {nullptr, errf("array of shape %v is too large", shape)};
  ArrayPtr a = std::make_shared<ndarray>();
  a->shape = shape;
  if (!Buffer::allocate(n, init, &a->data)) {
    return {nullptr, errf("cannot allocate an array of %d elements", n)};
  }
  return {std::move(a), nullptr};
}

ObjectPtr wrap(ArrayPtr a) {
  return std::make_shared<object::Native>(kKind, object::NativeValue(std::move(a), &kArrayTag));
}

ndarray* asArray(const ObjectPtr& o) {
  // The null test must come first because typeid(*o) dereferences o; typeid matches only an exact
  // Native, not a type derived from it.
  if (o == nullptr || typeid(*o) != typeid(object::Native)) return nullptr;
  auto* n = static_cast<const object::Native*>(o.get());
  if (n->Kind != kKind) return nullptr;
  return static_cast<ndarray*>(n->Value.Get(&kArrayTag));
}

ndarray* arg1Array(Args args) { return args.size() == 1 ? asArray(args[0]) : nullptr; }

bool asNumber(const ObjectPtr& o, double* out) {
  if (o == nullptr) return false;
  const std::type_info& t = typeid(*o);
  // Only these three exact types count as numbers; any other value sets *out to 0 and returns
  // false.
  if (t == typeid(object::Float)) {
    *out = static_cast<const object::Float*>(o.get())->Value;
  } else if (t == typeid(object::Integer)) {
    *out = static_cast<double>(static_cast<const object::Integer*>(o.get())->Value);
  } else if (t == typeid(object::Decimal)) {
    *out = static_cast<const object::Decimal*>(o.get())->Float();
  } else {
    *out = 0;
    return false;
  }
  return true;
}

// NaN fails the == test. The 9.2e18 bound stays below 2^63, so the cast in num cannot overflow:
// 3.0 becomes Integer 3, while 3.5 and 1e19 stay Float.
bool numIsInteger(double v) { return v == std::trunc(v) && !std::isinf(v) && std::fabs(v) < 9.2e18; }

ObjectPtr num(double v) {
  if (numIsInteger(v)) return object::NewInt(static_cast<int64_t>(v));
  return std::make_shared<object::Float>(v);
}

FmtArg::FmtArg(const Shape& s) {
  std::string t(1, '[');
  for (int i = 0; i < s.ndim(); i++) {
    if (i > 0) t.push_back(' ');
    t.append(std::to_string(s[i]));
  }
  t.push_back(']');
  text_ = std::move(t);
}

ObjectPtr errfv(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string msg = "veduveze: ";
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); i++) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        msg += '%';
        i++;
        continue;
      }
      // An unknown verb, a trailing '%' or a placeholder with no argument left is copied
      // literally; for example, errf("shape %v", Shape(2, 3)) gives "veduveze: shape [2 3]".
      if ((verb == 's' || verb == 'd' || verb == 'v') && next != args.end()) {
        msg += next->text();
        ++next;
        i++;
        continue;
      }
    }
    msg += c;
  }
  return std::make_shared<object::Error>(std::move(msg));
}

}  // namespace veduveze
