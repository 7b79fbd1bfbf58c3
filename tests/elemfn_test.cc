// exp, log, sin, cos, pow and hypot: every result within 1 ulp of MPFR's
// correctly rounded value, the special values of C99 Annex F, and the same
// bits on every path an element can take.
#include "plugins/veduveze/elemfn.h"

#include <gmp.h>
#include <mpfr.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

using elemfn::Fn;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = INFINITY;
const double kMax = std::numeric_limits<double>::max();
const double kTiny = std::numeric_limits<double>::denorm_min();

uint64_t BitsOf(double v) { return std::bit_cast<uint64_t>(v); }
std::vector<uint64_t> BitsOf(const std::vector<double>& v) {
  std::vector<uint64_t> b;
  for (double x : v) b.push_back(BitsOf(x));
  return b;
}

// How many doubles apart a and b are (0 for two NaNs).
int64_t UlpsApart(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  auto ordered = [](double v) {
    int64_t i = std::bit_cast<int64_t>(v);
    return i < 0 ? INT64_MIN - i : i;
  };
  int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

// MPFR's correctly rounded double, subnormals included. MPFR's exponent range
// is global, and the value model uses MPFR too: set for the scope only.
class CorrectlyRounded {
 public:
  CorrectlyRounded() : emin_(mpfr_get_emin()), emax_(mpfr_get_emax()) {
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_inits2(53, x_, y_, r_, static_cast<mpfr_ptr>(nullptr));
    mpfr_inits2(200, exact_, diff_, static_cast<mpfr_ptr>(nullptr));
  }
  ~CorrectlyRounded() {
    mpfr_clears(x_, y_, r_, exact_, diff_, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_emin(emin_);
    mpfr_set_emax(emax_);
  }
  double operator()(Fn f, double x, double y) {
    int t = Compute(f, x, y, r_);
    mpfr_subnormalize(r_, t, MPFR_RNDN);
    return mpfr_get_d(r_, MPFR_RNDN);
  }

  // How far got is from the exact f(x, y), in units of the last place of the
  // exact value's binade (of the subnormals' below 2^-1022). A result that is
  // not finite, or whose exact value is not, is 0 when it is the correctly
  // rounded one and infinitely far otherwise.
  double UlpsFromExact(Fn f, double x, double y, double got) {
    Compute(f, x, y, exact_);
    if (!std::isfinite(got) || !mpfr_number_p(exact_) || mpfr_zero_p(exact_)) {
      return UlpsApart(got, (*this)(f, x, y)) == 0 ? 0 : kInf;
    }
    const mpfr_exp_t ulp = std::max<mpfr_exp_t>(mpfr_get_exp(exact_) - 53, -1074);
    mpfr_set_d(diff_, got, MPFR_RNDN);
    mpfr_sub(diff_, diff_, exact_, MPFR_RNDN);
    mpfr_mul_2si(diff_, diff_, -ulp, MPFR_RNDN);
    return std::fabs(mpfr_get_d(diff_, MPFR_RNDN));
  }

 private:
  int Compute(Fn f, double x, double y, mpfr_t r) {
    mpfr_set_d(x_, x, MPFR_RNDN);
    mpfr_set_d(y_, y, MPFR_RNDN);
    switch (f) {
      case Fn::kExp: return mpfr_exp(r, x_, MPFR_RNDN);
      case Fn::kLog: return mpfr_log(r, x_, MPFR_RNDN);
      case Fn::kSin: return mpfr_sin(r, x_, MPFR_RNDN);
      case Fn::kCos: return mpfr_cos(r, x_, MPFR_RNDN);
      case Fn::kPow: return mpfr_pow(r, x_, y_, MPFR_RNDN);
      case Fn::kHypot: break;
    }
    return mpfr_hypot(r, x_, y_, MPFR_RNDN);
  }

  mpfr_exp_t emin_, emax_;
  mpfr_t x_, y_, r_;
  mpfr_t exact_, diff_;  // 200 bits: the exact value, for all this test needs
};

// A fixed stream of test inputs.
class Inputs {
 public:
  explicit Inputs(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Unit(); }
  int64_t Int(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1)); }
  // Any finite double, every exponent equally likely.
  double AnyFinite() {
    double v;
    do v = std::bit_cast<double>(Next());
    while (!std::isfinite(v));
    return v;
  }
  // k doubles up or down from v.
  static double Step(double v, int64_t k) {
    return std::bit_cast<double>(static_cast<uint64_t>(static_cast<int64_t>(BitsOf(v)) + k));
  }

 private:
  uint64_t s_;
};

struct Case {
  Fn f;
  const char* name;
  std::vector<double> x, y;
};

// At least 10^5 inputs per function: the whole double range, plus the
// inputs where these functions are hard to get right.
std::vector<Case> AccuracyCases() {
  const int kN = 100000;
  Inputs in(42);
  std::vector<Case> cases = {{Fn::kExp, "exp", {}, {}}, {Fn::kLog, "log", {}, {}}, {Fn::kSin, "sin", {}, {}},
                             {Fn::kCos, "cos", {}, {}}, {Fn::kPow, "pow", {}, {}}, {Fn::kHypot, "hypot", {}, {}}};
  const double expMax = 0x1.62e42fefa39efp+9;  // 709.78..., the largest x with exp(x) finite
  for (int i = 0; i < kN; i++) {
    switch (i % 5) {  // exp: overflow and underflow edges, subnormal results, tiny arguments
      case 0: cases[0].x.push_back(in.AnyFinite()); break;
      case 1: cases[0].x.push_back(in.Uniform(-746, 710)); break;
      case 2: cases[0].x.push_back(Inputs::Step(expMax, in.Int(-3000, 30))); break;
      case 3: cases[0].x.push_back(i % 2 ? in.Uniform(-745.2, -708) : Inputs::Step(-745.1332191019411, in.Int(-30, 30))); break;
      default: cases[0].x.push_back(std::ldexp(in.Uniform(-1, 1), static_cast<int>(in.Int(-80, 0)))); break;
    }
    switch (i % 4) {  // log: every positive double, subnormals, 1 +- a few ulps and 1 +- tiny
      case 0: cases[1].x.push_back(std::fabs(in.AnyFinite())); break;
      case 1: cases[1].x.push_back(std::ldexp(in.Unit(), -1022 - static_cast<int>(in.Int(0, 52)))); break;
      case 2: cases[1].x.push_back(Inputs::Step(1.0, in.Int(-5000, 5000))); break;
      default: cases[1].x.push_back(1 + std::ldexp(in.Uniform(-1, 1), -static_cast<int>(in.Int(1, 40)))); break;
    }
    for (Case* c : {&cases[2], &cases[3]}) {  // sin, cos: whole range, near multiples of pi/2
      switch (i % 4) {
        case 0: c->x.push_back(in.AnyFinite()); break;
        case 1: c->x.push_back(static_cast<double>(in.Int(-1000000, 1000000)) * (M_PI / 2)); break;
        case 2: c->x.push_back(Inputs::Step(static_cast<double>(in.Int(-100000, 100000)) * (M_PI / 2), in.Int(-3, 3))); break;
        default: c->x.push_back(std::ldexp(in.Uniform(1, 2), static_cast<int>(in.Int(-30, 1023))) * (i % 8 == 3 ? -1 : 1)); break;
      }
    }
    double x, y;  // pow: results over the whole range up to overflow and into subnormals
    switch (i % 5) {
      case 0:
        x = std::fabs(in.AnyFinite());
        y = in.Uniform(-1100, 1100) / std::max(1.0, std::fabs(std::log2(x)));
        break;
      case 1: x = in.Uniform(0, 4), y = in.Uniform(-800, 800); break;
      case 2: x = -static_cast<double>(in.Int(1, 1000)) * (i % 2 ? 1 : 0.001), y = static_cast<double>(in.Int(-120, 120)); break;
      case 3: x = Inputs::Step(1.0, in.Int(-1000, 1000)), y = in.Uniform(-1, 1) * 0x1p60; break;
      default: {
        x = in.Uniform(0.5, 3);
        double edge = i % 2 ? 1024 : -1074;
        y = edge / std::log2(x) * in.Uniform(0.999, 1.001);
        break;
      }
    }
    cases[4].x.push_back(x), cases[4].y.push_back(y);
    switch (i % 3) {  // hypot: every exponent, near-equal and far-apart magnitudes, subnormals
      case 0: x = in.AnyFinite(), y = in.AnyFinite(); break;
      case 1: x = in.AnyFinite(), y = std::ldexp(x, static_cast<int>(in.Int(-60, 60))) * in.Uniform(-1, 1); break;
      default: x = std::ldexp(in.Uniform(-1, 1), -1022 - static_cast<int>(in.Int(0, 60))), y = std::ldexp(in.Uniform(-1, 1), -1022 - static_cast<int>(in.Int(0, 60))); break;
    }
    cases[5].x.push_back(x), cases[5].y.push_back(y);
  }
  return cases;
}

std::vector<double> CallOn(const Case& c, const std::vector<double>& x, const std::vector<double>& y) {
  if (c.y.empty()) return DataOf(Call(c.name, {Arr(x)}));
  return DataOf(Call(c.name, {Arr(x), Arr(y)}));
}

// Checks that every result of `cases` lies within 1 ulp, as ulpsOf(correct,
// f, x, y, got) measures it, and reports the first ten of each function that
// do not.
template <class UlpsOf>
void ExpectWithinOneUlp(const std::vector<Case>& cases, const char* from, UlpsOf ulpsOf) {
  CorrectlyRounded correct;
  for (const Case& c : cases) {
    std::vector<double> got = CallOn(c, c.x, c.y);
    ASSERT_EQ(got.size(), c.x.size());
    int reported = 0;
    for (size_t i = 0; i < got.size(); i++) {
      double y = c.y.empty() ? 0 : c.y[i];
      double ulps = ulpsOf(correct, c.f, c.x[i], y, got[i]);
      if (ulps > 1 && reported++ < 10) {
        std::ostringstream args;
        args << std::hexfloat << c.x[i];
        if (!c.y.empty()) args << ", " << y;
        ADD_FAILURE() << c.name << "(" << args.str() << ") = " << std::hexfloat << got[i] << ", " << std::defaultfloat
                      << ulps << " ulps from " << from << ", correctly rounded " << std::hexfloat
                      << correct(c.f, c.x[i], y);
      }
    }
  }
}

TEST(ElementaryFunctions, WithinOneUlpOfTheCorrectlyRoundedValue) {
  ExpectWithinOneUlp(AccuracyCases(), "the correctly rounded value",
                     [](CorrectlyRounded& correct, Fn f, double x, double y, double got) {
                       return static_cast<double>(UlpsApart(got, correct(f, x, y)));
                     });
}

// The bands where the vector routines are mended, 20000 inputs each: exp up
// to and past its overflow threshold (half of them across the two thresholds,
// SLEEF's early one and the true one); pow with results within a few 1e-5 of
// DBL_MAX on either side (any base, small integer powers of both signs, x^1
// and x^-1); hypot with the larger operand in [2^-1021, 2^-1020).
std::vector<Case> BandCases() {
  const int kN = 20000;
  const double lnMax = 709.782712893384;  // ln(DBL_MAX)
  Inputs in(43);
  std::vector<Case> cases = {{Fn::kExp, "exp", {}, {}}, {Fn::kPow, "pow", {}, {}}, {Fn::kHypot, "hypot", {}, {}}};
  for (int i = 0; i < kN; i++) {
    cases[0].x.push_back(i % 2 ? in.Uniform(709.78, 709.79) : in.Uniform(709.7827, 709.7827135));
    double x, y;
    switch (i % 4) {
      case 0:
        do x = std::fabs(in.AnyFinite());
        while (x == 0 || x == 1);
        y = (lnMax - in.Uniform(-1e-5, 4e-5)) / std::log(x);
        break;
      case 1:
        y = static_cast<double>(in.Int(1, 6) * (i % 8 == 1 ? -1 : 1));
        x = std::exp((lnMax - in.Uniform(-1e-6, 4e-5)) / y) * (in.Next() % 2 ? -1 : 1);
        break;
      case 2: x = Inputs::Step(kMax, -in.Int(0, 1 << 20)) * (i % 8 == 2 ? -1 : 1), y = 1; break;
      default: x = Inputs::Step(0x1p-1024, in.Int(-(1 << 20), 1 << 20)) * (i % 8 == 3 ? -1 : 1), y = -1; break;
    }
    cases[1].x.push_back(x), cases[1].y.push_back(y);
    x = std::ldexp(in.Uniform(1, 2), -1021) * (i % 2 ? -1 : 1);
    y = x * in.Uniform(-1, 1) * std::ldexp(1, -static_cast<int>(in.Int(0, i % 3 ? 2 : 60)));
    if (i % 4 < 2) std::swap(x, y);
    cases[2].x.push_back(x), cases[2].y.push_back(y);
  }
  return cases;
}

// In these bands against the exact value, not the correctly rounded one: a
// result one double from the correctly rounded value can still be more than
// 1 ulp from the exact one.
TEST(ElementaryFunctions, WithinOneUlpOfTheExactValueInTheMendedBands) {
  ExpectWithinOneUlp(BandCases(), "the exact value", [](CorrectlyRounded& correct, Fn f, double x, double y, double got) {
    return correct.UlpsFromExact(f, x, y, got);
  });
}

// Values in those bands, bit for bit: what the C library's exp gives there
// depends on whether the processor has FMA (a second run of this test takes
// the C library's routine for processors without it), and SLEEF's pow and exp
// overflow early. Just below SLEEF's early overflow its own value stands,
// within 1 ulp of the correctly rounded one.
TEST(ElementaryFunctions, ValuesInTheMendedBands) {
  struct Value {
    const char* name;
    double x, y, want;
    int64_t ulps = 0;  // how far from want the result may be
  };
  const Value cases[] = {
      {"pow", kMax, 1, kMax},
      {"pow", -kMax, 1, -kMax},
      {"pow", 1.3407807929942596e154, 2, 0x1.ffffffffffffep+1023},
      {"pow", -1.3407807929942596e154, 2, 0x1.ffffffffffffep+1023},
      {"pow", 5.562684646268013e-309, -1, 0x1.ffffffffffffp+1023},
      {"pow", -5.562684646268013e-309, -1, -0x1.ffffffffffffp+1023},
      {"pow", -5.64380309412236e102, 3, -0x1.ffffffffffff7p+1023},
      {"pow", 2, 1023.999999, 0x1.ffffe8bde9c33p+1023},
      {"pow", 2, 1023.99999875, 0x1.ffffe2ed64696p+1023},
      {"pow", 10, 308.254715, 0x1.ffffd4bd61e51p+1023},
      {"pow", 0.1, -308.254715, 0x1.ffffd4bd61db6p+1023},
      {"pow", 1 + 0x1p-52, 3196577161300663808.0, 0x1.ffffffffffc64p+1023},
      {"pow", 10, 308.2548, kInf},
      {"pow", 10, 400, kInf},
      {"pow", -10, 401, -kInf},
      {"pow", 2, 1024, kInf},
      {"pow", 0x1p-1024, -1, kInf},
      {"exp", 709.7800005954585, 0, 0x1.fe9cf9b1dd492p+1023, 1},
      {"exp", 709.7800009114992, 0, 0x1.fe9d044547b45p+1023, 1},
      {"exp", 709.7803530811623, 0, 0x1.fecb0f3201c17p+1023, 1},
      {"exp", 709.7808709741352, 0, 0x1.ff0ecc5493fffp+1023, 1},
      {"exp", 0x1.62e42fe102c83p+9, 0, 0x1.ffffc57ca84a9p+1023, 1},  // SLEEF's last finite value
      {"exp", 0x1.62e42fe102c84p+9, 0, 0x1.ffffc57ca88a9p+1023},     // and its first infinity
      {"exp", 709.782712, 0, 0x1.ffffe205e4935p+1023},
      {"exp", 0x1.62e42fefa39efp+9, 0, 0x1.fffffffffff2ap+1023},
      {"exp", 0x1.62e42fefa39f0p+9, 0, kInf},
      {"exp", 709.785, 0, kInf},
      {"hypot", 7.078021944197382e-308, 1.828235045633669e-308, 0x1.a488f71d8341dp-1021},
      {"hypot", 5.598199235442509e-308, -2.145583885716871e-308, 0x1.58e2ae7bae13fp-1021},
  };
  for (const Value& c : cases) {
    bool binary = std::string(c.name) == "pow" || std::string(c.name) == "hypot";
    ObjectPtr r = binary ? Call(c.name, {Arr({c.x}), Arr({c.y})}) : Call(c.name, {Arr({c.x})});
    double got = DataOf(r).at(0);
    EXPECT_LE(UlpsApart(got, c.want), c.ulps) << std::hexfloat << c.name << "(" << c.x << ", " << c.y << ") = " << got
                                              << ", want " << c.want;
  }
}

// The k-th GMP allocation from now fails, for the scope, on whichever thread
// makes it: the value model's memory function is handed a size no
// allocation can have, so that its real failure path runs.
class FailingGmpAllocation {
 public:
  explicit FailingGmpAllocation(long k) : k_(k) {
    mp_get_memory_functions(&alloc_, &realloc_, &free_);
    countdown_ = k;
    mp_set_memory_functions(Alloc, Realloc, free_);
  }
  ~FailingGmpAllocation() { mp_set_memory_functions(alloc_, realloc_, free_); }
  // GMP allocations so far in the scope.
  long made() const { return k_ - countdown_.load(); }

 private:
  static bool Due() { return countdown_.fetch_sub(1, std::memory_order_relaxed) == 1; }
  static void* Alloc(size_t n) { return alloc_(Due() ? SIZE_MAX : n); }
  static void* Realloc(void* p, size_t old, size_t n) { return realloc_(p, old, Due() ? SIZE_MAX : n); }

  static inline std::atomic<long> countdown_ = 0;
  static inline void* (*alloc_)(size_t) = nullptr;
  static inline void* (*realloc_)(void*, size_t, size_t) = nullptr;
  void (*free_)(void*, size_t) = nullptr;
  long k_;
};

// One value of each mended band that MPFR or the rescaling computes.
struct BandValue {
  const char* name;
  double x, y, want;
};
const BandValue kBandValues[] = {{"exp", 709.782712, 0, 0x1.ffffe205e4935p+1023},
                                 {"pow", 10, 308.254715, 0x1.ffffd4bd61e51p+1023},
                                 {"hypot", 7.078021944197382e-308, 1.828235045633669e-308, 0x1.a488f71d8341dp-1021}};

ObjectPtr CallBand(const BandValue& c) {
  return c.name == std::string("exp") ? Call(c.name, {Arr({c.x})}) : Call(c.name, {Arr({c.x}), Arr({c.y})});
}

// MPFR's temporaries and the constants it caches per thread come from GMP's
// allocator. Each allocation of one band call in turn fails, on a thread of
// its own whose caches start empty, as a host thread's do: the call ends as
// out of memory (never the process), and the same thread's next calls get
// the right values (a constant that the failure left half made is not taken
// for made).
TEST(ElementaryFunctions, FailedAllocationInTheMendedBands) {
  for (const BandValue& failing : kBandValues) {
    if (failing.name == std::string("hypot")) continue;  // no MPFR, nothing to fail
    bool finished = false;
    for (long k = 1; !finished && k < 1000; k++) {
      std::string error;
      std::vector<double> after;
      std::thread([&] {
        ObjectPtr r;
        {
#if defined(__SANITIZE_ADDRESS__)
          __lsan::ScopedDisabler lostOnFailure;  // an interrupted operation loses its temporaries
#endif
          FailingGmpAllocation fail(k);
          r = CallBand(failing);
        }
        error = ErrorOf(r);
        if (error.empty()) {
          finished = true;
          EXPECT_EQ(BitsOf(DataOf(r).at(0)), BitsOf(failing.want)) << failing.name << " with no failure";
        }
        for (const BandValue& c : kBandValues) after.push_back(DataOf(CallBand(c)).at(0));
      }).join();
      if (!finished) {
        EXPECT_EQ(error, "veduveze: out of memory") << failing.name << " failing allocation " << k;
      }
      for (size_t i = 0; i < std::size(kBandValues); i++) {
        EXPECT_EQ(BitsOf(after[i]), BitsOf(kBandValues[i].want))
            << kBandValues[i].name << " after " << failing.name << " failing allocation " << k;
      }
    }
    EXPECT_TRUE(finished) << failing.name;
  }
}

// The same on the module's workers. In a child process, whose workers start
// with empty caches, the k-th allocation of a split call fails on whichever
// thread makes it; the next split call still has every element right,
// whichever worker takes which chunk. The call makes a few thousand
// allocations, mostly the workers' constants: about 200 of them, evenly
// spaced, fail in turn.
TEST(ElementaryFunctions, FailedAllocationInTheMendedBandsOnTheWorkers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads";
#endif
  const int64_t n = 16384;  // a split call: exp's grain
  std::vector<double> x(n, 1.5), want(n);
  for (int64_t i = 0; i < n; i += 128) x[i] = 709.782712 + static_cast<double>(i) * 0x1p-43;
  for (int64_t i = 0; i < n; i++) want[i] = elemfn::one(Fn::kExp, x[i]);
  ASSERT_EQ(BitsOf(want[0]), BitsOf(kBandValues[0].want));
  // 0: an allocation failed and the next call was right; 1: the next call
  // was wrong; 2: no allocation failed; 3: another error. Into the pipe: the
  // allocations made.
  auto run = [&](long k, int pipe) {
    return InChild([&] {
#if defined(__SANITIZE_ADDRESS__)
      __lsan::ScopedDisabler lostOnFailure;
#endif
      ScopedMaxProcs procs(4);
      ObjectPtr r;
      {
        FailingGmpAllocation fail(k);
        r = Call("exp", {Arr(x)});
        long made = fail.made();
        if (pipe >= 0 && write(pipe, &made, sizeof made) != sizeof made) return 4;
      }
      bool failed = !ErrorOf(r).empty();
      if (failed && ErrorOf(r) != "veduveze: out of memory") return 3;
      if (BitsOf(DataOf(Call("exp", {Arr(x)}))) != BitsOf(want)) return 1;
      return failed ? 0 : 2;
    });
  };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(run(LONG_MAX, fds[1]), 2);
  long made = 0;
  ASSERT_EQ(read(fds[0], &made, sizeof made), static_cast<ssize_t>(sizeof made));
  close(fds[0]), close(fds[1]);
  ASSERT_GT(made, 0);
  // Which worker takes a chunk, and so how many build their constants,
  // varies from call to call: a late k may find no allocation to fail.
  int failed = 0, tried = 0;
  for (long k = 1; k <= made; k += std::max(1L, made / 200), tried++) {
    int status = run(k, -1);
    EXPECT_TRUE(status == 0 || status == 2) << "failing allocation " << k << " of " << made << ": " << status;
    failed += status == 0;
  }
  EXPECT_GT(failed, tried / 2);
}

// A thread that computes band values and ends leaves none of MPFR's memory
// behind: a host that starts a thread per request does not grow. (The
// module's own workers never end, and keep theirs.)
TEST(ElementaryFunctions, ShortLivedThreadsLeaveNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int kThreads = 500;  // the sanitizers' memory says nothing here; their leak and race checks do
#else
  const int kThreads = 10000;
#endif
  const std::vector<double> band(64, 709.782712);
  auto request = [&] {
    std::thread([&] {
      EXPECT_EQ(BitsOf(DataOf(Call("exp", {Arr(band)})).at(63)), BitsOf(kBandValues[0].want));
      EXPECT_EQ(BitsOf(DataOf(CallBand(kBandValues[1])).at(0)), BitsOf(kBandValues[1].want));
    }).join();
  };
  for (int i = 0; i < 100; i++) request();  // the thread stacks and heaps a thread reuses
  const size_t before = ResidentBytes();
  for (int i = 0; i < kThreads; i++) request();
  const size_t after = ResidentBytes();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(after, before + (size_t{1} << 20)) << "grew by " << (after - before) / 1024 << " KB";
#else
  (void)before, (void)after;
#endif
}

TEST(ElementaryFunctions, AnnexFSpecialValues) {
  struct Special {
    const char* name;
    double x, y, want;  // y unused by the one-operand functions
  };
  const double sub = 0x1p-1060;
  const Special cases[] = {
      {"exp", 0.0, 0, 1},         {"exp", -0.0, 0, 1},       {"exp", kInf, 0, kInf},   {"exp", -kInf, 0, 0},
      {"exp", kNaN, 0, kNaN},     {"exp", sub, 0, 1},        {"exp", -sub, 0, 1},      {"exp", 710, 0, kInf},
      {"exp", -746, 0, 0},        {"exp", -745.1332191019411, 0, kTiny},
      {"log", 0.0, 0, -kInf},     {"log", -0.0, 0, -kInf},   {"log", 1, 0, 0},         {"log", -1, 0, kNaN},
      {"log", -kInf, 0, kNaN},    {"log", kInf, 0, kInf},    {"log", kNaN, 0, kNaN},   {"log", -sub, 0, kNaN},
      {"sin", 0.0, 0, 0.0},       {"sin", -0.0, 0, -0.0},    {"sin", kInf, 0, kNaN},   {"sin", -kInf, 0, kNaN},
      {"sin", kNaN, 0, kNaN},     {"sin", sub, 0, sub},      {"sin", -sub, 0, -sub},
      {"cos", 0.0, 0, 1},         {"cos", -0.0, 0, 1},       {"cos", kInf, 0, kNaN},   {"cos", -kInf, 0, kNaN},
      {"cos", kNaN, 0, kNaN},     {"cos", sub, 0, 1},
      {"pow", kNaN, 0.0, 1},      {"pow", kNaN, -0.0, 1},    {"pow", 1, kNaN, 1},      {"pow", 1, kInf, 1},
      {"pow", 1, -kInf, 1},       {"pow", -1, kInf, 1},      {"pow", -1, -kInf, 1},    {"pow", -0.0, -1, -kInf},
      {"pow", 0.0, -1, kInf},     {"pow", -0.0, -2, kInf},   {"pow", -0.0, -0.5, kInf}, {"pow", -0.0, -kInf, kInf},
      {"pow", -0.0, 3, -0.0},     {"pow", 0.0, 3, 0.0},      {"pow", -0.0, 2, 0.0},    {"pow", -0.0, 0.5, 0.0},
      {"pow", -8, 1.0 / 3, kNaN}, {"pow", -2, 0.5, kNaN},    {"pow", -2, 3, -8},       {"pow", -2, -3, -0.125},
      {"pow", -kInf, 3, -kInf},   {"pow", -kInf, 2, kInf},   {"pow", -kInf, -3, -0.0}, {"pow", -kInf, -2, 0.0},
      {"pow", -kInf, 0.5, kInf},  {"pow", kInf, -1, 0.0},    {"pow", kInf, 2, kInf},   {"pow", 0.5, kInf, 0.0},
      {"pow", -0.5, kInf, 0.0},   {"pow", 0.5, -kInf, kInf}, {"pow", 2, kInf, kInf},   {"pow", -2, kInf, kInf},
      {"pow", 2, -kInf, 0.0},     {"pow", -2, -kInf, 0.0},   {"pow", kNaN, 1, kNaN},   {"pow", 2, kNaN, kNaN},
      {"pow", kMax, 2, kInf},     {"pow", 2, -1074, kTiny},  {"pow", 2, -1075, 0.0},   {"pow", -1, kMax, 1},
      {"hypot", kInf, kNaN, kInf}, {"hypot", kNaN, kInf, kInf}, {"hypot", -kInf, kNaN, kInf},
      {"hypot", kNaN, -kInf, kInf}, {"hypot", kNaN, 1, kNaN}, {"hypot", 1, kNaN, kNaN}, {"hypot", 0.0, 0.0, 0.0},
      {"hypot", -0.0, -0.0, 0.0}, {"hypot", -3, 0.0, 3},     {"hypot", 3, 4, 5},       {"hypot", kMax, kMax, kInf},
      {"hypot", kTiny, kTiny, kTiny},
  };
  for (const Special& c : cases) {
    bool binary = std::string(c.name) == "pow" || std::string(c.name) == "hypot";
    ObjectPtr r = binary ? Call(c.name, {Arr({c.x}), Arr({c.y})}) : Call(c.name, {Arr({c.x})});
    double got = DataOf(r).at(0);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << "(" << c.x << ", " << c.y << ") = " << got;
    } else {
      EXPECT_EQ(BitsOf(got), BitsOf(c.want)) << c.name << "(" << c.x << ", " << c.y << ") = " << got;
    }
  }
}

// Inputs that reach every branch: specials, NaNs of both signs with payloads,
// the edges above, and ordinary values.
std::vector<double> PathInputs(int64_t n, uint64_t seed) {
  Inputs in(seed);
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, -kNaN, std::bit_cast<double>(uint64_t{0x7ff0000000000123}),
                             std::bit_cast<double>(uint64_t{0xfff8000000000456}), kTiny, -kTiny, 1, -1, 2, 0.5, 3,
                             0x1.62e42fefa39efp+9, 709.78, -745.13, 1e308, -1.7e308, M_PI / 2, 1e22};
  std::vector<double> v(static_cast<size_t>(n));
  for (auto& x : v) {
    switch (in.Next() % 4) {
      case 0: x = specials[in.Next() % std::size(specials)]; break;
      case 1: x = in.AnyFinite(); break;
      default: x = in.Uniform(-30, 30); break;
    }
  }
  return v;
}

class ElementaryFunctionPaths : public AtEachIsa {};
VEDUVEZE_AT_EACH_ISA(ElementaryFunctionPaths);

// Each element's bits are those of the scalar routine, however the element
// reaches the kernel: alone in a short call, below and at the parallel grain,
// shifted against the vector width, through "_into" (also in place), on one
// processor, and with a number or a broadcast operand.
TEST_P(ElementaryFunctionPaths, EveryPathGivesTheScalarBits) {
  const int64_t n = 16385;
  std::vector<double> x = PathInputs(n, 1), y = PathInputs(n, 2);
  // Pairs in the bands that fix() mends, and genuine overflows beside them,
  // at every 7th element: in every lane of every width and in the tails.
  const double bandPairs[][2] = {{kMax, 1},
                                 {-1.3407807929942596e154, 2},
                                 {5.562684646268013e-309, -1},
                                 {-5.64380309412236e102, 3},
                                 {10, 308.254715},
                                 {10, 400},
                                 {709.7800005954585, 0x1p-1021},
                                 {709.7808709741352, 709.8},
                                 {709.782712, 0x1.62e42fe102c83p+9},
                                 {2, 1023.99999875},
                                 {10, 308.2548},
                                 {7.078021944197382e-308, 1.828235045633669e-308},
                                 {-2.145583885716871e-308, 5.598199235442509e-308}};
  for (int64_t i = 3; i < n; i += 7) {
    const double* p = bandPairs[(i / 7) % std::size(bandPairs)];
    x[i] = p[0], y[i] = p[1];
  }
  auto slice = [](const std::vector<double>& v, int64_t lo, int64_t len) {
    return std::vector<double>(v.begin() + lo, v.begin() + lo + len);
  };
  for (const Case& c : {Case{Fn::kExp, "exp", {}, {}}, Case{Fn::kLog, "log", {}, {}}, Case{Fn::kSin, "sin", {}, {}},
                        Case{Fn::kCos, "cos", {}, {}}, Case{Fn::kPow, "pow", {0}, {0}},
                        Case{Fn::kHypot, "hypot", {0}, {0}}}) {
    const bool binary = !c.y.empty();
    std::vector<double> want(n);
    for (int64_t i = 0; i < n; i++) want[i] = elemfn::one(c.f, x[i], y[i]);
    auto expect = [&](const std::vector<double>& got, int64_t lo, const std::string& path) {
      EXPECT_EQ(BitsOf(got), BitsOf(slice(want, lo, static_cast<int64_t>(got.size())))) << c.name << " " << path;
    };
    for (int64_t len : {16383, 16384}) {
      expect(CallOn(c, slice(x, 0, len), slice(y, 0, len)), 0, "length " + std::to_string(len));
    }
    expect(CallOn(c, slice(x, 1, 16384), slice(y, 1, 16384)), 1, "shifted by one");
    std::vector<double> threes;
    for (int64_t lo = 0; lo + 3 <= 3000; lo += 3) {
      for (double v : CallOn(c, slice(x, lo, 3), slice(y, lo, 3))) threes.push_back(v);
    }
    expect(threes, 0, "3 at a time");
    {
      ScopedMaxProcs one(1);
      expect(CallOn(c, x, y), 0, "one processor");
    }
    if (!binary) {
      ObjectPtr a = Arr(x), dst = Arr(std::vector<double>(n));
      Call(std::string(c.name) + "_into", {dst, a});
      expect(DataOf(dst), 0, "_into");
      Call(std::string(c.name) + "_into", {a, a});
      expect(DataOf(a), 0, "_into in place");
      continue;
    }
    // A number on either side, and broadcasts of a row and of a column,
    // against the scalar routine on the same pairs.
    for (double s : {y[5], y[6], 2.5, -3.0}) {
      std::vector<double> left(n), right(n);
      for (int64_t i = 0; i < n; i++) left[i] = elemfn::one(c.f, x[i], s), right[i] = elemfn::one(c.f, s, x[i]);
      EXPECT_EQ(BitsOf(DataOf(Call(c.name, {Arr(x), F(s)}))), BitsOf(left)) << c.name << " with number " << s;
      EXPECT_EQ(BitsOf(DataOf(Call(c.name, {F(s), Arr(x)}))), BitsOf(right)) << c.name << " number first " << s;
    }
    const int64_t rows = 129, cols = 127;
    ObjectPtr m = Filled(Shape(rows, cols), 0), row = Arr(slice(y, 0, cols)), col = Filled(Shape(rows, 1), 0);
    std::copy(x.begin(), x.begin() + rows * cols, ArrayOf(m).ptr());
    std::copy(y.begin() + cols, y.begin() + cols + rows, ArrayOf(col).ptr());
    std::vector<double> byRow(rows * cols), byCol(rows * cols);
    for (int64_t i = 0; i < rows; i++) {
      for (int64_t j = 0; j < cols; j++) {
        byRow[i * cols + j] = elemfn::one(c.f, x[i * cols + j], y[j]);
        byCol[i * cols + j] = elemfn::one(c.f, y[cols + i], x[i * cols + j]);
      }
    }
    EXPECT_EQ(BitsOf(DataOf(Call(c.name, {m, row}))), BitsOf(byRow)) << c.name << " broadcast row";
    EXPECT_EQ(BitsOf(DataOf(Call(c.name, {col, m}))), BitsOf(byCol)) << c.name << " broadcast column";
  }
}

}  // namespace
}  // namespace veduveze::testing
