// Helpers for calling the module's native functions the way the host does.
#ifndef VEDUVEZE_TESTS_TEST_UTIL_H_
#define VEDUVEZE_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "object/decimal.h"
#include "object/object.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/ndarray.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze::testing {

using object::ObjectPtr;

inline ObjectPtr I(int64_t v) { return object::NewInt(v); }
inline ObjectPtr F(double v) { return std::make_shared<object::Float>(v); }
inline ObjectPtr S(const std::string& v) { return std::make_shared<object::String>(v); }
inline ObjectPtr Null() { return object::TheNull(); }
inline ObjectPtr L(std::vector<ObjectPtr> elems) { return std::make_shared<object::List>(std::move(elems)); }
// A decimal from its digits and scale, e.g. D("1250", 2) is 12.50.
inline ObjectPtr D(const std::string& digits, int32_t scale) {
  auto v = object::BigInt::FromString(digits);
  return std::make_shared<object::Decimal>(std::make_shared<const object::BigInt>(*v), scale);
}

// A 1-D array value.
inline ObjectPtr Arr(std::vector<double> v) {
  auto r = newArray(Shape(static_cast<int64_t>(v.size())), Init::kUninit);
  std::copy(v.begin(), v.end(), r.arr->ptr());
  return wrap(r.arr);
}
// A 2-D array value from its rows.
inline ObjectPtr Arr2(std::vector<std::vector<double>> rows) {
  int64_t r = static_cast<int64_t>(rows.size());
  int64_t c = r > 0 ? static_cast<int64_t>(rows[0].size()) : 0;
  auto a = newArray(Shape(r, c), Init::kUninit);
  double* d = a.arr->ptr();
  for (auto& row : rows)
    for (double x : row) *d++ = x;
  return wrap(a.arr);
}
// An array of the given shape filled with `fill`.
inline ObjectPtr Filled(Shape shape, double fill) {
  auto a = newArray(shape, Init::kUninit);
  for (int64_t i = 0; i < a.arr->size(); i++) a.arr->ptr()[i] = fill;
  return wrap(a.arr);
}

// Values whose sums depend on the order of addition.
inline std::vector<double> Scattered(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> exp(-30, 30);
  std::vector<double> v(n);
  for (double& x : v) x = std::ldexp(mant(g), exp(g));
  return v;
}

// One table for the whole test binary; tests that change it make their own.
inline object::NativeTable& Table() {
  static std::shared_ptr<object::NativeTable> t = OrvekModule();
  return *t;
}

// Calls the named entry of the module's table.
inline ObjectPtr Call(const std::string& name, std::vector<ObjectPtr> args) {
  return Table().entries.at(name)(object::Args(args));
}

// The message of an error value, or "" when `o` is not an error.
inline std::string ErrorOf(const ObjectPtr& o) {
  auto* e = dynamic_cast<const object::Error*>(o.get());
  return e ? e->Message : std::string();
}

// The array inside a value; fails the test when there is none.
inline ndarray& ArrayOf(const ObjectPtr& o) {
  ndarray* a = asArray(o);
  EXPECT_NE(a, nullptr) << (o ? o->Inspect() : std::string("null"));
  static ndarray empty;
  return a ? *a : empty;
}

inline std::vector<double> DataOf(const ObjectPtr& o) {
  ndarray& a = ArrayOf(o);
  return std::vector<double>(a.ptr(), a.ptr() + a.size());
}

// The Inspect text, or "null" for a missing value.
inline std::string Text(const ObjectPtr& o) { return o ? o->Inspect() : "null"; }

// An array's text ("ndarray(shape=[...], data=...)"), else the Inspect text:
// one string that pins down a call's whole outcome.
inline std::string Show(const ObjectPtr& o) {
  if (ndarray* a = asArray(o)) return arrString(*a);
  return Text(o);
}

// A table of calls and the Show text each must give.
struct CallCase {
  std::string name;
  std::vector<ObjectPtr> args;
  std::string want;
};

inline void ExpectCalls(const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    std::string args;
    for (const ObjectPtr& a : c.args) args += (args.empty() ? "" : ", ") + Show(a);
    EXPECT_EQ(Show(Call(c.name, c.args)), c.want) << c.name << "(" << args << ")";
  }
}

// Sets a global for one scope and puts its old value back.
template <class T>
class ScopedValue {
 public:
  ScopedValue(T* var, T value) : var_(var), saved_(*var) { *var = value; }
  ~ScopedValue() { *var_ = saved_; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T* var_;
  T saved_;
};

// Sets maxProcs for one scope, so the chunking can be checked at other
// processor counts.
class ScopedMaxProcs : public ScopedValue<int64_t> {
 public:
  explicit ScopedMaxProcs(int64_t n) : ScopedValue(&maxProcs, n) {}
};

// Sets kernelIsa for one scope, so the kernels of the instruction-set levels
// can be compared.
class ScopedIsa : public ScopedValue<Isa> {
 public:
  explicit ScopedIsa(Isa isa) : ScopedValue(&kernelIsa, isa) {}
};

// The address space this process holds now, in bytes.
inline size_t MappedBytes() {
  unsigned long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The memory this process has resident now, in bytes.
inline size_t ResidentBytes() {
  unsigned long size = 0, pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu %lu", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Caps the address space at `bytes` (RLIM_INFINITY lifts the cap).
inline bool LimitAddressSpace(rlim_t bytes) {
  struct rlimit lim = {bytes, RLIM_INFINITY};
  return setrlimit(RLIMIT_AS, &lim) == 0;
}

// Runs body in a forked child, for what may fail the process (a cap on its
// memory): the child's exit status, 128 + the signal that ended it, or -1
// when no child could be made.
inline int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace veduveze::testing

#endif  // VEDUVEZE_TESTS_TEST_UTIL_H_
