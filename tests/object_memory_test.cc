// The value model when memory runs out: GMP and MPFR allocations that fail
// surface as std::bad_alloc (never GMP's abort), the operands stay intact,
// and the next operation works.
#include <gmp.h>
#include <gtest/gtest.h>
#include <mpfr.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "object/decimal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using object::BigInt;
using object::Decimal;

// 10^n * m + add.
std::shared_ptr<const BigInt> Big(unsigned long n, long m, long add) {
  BigInt r = object::pow10(static_cast<int64_t>(n));
  mpz_mul_si(r.raw(), r.raw(), m);
  if (add >= 0) mpz_add_ui(r.raw(), r.raw(), static_cast<unsigned long>(add));
  else mpz_sub_ui(r.raw(), r.raw(), static_cast<unsigned long>(-add));
  return std::make_shared<const BigInt>(std::move(r));
}

std::string FloatBits(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

// Makes the k-th GMP allocation from now fail, by handing the value model's
// own memory function a size no allocation can have, so that its real
// failure path runs.
class FailNth {
 public:
  FailNth() { mp_get_memory_functions(&alloc_, &realloc_, &free_); }
  ~FailNth() { mp_set_memory_functions(alloc_, realloc_, free_); }

  // Runs `op` with the k-th allocation failing; false when it threw
  // std::bad_alloc, true when it finished before the k-th allocation.
  bool Run(long k, const std::function<void()>& op) {
    countdown_ = k;
    mp_set_memory_functions(Alloc, Realloc, Free);
    bool done = true;
    try {
      op();
    } catch (const std::bad_alloc&) {
      done = false;
    }
    mp_set_memory_functions(alloc_, realloc_, free_);
    return done;
  }

 private:
  static bool Due() { return countdown_ > 0 && --countdown_ == 0; }
  static void* Alloc(size_t n) { return alloc_(Due() ? SIZE_MAX : n); }
  static void* Realloc(void* p, size_t old, size_t n) { return realloc_(p, old, Due() ? SIZE_MAX : n); }
  static void Free(void* p, size_t n) { free_(p, n); }

  static inline long countdown_ = 0;
  static inline void* (*alloc_)(size_t) = nullptr;
  static inline void* (*realloc_)(void*, size_t, size_t) = nullptr;
  static inline void (*free_)(void*, size_t) = nullptr;
};

TEST(ObjectMemory, HooksThrowInsteadOfAborting) {
  void* (*alloc)(size_t);
  void* (*re)(void*, size_t, size_t);
  void (*fr)(void*, size_t);
  mp_get_memory_functions(&alloc, &re, &fr);
  EXPECT_THROW(alloc(SIZE_MAX), std::bad_alloc);
  void* p = alloc(16);
  std::memset(p, 7, 16);
  EXPECT_THROW(re(p, 16, SIZE_MAX), std::bad_alloc);
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 7);  // still the caller's
  fr(p, 16);
}

// Every GMP or MPFR allocation of every decimal operation is made to fail in
// turn, on operands large enough for GMP's heap temporaries and its large
// multiplications: each attempt either throws std::bad_alloc or gives the
// right result, the operands and MPFR's state stay as they were, and nothing
// is freed twice (the sanitizer build checks that).
TEST(ObjectMemory, EveryFailedAllocationIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler lostOnFailure;  // an interrupted operation loses its temporaries
#endif
  const Decimal big(Big(120000, 3, 7), 100000);
  const Decimal wide(Big(200000, -7, 1), 199990);
  const Decimal small(Big(40, 1, 3), 20);
  const Decimal divisor(Big(30000, 7, 1), 0);
  const std::string bigText = big.Inspect();
  const std::string wideText = wide.Inspect();
  const std::string digits = big.Value->ToString().substr(0, 50000);

  struct Case {
    const char* name;
    std::function<std::string()> op;
  };
  const Case cases[] = {
      {"Inspect", [&] { return big.Inspect(); }},
      {"NormalizedKey", [&] { return wide.NormalizedKey(); }},
      {"Float", [&] { return FloatBits(wide.Float()) + FloatBits(small.Float()); }},
      {"Int64", [&] { return std::to_string(big.Int64()); }},
      {"DecimalDiv", [&] { return object::DecimalDiv(big, divisor, 40000)->Inspect(); }},
      {"DecimalDiv shrinking", [&] { return object::DecimalDiv(wide, divisor, 150000)->Inspect(); }},
      {"Round widening", [&] { return big.Round(150000)->Inspect(); }},
      {"Round narrowing", [&] { return wide.Round(10)->Inspect(); }},
      {"scaled", [&] { return small.scaled(90000).ToString(); }},
      {"pow10", [] { return object::pow10(250000).ToString(); }},
      {"FromString", [&] { return BigInt::FromString(digits)->ToString(); }},
      {"copy", [&] {
         BigInt a(*big.Value);
         BigInt b(7);
         b = a;
         return b.ToString();
       }},
  };
  const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.op();
    FailNth inject;
    long failed = 0;
    for (long k = 1;; ++k) {
      ASSERT_LT(k, 100000) << "never finished";
      std::string got;
      if (inject.Run(k, [&] { got = c.op(); })) {
        EXPECT_TRUE(got == want) << got.size() << " vs " << want.size() << " characters";
        break;
      }
      ++failed;
      EXPECT_EQ(mpfr_get_emin(), emin);
      EXPECT_EQ(mpfr_get_emax(), emax);
    }
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(c.op() == want);  // and again without failures
  }
  EXPECT_TRUE(big.Inspect() == bigText);
  EXPECT_TRUE(wide.Inspect() == wideText);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child: leaves `margin` bytes of address space and takes the float
// value; exits 0 with the right value or std::bad_alloc.
[[noreturn]] void FloatInChild(const Decimal& d, double want, long margin) {
  long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) std::_Exit(3);
  std::fclose(f);
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + margin;
  const rlimit lim{limit, limit};
  if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(4);
  int code = 0;
  try {
    code = d.Float() == want ? 0 : 2;
  } catch (const std::bad_alloc&) {
    code = 0;
  }
  std::_Exit(code);
}
#endif

// The same under a real address-space limit, in a child process per margin:
// the float value of a decimal whose power of ten and quotient need several
// megabytes, with 0 bytes to 16 MB left. The child must end normally with
// the right value or std::bad_alloc, never GMP's abort.
TEST(ObjectMemory, FloatUnderAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  const Decimal d(Big(1000000, 3, 1), 999990);
  const double want = d.Float();
  ASSERT_EQ(want, 3e10);
  for (long margin : {0L, 64L << 10, 1L << 20, 4L << 20, 16L << 20, 64L << 20}) {
    SCOPED_TRACE(margin);
    EXPECT_EXIT(FloatInChild(d, want, margin), testing::ExitedWithCode(0), "");
  }
#endif
}

}  // namespace
