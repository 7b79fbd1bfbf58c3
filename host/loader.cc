#include "host/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace host {
namespace {

constexpr std::string_view kPluginPrefix = "orvek/plugins/";

// The absolute path of the running binary, from /proc/self/exe.
bool SelfPath(std::string* path, std::string* error) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      *error = std::string("cannot find this program's binary: ") + std::strerror(errno);
      return false;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      path->assign(buf.data(), n);
      return true;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try again, larger
  }
}

}  // namespace

bool ModuleFile(std::string_view module_path, std::string* file, std::string* error) {
  if (module_path.substr(0, kPluginPrefix.size()) != kPluginPrefix ||
      module_path.size() == kPluginPrefix.size() ||
      module_path.find('/', kPluginPrefix.size()) != std::string_view::npos) {
    *error = "not a plugin module path: " + std::string(module_path);
    return false;
  }
  std::string self;
  if (!SelfPath(&self, error)) return false;
  std::string dir = self.substr(0, self.rfind('/') + 1);  // keeps the '/'
  *file = dir + "../plugins/" + std::string(module_path.substr(kPluginPrefix.size())) + ".so";
  return true;
}

std::shared_ptr<object::NativeTable> LoadModule(const std::string& file, std::string* error) {
  // A bare name would make dlopen search the library path; a plugin is
  // always a file.
  std::string path = file.find('/') == std::string::npos ? "./" + file : file;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "cannot open " + file;
    return nullptr;
  }
  dlerror();  // clear, so a null symbol is told apart from a failed lookup
  void* sym = dlsym(handle, "OrvekModule");
  if (const char* why = dlerror(); why != nullptr || sym == nullptr) {
    *error = file + " has no OrvekModule entry";
    return nullptr;
  }
  auto entry = reinterpret_cast<object::ModuleEntry>(sym);
  std::shared_ptr<object::NativeTable> table;
  try {
    table = entry();
  } catch (const std::exception& ex) {
    *error = std::string("OrvekModule failed: ") + ex.what();
    return nullptr;
  } catch (...) {
    *error = "OrvekModule failed";
    return nullptr;
  }
  if (!table) *error = "OrvekModule returned no table";
  return table;
}

}  // namespace host
