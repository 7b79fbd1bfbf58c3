/*
 * Text helpers for the value model. decodeRune drives both quoteText, which escapes what is not
 * printable, and upperText, which maps each rune to its simple upper case. FloatText picks one of
 * formatShortest's two shapes by magnitude. fnv32 is the byte hash that String::Hash caches.
 */
#include "object/text.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace object {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// One step of UTF-8 decoding with the rules of Go's utf8.DecodeRune: a byte
// at which no valid encoding begins (stray continuation byte, truncated
// sequence, overlong form, surrogate, beyond U+10FFFF) gives width 1 and
// valid = false.
struct Rune {
  char32_t r;
  int width;
  bool valid;
};

// Needs i < s.size(), since byte i is read unchecked. The cont lambda bounds-checks the later
// bytes. Example: "\xC3\xA9" gives r = 0xE9, width 2.
Rune decodeRune(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  const size_t left = s.size() - i;
  if (b0 < 0x80) return {b0, 1, true};
  // Width 1 makes the caller resume at the very next byte, so each byte of a broken sequence is
  // reported on its own.
  const Rune bad{0xFFFD, 1, false};
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  // Leads 0xC0 and 0xC1 fall through to bad, because any two-byte form with them would encode a
  // value below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(i + 1)) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xE0 a second byte below 0xA0 would give a value below 0x800. After 0xED one above
    // 0x9F would give D800..DFFF.
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
    if (left < 3 || !cont(i + 1, lo, hi) || !cont(i + 2)) return bad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3,
            true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xF0 a second byte below 0x90 would give a value below 0x10000. After 0xF4 one above
    // 0x8F would exceed 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    if (left < 4 || !cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return bad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
                                  (b(i + 3) & 0x3F)),
            4, true};
  }
  return bad;
}

// Expects r <= 0x10FFFF. upperText passes only simpleUpper results or 0xFFFD.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Writes the low `digits` nibbles, most significant first, in lower case: v = 0x7F, digits 2 gives
// "7f".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Printable: general categories L, M, N, P, S (utf8proc 2.8 = Unicode 15.0;
// it agrees with UnicodeData.txt 15.0 on every code point) and U+0020.
bool isPrintable(char32_t r) {
  if (r == U' ') return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on utf8proc numbering the L, M, N, P and S categories contiguously from LU to SO.
  // Separators other than U+0020, controls and unassigned code points fall outside that range.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

// The Unicode 15.0 simple upper-case mapping (UnicodeData.txt field 12).
// utf8proc 2.8 agrees with it for every code point except U+00DF (sharp s),
// which utf8proc maps to U+1E9E; Unicode gives it no simple mapping, so it
// stays. (Checked against UnicodeData.txt 15.0 for all of U+0000..U+10FFFF.)
char32_t simpleUpper(char32_t r) {
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace

std::string formatShortest(double v, ShortestForm form) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit rather than v < 0, so -0.0 prints as "-0".
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += form == ShortestForm::kPlain ? "0" : "0e+00";
    return out;
  }
  // Shortest round-trip digits in scientific shape: d[.ddd]e±XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // The exponent sign is skipped when it is '+', because from_chars does not accept a leading
  // plus.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int n = static_cast<int>(digits.size());
  if (form == ShortestForm::kExponent) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    const int mag = exp10 < 0 ? -exp10 : exp10;
    // The exponent has at least two digits: 1e5 gives "1e+05", 1e123 gives "1e+123".
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return out;
  }
  // Example 0.00123: digits "123", exp10 -3, point -2, giving "0.00123". For 1234.5: point 4 of 5
  // digits, giving "1234.5".
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const double a = std::fabs(v);
  // Example 1e16 gives "1e+16", while 0.0001 stays plain as "0.0001". Zero is always plain, so it
  // gives "0.0" or "-0.0".
  if (v != 0 && (a >= 1e16 || a < 1e-4)) return formatShortest(v, ShortestForm::kExponent);
  std::string s = formatShortest(v, ShortestForm::kPlain);
  // Marks a whole value as a float: 3 becomes "3.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string quoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune rn = decodeRune(s, i);
    // Each invalid byte is escaped by its raw value, one at a time: a lone 0xFF gives \xff.
    if (!rn.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = rn.r;
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrintable(r)) {
      // The rune is valid, so the source bytes equal its encoding.
      out.append(s.data() + i, static_cast<size_t>(rn.width));
    } else {
      switch (r) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += static_cast<size_t>(rn.width);
  }
  out.push_back('"');
  return out;
}

// The first non-ASCII byte abandons the fast pass and decodes again from s. Every invalid byte
// becomes a three-byte U+FFFD, so the output may be longer than the input.
std::string upperText(std::string_view s) {
  std::string out(s);
  bool ascii = true;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (ascii) return out;
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune rn = decodeRune(s, i);
    appendUtf8(out, rn.valid ? simpleUpper(rn.r) : 0xFFFD);
    i += static_cast<size_t>(rn.width);
  }
  return out;
}

// Per byte: XOR, then multiply (FNV-1a). May return 0, which String::Hash remaps.
uint32_t fnv32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char b : s) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

}  // namespace object
