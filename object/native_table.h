// The calling convention between the host and an extension module: a native
// function takes the script's arguments and returns exactly one value, and a
// module's entry returns a table of them by name.
#ifndef ORVEK_OBJECT_NATIVE_TABLE_H_
#define ORVEK_OBJECT_NATIVE_TABLE_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "object/object.h"

namespace object {

using Args = std::span<const ObjectPtr>;
// Never returns null: failures are Error values.
using NativeFunc = std::function<ObjectPtr(Args)>;

// Owned by the host; the host may replace or remove entries.
struct NativeTable {
  std::unordered_map<std::string, NativeFunc> entries;
};

// The signature of a module's entry, found by name with dlsym.
using ModuleEntry = std::shared_ptr<NativeTable> (*)();

}  // namespace object

#endif  // ORVEK_OBJECT_NATIVE_TABLE_H_
