// The host value types: every virtual is defined here (out of line), so the
// vtables and type_info of the value model live only in liborvek_object.so.
#include "object/object.h"

#include <charconv>
#include <new>
#include <string_view>
#include <typeinfo>
#include <unordered_set>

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

// Lists waiting to be freed on this thread (linked through pendingNext_),
// and whether a List destructor further out is already emptying the chain.
thread_local List* pendingLists = nullptr;
thread_local bool freeingLists = false;

List* asList(const ObjectPtr& o) {
  if (o == nullptr) return nullptr;
  const Object& obj = *o;
  return typeid(obj) == typeid(List) ? static_cast<List*>(o.get()) : nullptr;
}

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

List::~List() {
  // A nested list that would die with this one keeps itself alive on the
  // chain instead, so its destructor does not run inside this one.
  for (ObjectPtr& e : Elements) {
    if (e.use_count() != 1) continue;
    if (List* l = asList(e)) {
      l->pendingSelf_ = std::move(e);
      l->pendingNext_ = pendingLists;
      pendingLists = l;
    }
  }
  Elements.clear();
  if (freeingLists) return;
  freeingLists = true;
  while (pendingLists != nullptr) {
    List* l = pendingLists;
    pendingLists = l->pendingNext_;
    // Freed at the end of this pass; its destructor only chains the lists
    // nested in it and returns.
    ObjectPtr last = std::move(l->pendingSelf_);
  }
  freeingLists = false;
}

std::string List::Inspect() const {
  // The lists from this one down to the one being printed, each with the
  // index of its next element; `open` holds the same lists for the cycle test.
  struct Frame {
    const List* list;
    size_t next;
  };
  std::vector<Frame> path;
  std::unordered_set<const List*> open;
  std::string out = "[";
  path.push_back({this, 0});
  open.insert(this);
  while (!path.empty()) {
    Frame& f = path.back();
    if (f.next == f.list->Elements.size()) {
      out.push_back(']');
      open.erase(f.list);
      path.pop_back();
      continue;
    }
    if (f.next > 0) out += ", ";
    const ObjectPtr& e = f.list->Elements[f.next++];
    if (e == nullptr) {
      out += "<nil>";
    } else if (const List* l = asList(e)) {
      if (open.count(l) != 0) {
        out += "[...]";
      } else {
        out.push_back('[');
        path.push_back({l, 0});  // invalidates f
        open.insert(l);
      }
    } else {
      out += Repr(*e);
    }
  }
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
