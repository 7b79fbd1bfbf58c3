// The host value types: every virtual is defined here (out of line), so the
// vtables and type_info of the value model live only in liborvek_object.so.
#include "object/object.h"

#include <charconv>
#include <new>
#include <string_view>

#include "object/text.h"

namespace object {
namespace {

constexpr int64_t kSmallMin = -5;
constexpr int64_t kSmallMax = 256;
constexpr size_t kSmallCount = kSmallMax - kSmallMin + 1;  // 262
static_assert(kSmallCount == 262);

// Storage that is constant-initialised (empty) and never destroyed: the
// shared values are filled once when the library is loaded and live as long
// as the process, so code running at exit (or a worker thread still
// returning) can use them too.
template <typename T, size_t N>
union Forever {
  constexpr Forever() : none() {}
  ~Forever() {}
  char none;
  T items[N];
};

constinit Forever<std::shared_ptr<Integer>, kSmallCount> smallInts;  // object.smallInts
constinit Forever<std::shared_ptr<Null>, 1> theNull;

// object.init: runs when the library is loaded, before the C++ initialisers
// of this library and before any library or program that links it.
__attribute__((constructor(101))) void init() {
  for (size_t i = 0; i < kSmallCount; ++i)
    new (&smallInts.items[i]) std::shared_ptr<Integer>(std::make_shared<Integer>(static_cast<int64_t>(i) + kSmallMin));
  new (&theNull.items[0]) std::shared_ptr<Null>(std::make_shared<Null>());
}

// Lists being printed on this thread, innermost last: a list that contains
// itself prints "[...]" where it recurs instead of recursing forever.
thread_local std::vector<const List*> printing;

}  // namespace

Object::~Object() = default;

std::string Integer::Inspect() const {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, Value);
  return std::string(buf, res.ptr);
}
object::Type Integer::Type() const { return "INTEGER"; }

std::shared_ptr<Integer> NewInt(int64_t v) {
  if (v >= kSmallMin && v <= kSmallMax) return smallInts.items[v - kSmallMin];
  return std::make_shared<Integer>(v);
}

std::string Float::Inspect() const { return FloatText(Value); }
object::Type Float::Type() const { return "FLOAT"; }

std::string String::Inspect() const { return Value; }
object::Type String::Type() const { return "STRING"; }

uint32_t String::Hash() const {
  uint32_t h = hash.load(std::memory_order_relaxed);
  if (h != 0) return h;
  h = fnv32(Value);
  if (h == 0) h = 1;  // 0 marks "not yet computed"
  // Two threads that both found 0 store the same value.
  hash.store(h, std::memory_order_relaxed);
  return h;
}

std::string Null::Inspect() const { return "null"; }
object::Type Null::Type() const { return "NULL"; }

std::shared_ptr<Null> TheNull() { return theNull.items[0]; }

std::string List::Inspect() const {
  for (const List* l : printing)
    if (l == this) return "[...]";
  printing.push_back(this);
  struct Pop {
    ~Pop() { printing.pop_back(); }
  } pop;
  std::vector<std::string> parts;
  parts.reserve(Elements.size());
  size_t total = 2;
  for (const ObjectPtr& e : Elements) {
    parts.push_back(e ? Repr(*e) : std::string("<nil>"));
    total += parts.back().size() + 2;
  }
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  out.push_back(']');
  return out;
}
object::Type List::Type() const { return "LIST"; }

std::string Error::Inspect() const { return "ERROR: " + Message; }
object::Type Error::Type() const { return "ERROR"; }

ObjectPtr Error::CaughtValue() const {
  if (Value) return Value;
  return std::make_shared<String>(Message);
}

std::string Native::Inspect() const { return "<" + Kind + ">"; }
object::Type Native::Type() const { return upperText(Kind); }

std::string Repr(const Object& obj) {
  if (const auto* s = dynamic_cast<const String*>(&obj)) return quoteText(s->Value);
  return obj.Inspect();
}

}  // namespace object
