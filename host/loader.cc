#include "host/loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// Whether `addr` lies in a loaded segment of `lib` that is mapped
// executable. The program headers say so, not the symbol's name: calling a
// data object as the entry would jump into data.
bool InExecutableSegment(const link_map* lib, const void* addr) {
  struct Query {
    const link_map* lib;
    uintptr_t addr;
    bool found;
  } q{lib, reinterpret_cast<uintptr_t>(addr), false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* q = static_cast<Query*>(data);
        if (info->dlpi_addr != q->lib->l_addr || info->dlpi_name == nullptr ||
            std::strcmp(info->dlpi_name, q->lib->l_name) != 0) {
          return 0;
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (q->addr >= start && q->addr - start < ph.p_memsz) q->found = true;
        }
        return 1;  // this library's headers are read: stop
      },
      &q);
  return q.found;
}

// Whether the library's symbol table calls `addr` a data object (read-only
// data may share the executable segment when a library is linked so).
bool IsDataSymbol(const void* addr) {
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return false;
  if (info.dli_saddr != addr) return false;
  const auto* sym = static_cast<const ElfW(Sym)*>(entry);
  const int type = ELF64_ST_TYPE(sym->st_info);
  return type == STT_OBJECT || type == STT_TLS || type == STT_COMMON;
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
  link_map* lib = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lib) != 0 || lib == nullptr || !InExecutableSegment(lib, sym) ||
      IsDataSymbol(sym)) {
    *error = file + ": OrvekModule is not a function";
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
