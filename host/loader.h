// Finding and loading an extension module.
#ifndef ORVEK_HOST_LOADER_H_
#define ORVEK_HOST_LOADER_H_

#include <memory>
#include <string>
#include <string_view>

#include "object/native_table.h"

namespace host {

// The file of a module path such as "orvek/plugins/veduveze":
// ../plugins/veduveze.so beside this program's own binary. False with
// *error set when the path names no plugin or the binary cannot be found.
bool ModuleFile(std::string_view module_path, std::string* file, std::string* error);

// Loads the shared library `file`, calls its OrvekModule once and returns the
// table; nullptr with *error set on any failure. The library stays loaded for
// the rest of the process.
std::shared_ptr<object::NativeTable> LoadModule(const std::string& file, std::string* error);

}  // namespace host

#endif  // ORVEK_HOST_LOADER_H_
