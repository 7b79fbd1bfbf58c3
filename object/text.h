// Text helpers of the value model: the shortest round-trip text of a double
// and the float text built on it, the quoting of texts inside containers,
// the upper-casing of Native kinds and the FNV-1a hash of String.
#ifndef ORVEK_OBJECT_TEXT_H_
#define ORVEK_OBJECT_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "object/object.h"

namespace object {

// The two shapes of formatShortest's digits.
enum class ShortestForm {
  // "-" for a negative v (negative zero included), the integer part ("0" when
  // |v| < 1), then "." and the fraction only when significant digits lie after
  // the point: 100, 0.0001, 123.45, -0. No exponent, no trailing zero.
  kPlain,
  // "-" for a negative v, the first digit, "." and the other digits when there
  // are more, "e", the exponent's sign and at least two exponent digits:
  // 1e+16, 9.999999999999999e-05, 5e-324, 1.7976931348623157e+308. Zero
  // gives 0e+00 (-0e+00).
  kExponent,
};

// The shortest decimal digits that read back to v (the nearest such when
// several of that length qualify), in the given shape. NaN gives "NaN",
// infinities "+Inf" and "-Inf".
ORVEK_EXPORT std::string formatShortest(double v, ShortestForm form);

// The float text of Float::Inspect: NaN, +Inf, -Inf; the exponent form when
// v != 0 and |v| >= 1e16 or |v| < 1e-4; otherwise the plain form with ".0"
// appended when it holds no ".".
ORVEK_EXPORT std::string FloatText(double v);

// A text between double quotes as a container prints it: bytes read as
// UTF-8, invalid bytes as \xNN, \" and \\, printable characters (Unicode
// general categories L, M, N, P, S and U+0020) as they are, \a \b \f \n \r
// \t \v, other controls below U+0020 and U+007F as \xNN, anything else as
// \uNNNN or \UNNNNNNNN (lower-case hex).
ORVEK_EXPORT std::string quoteText(std::string_view s);

// Upper case as Native::Type gives it: when every byte is ASCII only a-z
// change; otherwise each character becomes its Unicode simple upper-case
// mapping (Unicode 15.0, through utf8proc 2.8; a character without one, like
// U+00DF sharp s, stays) and each invalid UTF-8 byte becomes U+FFFD.
ORVEK_EXPORT std::string upperText(std::string_view s);

// The 32-bit FNV-1a hash of the bytes (may be 0; String::Hash maps 0 to 1).
ORVEK_EXPORT uint32_t fnv32(std::string_view s);

}  // namespace object

#endif  // ORVEK_OBJECT_TEXT_H_
