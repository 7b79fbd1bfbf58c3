// object::Decimal: text, float value and the decimal arithmetic, including
// the bounds on powers of ten (decimal.h).
#include <gtest/gtest.h>
#include <mpfr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "object/decimal.h"
#include "object/object.h"

namespace {

using object::BigInt;
using object::Decimal;
using object::DecimalRangeError;

constexpr int32_t kMaxScale = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinScale = std::numeric_limits<int32_t>::min();

BigInt Big(const std::string& digits) {
  auto b = BigInt::FromString(digits);
  if (!b) ADD_FAILURE() << "bad digits " << digits;
  return b ? *b : BigInt();
}

// 10^n * m + add, built directly with GMP (no bound).
BigInt BigPow10(unsigned long n, long m = 1, long add = 0) {
  BigInt r;
  mpz_ui_pow_ui(r.raw(), 10, n);
  mpz_mul_si(r.raw(), r.raw(), m);
  if (add >= 0)
    mpz_add_ui(r.raw(), r.raw(), static_cast<unsigned long>(add));
  else
    mpz_sub_ui(r.raw(), r.raw(), static_cast<unsigned long>(-add));
  return r;
}

Decimal Dec(const BigInt& v, int32_t scale) { return Decimal(std::make_shared<const BigInt>(v), scale); }
Decimal Dec(const std::string& v, int32_t scale) { return Dec(Big(v), scale); }
Decimal Dec(int64_t v, int32_t scale) { return Dec(BigInt(v), scale); }
Decimal Absent(int32_t scale) { return Decimal(nullptr, scale); }

std::string Str(const std::shared_ptr<const BigInt>& v) { return v ? v->ToString() : "<absent>"; }

// The float value by the rule, straight through MPFR (small inputs only).
double RefFloat(const Decimal& d) {
  if (!d.Value || d.Value->Sign() == 0) return 0.0;
  mpfr_t f;
  mpfr_init2(f, static_cast<mpfr_prec_t>(std::max<size_t>(64, d.Value->BitLength())));
  mpfr_set_z(f, d.Value->raw(), MPFR_RNDN);
  if (d.Scale > 0) {
    mpz_t p;
    mpz_init(p);
    mpz_ui_pow_ui(p, 10, static_cast<unsigned long>(d.Scale));
    mpfr_div_z(f, f, p, MPFR_RNDN);
    mpz_clear(p);
  }
  const double r = mpfr_get_d(f, MPFR_RNDN);
  mpfr_clear(f);
  return r;
}

bool SameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

template <typename F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- BigInt ----------------------------------------------------------------

TEST(ObjectBigInt, Basics) {
  EXPECT_EQ(BigInt().ToString(), "0");
  EXPECT_EQ(BigInt().Sign(), 0);
  EXPECT_EQ(BigInt().BitLength(), 0u);
  EXPECT_EQ(BigInt(-42).ToString(), "-42");
  EXPECT_EQ(BigInt(-42).Sign(), -1);
  EXPECT_EQ(BigInt(255).BitLength(), 8u);
  EXPECT_EQ(BigInt(-256).BitLength(), 9u);
  EXPECT_EQ(BigInt(std::numeric_limits<int64_t>::min()).ToString(), "-9223372036854775808");
  EXPECT_EQ(Big("123456789012345678901234567890").ToString(), "123456789012345678901234567890");
  EXPECT_EQ(Big("-0").ToString(), "0");
  EXPECT_EQ(Big("007").ToString(), "7");
  for (const char* bad : {"", "-", "+5", " 5", "5 ", "1.5", "0x10", "--1", "1e5"})
    EXPECT_FALSE(BigInt::FromString(bad).has_value()) << bad;

  BigInt a(12345);
  BigInt b = a;  // copy is independent
  mpz_add_ui(b.raw(), b.raw(), 1);
  EXPECT_EQ(a.ToString(), "12345");
  EXPECT_EQ(b.ToString(), "12346");
  BigInt c = std::move(b);
  EXPECT_EQ(c.ToString(), "12346");
  b = a;  // a moved-from value can be assigned again
  EXPECT_EQ(b.ToString(), "12345");
  c = std::move(a);
  EXPECT_EQ(c.ToString(), "12345");
}

// ---- text, type ------------------------------------------------------------

TEST(ObjectDecimal, Text) {
  struct Case {
    Decimal d;
    const char* text;
  };
  const Case cases[] = {
      {Dec(12345, 2), "123.45"},
      {Dec(-5, 2), "-0.05"},
      {Dec(0, 2), "0.00"},
      {Absent(1), "0.0"},
      {Absent(0), "0"},
      {Absent(-3), "0"},
      {Dec(-120, 1), "-12.0"},
      {Dec(123, 3), "0.123"},
      {Dec(123, 4), "0.0123"},
      {Dec(-123, 3), "-0.123"},
      {Dec(7, 0), "7"},
      {Dec(5, -2), "5"},
      {Dec(-5, -2), "-5"},
      {Dec(100, 2), "1.00"},
      {Dec("-123456789012345678901234567890", 20), "-1234567890.12345678901234567890"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.d.Inspect(), c.text);
    EXPECT_EQ(c.d.Type(), "DECIMAL");
  }
  EXPECT_EQ(Dec(1, 400).Inspect(), "0." + std::string(399, '0') + "1");
}

// ---- float value -----------------------------------------------------------

TEST(ObjectDecimal, FloatExamples) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Decimal d;
    double want;
  };
  const Case cases[] = {
      {Dec(12345, 2), 123.45},
      {Dec(-1, 400), -0.0},
      {Dec(1, 400), 0.0},
      {Dec(BigPow10(400), 0), inf},
      {Dec(BigPow10(400, -1), 0), -inf},
      {Dec(5, -2), 5.0},
      {Dec(-5, -2), -5.0},
      {Absent(3), 0.0},
      {Absent(-3), 0.0},
      {Dec(0, 5), 0.0},
      {Dec(1, 1), 0.1},
      {Dec(3, 1), 0.3},
      {Dec(7, 0), 7.0},
      {Dec("9007199254740993", 0), 9007199254740992.0},  // tie to even
      {Dec("9007199254740995", 0), 9007199254740996.0},
      {Dec("17976931348623157", -292), 17976931348623156.0},  // Scale <= 0: no power; tie to even
      {Dec("17976931348623157" + std::string(292, '0'), 0), 1.7976931348623157e308},
      {Dec("17976931348623159" + std::string(292, '0'), 0), inf},  // beyond max + half ulp
      {Dec("17976931348623157", 16), 1.7976931348623157},
      {Dec(1, 308), 1e-308},
      {Dec(BigPow10(1000, 1), 1300), 1e-300},
      {Dec(BigPow10(1000, 3), 700), 3e300},
  };
  for (const Case& c : cases) {
    const double got = c.d.Float();
    EXPECT_TRUE(SameDouble(got, c.want)) << c.d.Inspect().substr(0, 40) << " scale " << c.d.Scale << ": got "
                                         << got << " want " << c.want;
  }
  EXPECT_FALSE(std::signbit(Absent(2).Float()));
}

TEST(ObjectDecimal, FloatSubnormals) {
  struct Case {
    Decimal d;
    double want;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  const Case cases[] = {
      {Dec(5, 324), tiny},
      {Dec(-5, 324), -tiny},
      {Dec(24, 325), 0.0},  // 2.4e-324 < 2^-1075
      {Dec(-24, 325), -0.0},
      {Dec(3, 324), tiny},  // 3e-324 > 2^-1075
      {Dec("24703282292062328", 340), tiny},  // just above 2^-1075
      {Dec("24703282292062327", 340), 0.0},   // just below
      {Dec(1, 323), 1e-323},
      {Dec("22250738585072011", 324), 2.2250738585072011e-308},  // largest subnormal region
      {Dec("22250738585072014", 324), 2.2250738585072014e-308},  // smallest normal
  };
  for (const Case& c : cases) {
    const double got = c.d.Float();
    EXPECT_TRUE(SameDouble(got, c.want)) << c.d.Inspect() << ": got " << got << " want " << c.want;
    // These round the same once or twice, so strtod (correctly rounded) agrees.
    EXPECT_TRUE(SameDouble(got, std::strtod(c.d.Inspect().c_str(), nullptr))) << c.d.Inspect();
  }
}

// k x 5^s / 10^s = k / 2^s exactly, so the first rounding is exact and the
// result is one correct rounding of k x 2^-s: ldexp gives it (k < 2^53).
// This walks mpfr_get_d's subnormal rounding, exact ties included.
TEST(ObjectDecimal, FloatSubnormalRoundingAgainstLdexp) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    uint64_t k = rng() >> (11 + rng() % 50);
    if (i < 64) k = static_cast<uint64_t>(i);  // small values: ties at 2^-1075 etc.
    if (k == 0) continue;
    const unsigned s = 1000 + static_cast<unsigned>(rng() % 160);
    BigInt v;
    mpz_ui_pow_ui(v.raw(), 5, s);
    mpz_mul_ui(v.raw(), v.raw(), k);
    if (rng() & 1) mpz_neg(v.raw(), v.raw());
    const double want = std::ldexp(v.Sign() < 0 ? -static_cast<double>(k) : static_cast<double>(k),
                                   -static_cast<int>(s));
    const double got = Dec(v, static_cast<int32_t>(s)).Float();
    ASSERT_TRUE(SameDouble(got, want)) << k << " / 2^" << s << ": got " << got << " want " << want;
  }
  // Exact ties: 2^-1075 -> 0, 3 x 2^-1075 -> 2 x 2^-1074, 5 x 2^-1075 -> 2 x 2^-1074.
  auto tie = [](unsigned long k) {
    BigInt v;
    mpz_ui_pow_ui(v.raw(), 5, 1075);
    mpz_mul_ui(v.raw(), v.raw(), k);
    return Dec(v, 1075).Float();
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(SameDouble(tie(1), 0.0));
  EXPECT_EQ(tie(3), 2 * tiny);
  EXPECT_EQ(tie(5), 2 * tiny);
  EXPECT_EQ(tie(7), 4 * tiny);
}

// With Scale > 0 the quotient is rounded to p = max(64, bits) bits first:
// 1.000000000000000111023 lies above the tie 1 + 2^-53 by less than half a
// 70-bit ulp, so it first becomes the tie and then rounds to even (1.0);
// rounded once it would give the next double up.
TEST(ObjectDecimal, FloatRoundsTwiceAsSpecified) {
  const Decimal d = Dec("1000000000000000111023", 21);
  EXPECT_EQ(d.Value->BitLength(), 70u);
  EXPECT_EQ(d.Float(), 1.0);
  EXPECT_EQ(std::strtod("1.000000000000000111023", nullptr), std::nextafter(1.0, 2.0));
  // One 70-bit ulp above the tie: stays above it and rounds up.
  EXPECT_EQ(Dec("1000000000000000111024", 21).Float(), std::nextafter(1.0, 2.0));
}

TEST(ObjectDecimal, FloatMatchesReferenceRandom) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 5000; ++i) {
    BigInt v;
    const int limbs = 1 + static_cast<int>(rng() % 4);
    for (int l = 0; l < limbs; ++l) {
      mpz_mul_2exp(v.raw(), v.raw(), 64);
      mpz_add_ui(v.raw(), v.raw(), rng() >> (rng() % 64));
    }
    if (rng() & 1) mpz_neg(v.raw(), v.raw());
    const int32_t scale = static_cast<int32_t>(rng() % 800) - 100;
    const Decimal d = Dec(v, scale);
    const double got = d.Float();
    const double want = RefFloat(d);
    ASSERT_TRUE(SameDouble(got, want)) << d.Inspect() << " scale " << scale;
  }
}

// Around the bounds where Float decides from bit lengths alone, the result
// is the exact rule's.
TEST(ObjectDecimal, FloatShortcutAgreesWithExactRule) {
  for (unsigned long digits : {0ul, 1ul, 19ul, 300ul, 3000ul}) {
    for (long lead : {1L, 9L, -7L}) {
      const BigInt v = BigPow10(digits, lead, lead < 0 ? -3 : 3);
      const double bits = static_cast<double>(v.BitLength());
      // Scales where the quotient crosses 2^-1075 - 256 and 2^-1075.
      const long zeroEdge = static_cast<long>((bits + 1075 + 256) / 3.3219280948873622);
      for (long s = zeroEdge - 120; s <= zeroEdge + 5; ++s) {
        const Decimal d = Dec(v, static_cast<int32_t>(s));
        ASSERT_TRUE(SameDouble(d.Float(), RefFloat(d))) << digits << " " << lead << " scale " << s;
      }
    }
  }
  // Large values with Scale <= 0 and small Scale around 2^1024 (+256).
  for (unsigned long digits = 300; digits <= 400; ++digits)
    for (int32_t s : {0, -1, 1, 5}) {
      const Decimal d = Dec(BigPow10(digits, 17, 1), s);
      ASSERT_TRUE(SameDouble(d.Float(), RefFloat(d))) << digits << " scale " << s;
    }
}

TEST(ObjectDecimal, FloatHugeScalesAreImmediate) {
  const double inf = std::numeric_limits<double>::infinity();
  double secs = Seconds([&] {
    EXPECT_TRUE(SameDouble(Dec(1, kMaxScale).Float(), 0.0));
    EXPECT_TRUE(SameDouble(Dec(-1, kMaxScale).Float(), -0.0));
    EXPECT_TRUE(SameDouble(Dec(BigPow10(5000, 7), kMaxScale).Float(), 0.0));
    EXPECT_TRUE(SameDouble(Dec(BigPow10(5000, -7), kMaxScale - 1).Float(), -0.0));
    EXPECT_TRUE(SameDouble(Dec(BigPow10(20000), 1000).Float(), inf));
    EXPECT_TRUE(SameDouble(Dec(BigPow10(20000, -1), kMinScale).Float(), -inf));  // read as whole
    EXPECT_TRUE(SameDouble(Dec(1, kMinScale).Float(), 1.0));
  });
  EXPECT_LT(secs, 2.0);
  // A large Value with a Scale that brings it back into range: computed
  // exactly, and 10^Scale is about as large as Value.
  EXPECT_EQ(Dec(BigPow10(200000, 3), 200002).Float(), 0.03);
  EXPECT_EQ(Dec(BigPow10(200000, -25), 199999).Float(), -250.0);
}

// Float does not depend on the caller's MPFR exponent range and leaves the
// caller's range and flags as they were (MPFR keeps them per thread).
TEST(ObjectDecimal, FloatIgnoresAndKeepsCallersMpfrState) {
  const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  ASSERT_EQ(mpfr_set_emin(-50), 0);
  ASSERT_EQ(mpfr_set_emax(60), 0);
  mpfr_clear_flags();
  mpfr_set_inexflag();
  const mpfr_flags_t before = mpfr_flags_save();
  EXPECT_EQ(Dec(BigPow10(1000, 3), 700).Float(), 3e300);
  EXPECT_EQ(Dec(5, 324).Float(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(Dec(BigPow10(300, 17), 0).Float(), 1.7e301);
  EXPECT_EQ(Dec(12345, 2).Float(), 123.45);
  EXPECT_EQ(mpfr_get_emin(), -50);
  EXPECT_EQ(mpfr_get_emax(), 60);
  EXPECT_EQ(mpfr_flags_save(), before);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  mpfr_clear_flags();
}

// ---- pow10, scaled -----------------------------------------------------------

TEST(ObjectDecimal, Pow10) {
  EXPECT_EQ(object::pow10(0).ToString(), "1");
  EXPECT_EQ(object::pow10(-3).ToString(), "1");
  EXPECT_EQ(object::pow10(std::numeric_limits<int64_t>::min()).ToString(), "1");
  EXPECT_EQ(object::pow10(1).ToString(), "10");
  EXPECT_EQ(object::pow10(25).ToString(), "1" + std::string(25, '0'));
  EXPECT_THROW(object::pow10(object::kMaxPow10Exponent + 1), DecimalRangeError);
  EXPECT_THROW(object::pow10(std::numeric_limits<int64_t>::max()), DecimalRangeError);
  EXPECT_THROW(object::pow10(int64_t{1} << 32), std::length_error);  // DecimalRangeError is one
  const BigInt big = object::pow10(object::kMaxPow10Exponent);  // the bound itself is built
  EXPECT_EQ(mpz_cmp(big.raw(), BigPow10(object::kMaxPow10Exponent).raw()), 0);
}

TEST(ObjectDecimal, Scaled) {
  struct Case {
    Decimal d;
    int32_t target;
    std::string want;
  };
  const Case cases[] = {
      {Dec(5, -2), 0, "500"},
      {Dec(12345, 2), 0, "12345"},  // never divides
      {Dec(12345, 2), 2, "12345"},
      {Dec(12345, 2), 4, "1234500"},
      {Dec(-3, 0), 3, "-3000"},
      {Absent(1), 5, "0"},
      {Dec(7, kMinScale), kMinScale + 3, "7000"},
      {Dec(7, 0), kMinScale, "7"},
      // 64-bit difference: never wraps.
      {Dec(0, kMinScale), kMaxScale, "0"},
      {Absent(kMinScale), kMaxScale, "0"},
      {Dec(9, kMaxScale), kMinScale, "9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.scaled(c.target).ToString(), c.want) << c.d.Inspect();
  EXPECT_EQ(Dec(1, 0).scaled(1000).ToString(), "1" + std::string(1000, '0'));

  const Decimal d = Dec(12345, 2);
  BigInt s = d.scaled(2);
  EXPECT_NE(mpz_limbs_read(s.raw()), mpz_limbs_read(d.Value->raw()));  // a copy
  EXPECT_EQ(d.Value->ToString(), "12345");      // the operand is untouched

  double secs = Seconds([&] {
    EXPECT_THROW(Dec(1, kMinScale).scaled(kMaxScale), DecimalRangeError);
    EXPECT_THROW(Dec(-1, 0).scaled(kMaxScale), DecimalRangeError);
    EXPECT_THROW(Dec(1, 0).scaled(static_cast<int32_t>(object::kMaxPow10Exponent + 1)), DecimalRangeError);
  });
  EXPECT_LT(secs, 2.0);
}

// ---- DecimalDiv ----------------------------------------------------------------

TEST(ObjectDecimal, DivExamples) {
  struct Case {
    Decimal a, b;
    int32_t scale;
    const char* value;  // nullptr: the false flag
    const char* text;
  };
  const Case cases[] = {
      {Dec(1, 0), Dec(3, 0), 2, "33", "0.33"},
      {Dec(2, 0), Dec(3, 0), 2, "67", "0.67"},
      {Dec(1, 0), Dec(8, 0), 2, "13", "0.13"},
      {Dec(-1, 0), Dec(8, 0), 2, "-13", "-0.13"},
      {Dec(1, 0), Dec(-8, 0), 2, "-13", "-0.13"},
      {Dec(-1, 0), Dec(-8, 0), 2, "13", "0.13"},
      {Dec(5, 1), Dec(2, 0), 0, "0", "0"},
      {Dec(15, 1), Dec(2, 0), 0, "1", "1"},   // 0.75 -> 1
      {Dec(-15, 1), Dec(2, 0), 0, "-1", "-1"},
      {Dec(5, 1), Dec(1, 0), 0, "1", "1"},    // 0.5 -> 1, away from zero
      {Dec(-5, 1), Dec(1, 0), 0, "-1", "-1"},
      {Dec(1, 0), Dec(0, 2), 2, nullptr, nullptr},
      {Dec(1, 0), Absent(0), 2, nullptr, nullptr},
      {Absent(0), Absent(0), 2, nullptr, nullptr},
      {Absent(3), Dec(7, 0), 2, "0", "0.00"},
      {Dec(0, 3), Dec(7, 0), 2, "0", "0.00"},
      {Dec(12345, 2), Dec(5, -1), 3, "2469", "2.469"},  // 123.45 / 50
      {Dec(1, -2), Dec(3, 0), 1, "333", "33.3"},        // 100 / 3 (arithmetic reads Scale < 0)
      {Dec(22, 0), Dec(7, 0), -1, "0", "0"},            // 22/7 at 10s: 0.314.. -> 0
      {Dec(50, 0), Dec(1, 0), -2, "1", "1"},            // 50 at 100s: 0.5 -> 1
  };
  for (const Case& c : cases) {
    auto q = object::DecimalDiv(c.a, c.b, c.scale);
    if (c.value == nullptr) {
      EXPECT_EQ(q, nullptr) << c.a.Inspect() << " / " << c.b.Inspect();
      continue;
    }
    ASSERT_NE(q, nullptr) << c.a.Inspect() << " / " << c.b.Inspect();
    EXPECT_EQ(Str(q->Value), c.value) << c.a.Inspect() << " / " << c.b.Inspect();
    EXPECT_EQ(q->Scale, c.scale);
    EXPECT_EQ(q->Inspect(), c.text);
  }
}

// Small operands against an independent formula: the quotient rounded half
// away from zero is sign x floor((2|n| + |d|) / (2|d|)).
TEST(ObjectDecimal, DivMatchesExactRounding) {
  auto pow10i = [](int n) {
    __int128 r = 1;
    while (n-- > 0) r *= 10;
    return r;
  };
  for (int a = -30; a <= 30; ++a)
    for (int b = -12; b <= 12; ++b) {
      if (b == 0) continue;
      for (int as = -2; as <= 3; ++as)
        for (int bs = -2; bs <= 3; ++bs)
          for (int s = -2; s <= 4; ++s) {
            const int e = s + bs - as;
            const __int128 n = e >= 0 ? a * pow10i(e) : a;
            const __int128 d = e >= 0 ? b : b * pow10i(-e);
            const __int128 an = n < 0 ? -n : n, ad = d < 0 ? -d : d;
            __int128 q = (2 * an + ad) / (2 * ad);
            if ((n < 0) != (d < 0)) q = -q;
            auto got = object::DecimalDiv(Dec(a, as), Dec(b, bs), s);
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(got->Value->ToString(), std::to_string(static_cast<long long>(q)))
                << a << "e-" << as << " / " << b << "e-" << bs << " at " << s;
            ASSERT_EQ(got->Scale, s);
          }
    }
}

TEST(ObjectDecimal, DivHugeExponents) {
  double secs = Seconds([&] {
    // e = 2^31 - 1: the quotient would have ~2^31 digits: refused.
    EXPECT_EQ(object::DecimalDiv(Dec(1, 0), Dec(1, 0), kMaxScale), nullptr);
    // e = 3 x 2^31 - 2: refused.
    EXPECT_EQ(object::DecimalDiv(Dec(1, kMinScale), Dec(3, kMaxScale), kMaxScale), nullptr);
    // Just beyond the bound with a small divisor: refused.
    EXPECT_EQ(object::DecimalDiv(Dec(1, 0), Dec(1, 0), static_cast<int32_t>(object::kMaxPow10Exponent + 1)),
              nullptr);
    // A zero dividend is exact zero whatever e is.
    auto z = object::DecimalDiv(Dec(0, kMinScale), Dec(3, kMaxScale), kMaxScale);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->Value->Sign(), 0);
    EXPECT_EQ(z->Scale, kMaxScale);
    // e = -(3 x 2^31 - 1): the divisor dwarfs the dividend: 0.
    auto q = object::DecimalDiv(Dec(1, kMaxScale), Dec(1, kMinScale), kMinScale);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Value->ToString(), "0");
    EXPECT_EQ(q->Scale, kMinScale);
    auto q2 = object::DecimalDiv(Dec(BigPow10(5000, -9), 0), Dec(7, 0), kMinScale);
    ASSERT_NE(q2, nullptr);
    EXPECT_EQ(q2->Value->ToString(), "0");
  });
  EXPECT_LT(secs, 2.0);

  // e < 0 with a dividend as large as the power: computed exactly.
  // (10^5000 x 15) / 10^5001 = 1.5 -> 2; and -2.5 -> -3.
  auto r = object::DecimalDiv(Dec(BigPow10(5000, 15), 0), Dec(1, 0), -5001);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Value->ToString(), "2");
  r = object::DecimalDiv(Dec(BigPow10(5000, -25), 0), Dec(1, 0), -5001);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Value->ToString(), "-3");
  // Right at the shortcut's edge the exact and the shortcut answers agree.
  for (int k = 5000; k <= 5010; ++k) {
    auto q = object::DecimalDiv(Dec(BigPow10(5000, 6), 0), Dec(1, 0), -k);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Value->ToString(), k == 5000 ? "6" : k == 5001 ? "1" : "0") << k;
  }

  // e beyond the bound, but the divisor is large enough that the quotient is
  // small: built and exact. With B the bound, 1 / 10^(B+2) at B+5 digits is
  // 10^(B+5) / 10^(B+2) = 1000 units.
  const auto bound = static_cast<unsigned long>(object::kMaxPow10Exponent);
  auto d = object::DecimalDiv(Dec(1, 0), Dec(BigPow10(bound + 2), 0), static_cast<int32_t>(bound + 5));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Value->ToString(), "1000");
}

// ---- Round ------------------------------------------------------------------------

TEST(ObjectDecimal, RoundExamples) {
  struct Case {
    Decimal d;
    int32_t scale;
    std::string value;
    const char* text;
  };
  const Case cases[] = {
      {Dec(12345, 2), 1, "1235", "123.5"},
      {Dec(12345, 2), 0, "123", "123"},
      {Dec(12345, 2), 4, "1234500", "123.4500"},
      {Dec(12345, 2), 2, "12345", "123.45"},
      {Dec(25, 1), 0, "3", "3"},
      {Dec(-25, 1), 0, "-3", "-3"},
      {Dec(35, 1), 0, "4", "4"},
      {Dec(12345, 2), -1, "12", "12"},  // 123.45 at tens: 12 x 10, text 12
      {Dec(12345, 2), -2, "1", "1"},
      {Dec(12345, 2), -3, "0", "0"},
      {Dec(5, -2), 0, "500", "500"},
      {Absent(3), 1, "0", "0.0"},
      {Absent(3), 5, "0", "0.00000"},
      {Dec(-4, 1), 0, "0", "0"},
      {Dec(-5, 1), 0, "-1", "-1"},
  };
  for (const Case& c : cases) {
    auto r = c.d.Round(c.scale);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Str(r->Value), c.value) << c.d.Inspect() << " to " << c.scale;
    EXPECT_EQ(r->Scale, c.scale);
    EXPECT_EQ(r->Inspect(), c.text);
  }
  // The same scale gives a new decimal with its own copy of Value.
  const Decimal d = Dec(12345, 2);
  auto same = d.Round(2);
  EXPECT_NE(same.get(), &d);
  EXPECT_NE(same->Value.get(), d.Value.get());
  EXPECT_EQ(same->Value->ToString(), "12345");
}

TEST(ObjectDecimal, RoundHugeScales) {
  double secs = Seconds([&] {
    // Narrowing by ~2^31 or ~2^32 digits: 0, at once.
    for (auto [d, scale] : {std::pair{Dec(1, kMaxScale), 0}, std::pair{Dec(-9, kMaxScale), kMinScale},
                            std::pair{Dec(BigPow10(3000, 7), kMaxScale), 5}, std::pair{Dec(12345, 2), kMinScale}}) {
      auto r = d.Round(scale);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Value->ToString(), "0");
      EXPECT_EQ(r->Scale, scale);
    }
    // Widening a zero: exact zero.
    auto z = Dec(0, kMinScale).Round(kMaxScale);
    EXPECT_EQ(z->Value->ToString(), "0");
    EXPECT_EQ(z->Scale, kMaxScale);
    // Widening a non-zero by more than the bound: refused.
    EXPECT_THROW(Dec(1, kMinScale).Round(kMaxScale), DecimalRangeError);
    EXPECT_THROW(Dec(1, 0).Round(kMaxScale), DecimalRangeError);
  });
  EXPECT_LT(secs, 2.0);
  // Narrowing a large value by about its own size: exact.
  auto r = Dec(BigPow10(49999, 15), 50000).Round(0);  // 1.5 -> 2
  EXPECT_EQ(r->Value->ToString(), "2");
  r = Dec(BigPow10(49999, 15, -1), 50000).Round(0);  // just under 1.5 -> 1
  EXPECT_EQ(r->Value->ToString(), "1");
  // Widening right at the bound is built.
  r = Dec(3, 0).Round(static_cast<int32_t>(object::kMaxPow10Exponent));
  EXPECT_EQ(mpz_cmp(r->Value->raw(), BigPow10(object::kMaxPow10Exponent, 3).raw()), 0);
}

// ---- Int64 ---------------------------------------------------------------------

TEST(ObjectDecimal, Int64) {
  const BigInt two64p5 = Big("18446744073709551621");  // 2^64 + 5
  struct Case {
    Decimal d;
    int64_t want;
  };
  const Case cases[] = {
      {Dec(12345, 2), 123},
      {Dec(-12345, 2), -123},
      {Dec(5, -2), 5},
      {Dec(-5, -2), -5},
      {Dec(two64p5, 0), 5},
      {Dec("-18446744073709551621", 0), -5},
      {Dec("9223372036854775808", 0), std::numeric_limits<int64_t>::min()},  // 2^63 wraps
      {Dec("-9223372036854775808", 0), std::numeric_limits<int64_t>::min()},
      {Dec("9223372036854775807", 0), std::numeric_limits<int64_t>::max()},
      {Dec("18446744073709551615", 0), -1},  // 2^64 - 1
      {Dec("123456789012345678901234567890", 10), static_cast<int64_t>(12345678901234567890ull)},
      {Dec(-1, 1), 0},
      {Dec(99, 2), 0},
      {Dec(-199, 2), -1},
      {Dec(7, 0), 7},
      {Absent(3), 0},
      {Absent(-3), 0},
      {Dec(0, 4), 0},
      {Dec(1, kMaxScale), 0},
      {Dec(BigPow10(3000, -7), kMaxScale), 0},
      {Dec(BigPow10(3000, -7), 3000), -7},
      {Dec(BigPow10(3000, 7), kMinScale), 0},  // the low 64 bits of 7 x 10^3000 are 0
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.Int64(), c.want) << c.d.Inspect().substr(0, 60);
  EXPECT_EQ(Dec(two64p5, 0).Value->ToString(), "18446744073709551621");  // untouched
}

// ---- NormalizedKey -------------------------------------------------------------

TEST(ObjectDecimal, NormalizedKey) {
  struct Case {
    Decimal d;
    const char* key;
  };
  const Case cases[] = {
      {Dec(15, 1), "1.5"},    {Dec(150, 2), "1.5"},   {Dec(2, 0), "2"},     {Dec(200, 2), "2"},
      {Dec(0, 2), "0"},       {Dec(5, -2), "5"},      {Dec(-50, 2), "-0.5"}, {Dec(10000, 2), "100"},
      {Dec(100, 0), "100"},   {Dec(-5, 0), "-5"},     {Absent(3), "0"},     {Absent(-3), "0"},
      {Dec(1, 3), "0.001"},   {Dec(1000, 3), "1"},    {Dec(-10, 3), "-0.01"}, {Dec(120, -1), "120"},
      {Dec(0, kMaxScale), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.NormalizedKey(), c.key);

  // Against the rule applied to the text.
  auto byText = [](const Decimal& d) {
    std::string t = d.Inspect();
    if (t.find('.') == std::string::npos) return t;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
  };
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    int64_t v = static_cast<int64_t>(rng() % 2000000) - 1000000;
    for (int z = static_cast<int>(rng() % 6); z > 0; --z) v *= 10;
    const Decimal d = Dec(v, static_cast<int32_t>(rng() % 20) - 5);
    ASSERT_EQ(d.NormalizedKey(), byText(d)) << d.Inspect() << " scale " << d.Scale;
  }
}

// ---- concurrency -----------------------------------------------------------

TEST(ObjectDecimal, SameDecimalOnManyThreads) {
  const Decimal d = Dec("-123456789012345678901234567890", 17);
  const double f = d.Float();
  const std::string key = d.NormalizedKey();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (d.Float() != f || d.NormalizedKey() != key || d.Round(3)->Value->ToString() != "-1234567890123457" ||
            d.Int64() != -1234567890123)
          bad++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
