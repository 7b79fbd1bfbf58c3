// The module's one entry: a new table of native functions at every call.
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "object/native_table.h"
#include "plugins/veduveze/functions.h"

namespace veduveze {

namespace {

// The last line of defence for "no input ends the host process": an
// allocation that fails deep inside a function (a host list, a message)
// comes back as an error value instead of unwinding into the host.
template <class F>
NativeFunc guarded(F f) {
  return [f = std::move(f)](Args args) -> ObjectPtr {
    try {
      return f(args);
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    } catch (const std::length_error&) {
      return outOfMemory();
    } catch (...) {
      return outOfMemory();
    }
  };
}

}  // namespace

ObjectPtr outOfMemory() {
  // Made at load, so reporting the failure needs no memory.
  static const ObjectPtr err = std::make_shared<object::Error>("veduveze: out of memory");
  return err;
}

std::shared_ptr<object::NativeTable> buildTable() {
  auto table = std::make_shared<object::NativeTable>();
  auto add = [&](const char* name, NativeFunc f) { table->entries.emplace(name, guarded(std::move(f))); };
  add("array", fnArray);
  add("zeros", makeFilled("zeros", 0));
  add("ones", makeFilled("ones", 1));
  add("full", fnFull);
  add("eye", fnEye);
  add("arange", fnArange);
  add("linspace", fnLinspace);
  add("shape", fnShape);
  add("ndim", fnNdim);
  add("size", fnSize);
  add("to_list", fnToList);
  add("str", fnStr);
  add("reshape", fnReshape);
  return table;
}

}  // namespace veduveze

extern "C" __attribute__((visibility("default"))) std::shared_ptr<object::NativeTable> OrvekModule() {
  try {
    return veduveze::buildTable();
  } catch (...) {
    return nullptr;
  }
}
