// The host's value model: the values that cross between the Orvek host and
// its extension modules. Host and modules link one copy of this library
// (liborvek_object.so), so a type made on one side is the same type on the
// other.
#ifndef ORVEK_OBJECT_OBJECT_H_
#define ORVEK_OBJECT_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Every class here has default visibility, even when included from a module
// built with -fvisibility=hidden: type tests across the library boundary
// (dynamic_cast, typeid) must see the one type_info of this library.
#define ORVEK_EXPORT __attribute__((visibility("default")))

namespace object {

// A value's type name, such as "INTEGER".
using Type = std::string;

class Object;
// Host values are shared references; a value lives while anything holds it.
using ObjectPtr = std::shared_ptr<Object>;

class ORVEK_EXPORT Object {
 public:
  virtual ~Object();
  virtual std::string Inspect() const = 0;
  virtual object::Type Type() const = 0;
};

class ORVEK_EXPORT Integer final : public Object {
 public:
  explicit Integer(int64_t v) : Value(v) {}
  std::string Inspect() const override;
  object::Type Type() const override;
  const int64_t Value;
};

// Shared instances for -5..256, a new Integer otherwise. Allocates nothing
// for the shared range.
ORVEK_EXPORT std::shared_ptr<Integer> NewInt(int64_t v);

class ORVEK_EXPORT Float final : public Object {
 public:
  explicit Float(double v) : Value(v) {}
  std::string Inspect() const override;
  object::Type Type() const override;
  const double Value;
};

class ORVEK_EXPORT String final : public Object {
 public:
  explicit String(std::string v) : Value(std::move(v)) {}
  std::string Inspect() const override;
  object::Type Type() const override;
  // FNV-1a of the bytes, computed once and cached; never 0.
  uint32_t Hash() const;
  const std::string Value;

 private:
  mutable std::atomic<uint32_t> hash{0};
};

class ORVEK_EXPORT Null final : public Object {
 public:
  std::string Inspect() const override;
  object::Type Type() const override;
};

// The one null value; every null the module returns is this instance.
ORVEK_EXPORT std::shared_ptr<Null> TheNull();

// Inspect: "[" + the Repr texts of the elements joined by ", " + "]". A list
// that contains itself prints "[...]" where it recurs; an absent (null)
// element prints "<nil>" (no caller makes either).
//
// Lists nest as deeply as a script makes them (a million levels and more),
// so neither printing nor freeing recurses on the C stack: Inspect walks an
// explicit stack, and the destructor hands nested lists whose last owner it
// is to a per-thread chain that the outermost destructor empties one list at
// a time, allocating nothing.
class ORVEK_EXPORT List final : public Object {
 public:
  List() = default;
  explicit List(std::vector<ObjectPtr> elements) : Elements(std::move(elements)) {}
  ~List() override;
  std::string Inspect() const override;
  object::Type Type() const override;
  std::vector<ObjectPtr> Elements;

 private:
  // While the list waits on the chain of lists to free: its own last
  // reference, and the next list on the chain.
  ObjectPtr pendingSelf_;
  List* pendingNext_ = nullptr;
};

class ORVEK_EXPORT Error final : public Object {
 public:
  explicit Error(std::string message, ObjectPtr value = nullptr)
      : Message(std::move(message)), Value(std::move(value)) {}
  std::string Inspect() const override;
  object::Type Type() const override;
  // The carried value, or the message as a new String; never null.
  ObjectPtr CaughtValue() const;
  const std::string Message;
  const ObjectPtr Value;  // may be null: no carried value
};

// An owning, type-erased pointer to a module's payload. It remembers a tag
// for the payload's dynamic type, so a module can accept exactly its own
// payloads (a tag is the address of something the module owns; tags of two
// modules never coincide, whatever their type names).
class ORVEK_EXPORT NativeValue {
 public:
  NativeValue() = default;
  NativeValue(std::shared_ptr<void> ptr, const void* tag) : ptr_(std::move(ptr)), tag_(tag) {}
  // The payload when its tag is `tag`, else nullptr.
  void* Get(const void* tag) const { return tag != nullptr && tag == tag_ ? ptr_.get() : nullptr; }
  bool empty() const { return ptr_ == nullptr; }

 private:
  std::shared_ptr<void> ptr_;
  const void* tag_ = nullptr;
};

class ORVEK_EXPORT Native final : public Object {
 public:
  Native(std::string kind, NativeValue value) : Kind(std::move(kind)), Value(std::move(value)) {}
  std::string Inspect() const override;
  // Kind in upper case.
  object::Type Type() const override;
  const std::string Kind;
  const NativeValue Value;
};

// The text of a value inside a container: a String quoted, anything else its
// Inspect text.
ORVEK_EXPORT std::string Repr(const Object& obj);

}  // namespace object

#endif  // ORVEK_OBJECT_OBJECT_H_
