// Loading the module starts nothing: the process has as many threads after
// dlopen and OrvekModule as before, and no BLAS or LAPACK library is mapped
// (their thread pools start when they load). A program of its own, so that
// nothing the unit tests link is loaded before the module.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "object/native_table.h"
#include "object/object.h"

namespace {

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The mapped files whose names contain `part`.
std::vector<std::string> Mapped(const std::string& part) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) found.push_back(line.substr(slash));
  }
  return found;
}

TEST(Load, StartsNoThreadAndMapsNoBlas) {
  int before = ThreadCount();
  void* handle = dlopen(VEDUVEZE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Entry = std::shared_ptr<object::NativeTable> (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "OrvekModule"));
  ASSERT_NE(entry, nullptr);
  std::shared_ptr<object::NativeTable> table = entry();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(ThreadCount(), before);
  for (const char* lib : {"blas", "lapack", "gomp"}) EXPECT_EQ(Mapped(lib), std::vector<std::string>()) << lib;

  // The first general product may start the pool's workers; it works.
  auto shape = std::make_shared<object::List>(std::vector<object::ObjectPtr>{object::NewInt(300), object::NewInt(300)});
  std::vector<object::ObjectPtr> args = {shape};
  object::ObjectPtr a = table->entries.at("ones")(object::Args(args));
  std::vector<object::ObjectPtr> ab = {a, a};
  object::ObjectPtr c = table->entries.at("matmul")(object::Args(ab));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Type(), "NDARRAY") << c->Inspect();
}

}  // namespace
