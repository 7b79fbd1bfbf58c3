// formatShortest, the float text and quoteText.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "object/object.h"
#include "object/text.h"

namespace {

using object::ShortestForm;

// Steps one unit in the last place toward minus infinity; the largest double below 0.0001 is under
// the 1e-4 bound, so it must print in exponent form while 0.0001 itself prints plainly.
double nextDown(double v) { return std::nextafter(v, -std::numeric_limits<double>::infinity()); }

// Plain text is used for magnitudes from 1e-4 up to below 1e16, with ".0" added when there is no
// point; outside that range exponent form is used; NaN of either sign is "NaN" and infinities
// carry a sign.
TEST(ObjectText, FloatTextExamples) {
  struct Case {
    double v;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The literal 9007199254740993.0 rounds to 2^53 when parsed, so its expected text is the stored
  // value 9007199254740992.0, not the written one.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100, "100.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e15, "1000000000000000.0"},
      {1e16 - 2, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.2345678901234567e16, "1.2345678901234568e+16"},
      {0.0001, "0.0001"},
      {nextDown(0.0001), "9.999999999999999e-05"},
      {-0.0001, "-0.0001"},
      {0.00009, "9e-05"},
      {0.000015, "1.5e-05"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {123456789.125, "123456789.125"},
      {0.001, "0.001"},
      {1e21, "1e+21"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  // Both FloatText and Float::Inspect are checked against the same text, so the two must stay in
  // step.
  for (const Case& c : cases) {
    EXPECT_EQ(object::FloatText(c.v), c.text);
    EXPECT_EQ(object::Float(c.v).Inspect(), c.text);
  }
  // A NaN with a payload is still NaN.
  uint64_t bits = 0x7ff0000000000123ull;
  double nan;
  // memcpy reinterprets the bit pattern as a double without breaking aliasing rules.
  std::memcpy(&nan, &bits, sizeof nan);
  EXPECT_EQ(object::FloatText(nan), "NaN");
}

// formatShortest gives the shortest digits that read back to the value, either spelled out with no
// exponent (5e-324 becomes "0." plus 323 zeros and "5") or in exponent form with a signed exponent
// of at least two digits.
TEST(ObjectText, FormatShortestForms) {
  struct Case {
    double v;
    std::string plain;  // empty: not checked
    std::string exponent;
  };
  const Case cases[] = {
      {0.0, "0", "0e+00"},
      {-0.0, "-0", "-0e+00"},
      {1, "1", "1e+00"},
      {100, "100", "1e+02"},
      {123.45, "123.45", "1.2345e+02"},
      {-0.00012, "-0.00012", "-1.2e-04"},
      {1e16, "10000000000000000", "1e+16"},
      {1e-5, "0.00001", "1e-05"},
      {1.5e-5, "0.000015", "1.5e-05"},
      {5e-324, std::string("0.").append(323, '0').append("5"), "5e-324"},
      {1e308, "1" + std::string(308, '0'), "1e+308"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0'), "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004", "3.0000000000000004e-01"},
  };
  for (const Case& c : cases) {
    if (!c.plain.empty()) {
      EXPECT_EQ(object::formatShortest(c.v, ShortestForm::kPlain), c.plain);
    }
    EXPECT_EQ(object::formatShortest(c.v, ShortestForm::kExponent), c.exponent);
  }
  // Infinities and NaN ignore the requested form and give the same words as FloatText.
  EXPECT_EQ(object::formatShortest(std::numeric_limits<double>::infinity(), ShortestForm::kPlain), "+Inf");
  EXPECT_EQ(object::formatShortest(-std::numeric_limits<double>::infinity(), ShortestForm::kExponent), "-Inf");
  EXPECT_EQ(object::formatShortest(std::nan(""), ShortestForm::kPlain), "NaN");
}

// The fewest significant digits with which %.*e reads back to v.
int minimalDigits(double v) {
  // Precision p means p digits after the point in %e, so p + 1 significant digits; for 0.1, p = 0
  // prints "1e-01", which reads back, giving 1.
  char buf[64];
  for (int p = 0; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p, v);
    if (std::strtod(buf, nullptr) == v) return p + 1;
  }
  // Seventeen significant digits always read back a double, so the loop cannot need more.
  return 17;
}

// Counts decimal digits before the 'e', skipping sign and point; "-1.2e-04" gives 2.
int significantDigits(const std::string& exponentForm) {
  int n = 0;
  for (char c : exponentForm) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') ++n;
  }
  return n;
}

// Random bit patterns: both forms read back exactly, the digits are as few
// as possible, and the float text follows its rule.
TEST(ObjectText, ShortestRoundTripsRandom) {
  // A fixed seed makes every run test the same values.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits with an all-ones exponent give infinity or NaN, which have no digits to check.
    if (!std::isfinite(v)) continue;
    // Every fourth value is a 53-bit integer, exact in a double, scaled by 2^-90 to 2^29, so that
    // magnitudes near the 1e-4 and 1e16 bounds come up far more often than with raw bits.
    if (i % 4 == 0) v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90);
    const std::string plain = object::formatShortest(v, ShortestForm::kPlain);
    const std::string expo = object::formatShortest(v, ShortestForm::kExponent);
    ASSERT_EQ(std::strtod(plain.c_str(), nullptr), v) << plain;
    ASSERT_EQ(std::strtod(expo.c_str(), nullptr), v) << expo;
    // The plain form must never fall back to an exponent, however large or small the value.
    ASSERT_EQ(plain.find('e'), std::string::npos);
    if (v != 0) {
      // The exponent form must use exactly as many significant digits as the fewest that %.*e can
      // read back with.
      ASSERT_EQ(significantDigits(expo), minimalDigits(v)) << expo;
    }
    const std::string text = object::FloatText(v);
    const double a = std::fabs(v);
    // Zero always takes the plain branch, so it prints as "0.0" or "-0.0".
    if (v != 0 && (a >= 1e16 || a < 1e-4)) {
      ASSERT_EQ(text, expo);
    } else {
      // The plain form gains ".0" only when it has no point, so 100 gives "100.0" and 2.5 stays
      // "2.5".
      ASSERT_EQ(text, plain.find('.') == std::string::npos ? plain + ".0" : plain);
    }
  }
}

TEST(ObjectText, QuoteText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"\x1f", "\"\\x1f\""},
      // Invalid UTF-8: one \xNN per byte at which no encoding begins.
      {"\xff", "\"\\xff\""},
      {"\x80", "\"\\x80\""},
      {"a\xe2\x82" "b", "\"a\\xe2\\x82b\""},            // truncated
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                   // overlong
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},          // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},          // surrogate U+D800
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""}, // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\""},
      // Printable characters stay; others are escaped in lower-case hex.
      {"\xc3\xa9", "\"\xc3\xa9\""},                      // é
      {"e\xcc\x81", "\"e\xcc\x81\""},                    // combining acute (Mn)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},      // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // a real U+FFFD (So)
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},              // € (Sc)
      {"\xf0\x9f\x9b\x9c", "\"\xf0\x9f\x9b\x9c\""},      // U+1F6DC, new in Unicode 15.0
      {"\xf0\xb1\x8d\x90", "\"\xf0\xb1\x8d\x90\""},      // U+31350, CJK Ext. H (15.0)
      {"\xc2\x85", "\"\\u0085\""},                       // NEL (Cc)
      {"\xc2\xa0", "\"\\u00a0\""},                       // no-break space (Zs)
      {"\xc2\xad", "\"\\u00ad\""},                       // soft hyphen (Cf)
      {"\xe2\x80\x8b", "\"\\u200b\""},                   // zero width space (Cf)
      {"\xe2\x80\xa8", "\"\\u2028\""},                   // line separator (Zl)
      {"\xe3\x80\x80", "\"\\u3000\""},                   // ideographic space (Zs)
      {"\xee\x80\x80", "\"\\ue000\""},                   // private use
      {"\xcd\xb8", "\"\\u0378\""},                       // unassigned
      {"\xef\xbb\xbf", "\"\\ufeff\""},                   // BOM (Cf)
      {"\xf0\x9f\x9b\x98", "\"\\U0001f6d8\""},           // unassigned in 15.0
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},           // private use plane 15
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},           // noncharacter
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},           // language tag (Cf)
  };
  // Printing the expected text on failure shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(object::quoteText(c.in), c.out) << c.out;
}

// Repr gives the quoted, escaped form while Inspect returns the raw bytes unchanged.
TEST(ObjectText, ReprQuotesStrings) {
  object::String s("a\xff\n");
  EXPECT_EQ(object::Repr(s), "\"a\\xff\\n\"");
  EXPECT_EQ(s.Inspect(), "a\xff\n");
}

}  // namespace
