/*
 * Turns script source into tokens, one per call to Next, which skips blanks, comments and newlines
 * inside brackets and hands numbers and strings to Number and Str. A malformed token comes back as
 * a kError token carrying its message rather than as an exception. The bracket depth is the state
 * kept between calls. NeedsMoreLines runs a fresh lexer over one line, starting from the depth
 * earlier lines left, to decide whether a statement continues. Excerpt and Describe keep quoted
 * source text short and on one line.
 */
#include "host/lexer.h"

#include <cstdio>

namespace host {
namespace {

// ASCII only: <cctype> would depend on the locale and on char's sign.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Returns -1 for a non-hex byte, so callers test the sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of source text that a message quotes before it cuts them short.
constexpr size_t kExcerptBytes = 40;

std::string HexByte(char c) {
  char buf[8];
  // The cast keeps a negative char from printing as ffffffff, so the output is at most four bytes
  // plus the terminator.
  std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
  return buf;
}

// A byte as it should appear in a message: itself when printable ASCII.
std::string ShowByte(char c) {
  // A space is excluded too, so a blank shows as \x20 instead of an invisible quote.
  if (c > ' ' && c < 0x7f) return std::string(1, c);
  return HexByte(c);
}

}  // namespace

Token Lexer::Make(Tok kind, size_t start) {
  return Token{kind, std::string(src_.substr(start, pos_ - start)), line_};
}

Token Lexer::Fail(std::string message, int64_t line) {
  return Token{Tok::kError, std::move(message), line};
}

Token Lexer::Next() {
  for (;;) {
    if (!More()) {
      // A final newline does not start another line worth blaming.
      int64_t line = pos_ > 0 && src_[pos_ - 1] == '\n' ? line_ - 1 : line_;
      return Token{Tok::kEnd, "", line};
    }
    char c = Peek();
    if (c == '\n') {
      // A newline belongs to the line it ends, so the old number is taken before line_ advances.
      int64_t line = line_++;
      ++pos_;
      if (depth_ == 0) return Token{Tok::kNewline, "\n", line};
      continue;
    }
    if (IsBlank(c)) {
      ++pos_;
      continue;
    }
    if (c == '#') {
      while (More() && Peek() != '\n') ++pos_;
      continue;
    }
    size_t start = pos_;
    // Peek gives '\0' past the end, which stops each scanning loop.
    if (IsDigit(c)) return Number();
    if (IsIdentStart(c)) {
      while (IsIdentChar(Peek())) ++pos_;
      return Make(Tok::kIdent, start);
    }
    if (c == '"') return Str();
    ++pos_;
    switch (c) {
      case '(':
      case '[':
        ++depth_;
        return Make(c == '(' ? Tok::kLParen : Tok::kLBracket, start);
      case ')':
      case ']':
        // A stray closer is the parser's to report; never go below zero.
        if (depth_ > 0) --depth_;
        return Make(c == ')' ? Tok::kRParen : Tok::kRBracket, start);
      case ',':
        return Make(Tok::kComma, start);
      case '=':
        return Make(Tok::kAssign, start);
      case '-':
        return Make(Tok::kMinus, start);
      default:
        // The offending byte was already consumed.
        return Fail("syntax error: unexpected character '" + ShowByte(c) + "'", line_);
    }
  }
}

Token Lexer::Number() {
  size_t start = pos_;
  Tok kind = Tok::kInt;
  bool bad = false;
  while (IsDigit(Peek())) ++pos_;
  // A dot counts only before a digit, so "1." falls through to the malformed check below.
  if (Peek() == '.' && IsDigit(Peek(1))) {
    ++pos_;
    while (IsDigit(Peek())) ++pos_;
    kind = Tok::kFloat;
  }
  // "2e+5" is a float, while "1e" sets bad. The d suffix is tried only without an exponent, so
  // "1.5d" is decimal and "1dx" is malformed.
  if (Peek() == 'e' || Peek() == 'E') {
    ++pos_;
    if (Peek() == '+' || Peek() == '-') ++pos_;
    bad = !IsDigit(Peek());
    while (IsDigit(Peek())) ++pos_;
    kind = Tok::kFloat;
  } else if (Peek() == 'd' && !IsIdentChar(Peek(1))) {
    ++pos_;
    kind = Tok::kDecimal;
  }
  // Trailing letters, digits and dots are swallowed so the whole token is quoted, e.g. "12abc".
  if (bad || IsIdentChar(Peek()) || Peek() == '.') {
    while (IsIdentChar(Peek()) || Peek() == '.') ++pos_;
    std::string_view text = src_.substr(start, pos_ - start);
    return Fail("syntax error: malformed number \"" + Excerpt(text) + "\"", line_);
  }
  return Make(kind, start);
}

Token Lexer::Str() {
  int64_t line = line_;
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    // Strings never span lines, and the error names the line the string opened on.
    if (!More() || Peek() == '\n') return Fail("syntax error: unterminated string", line);
    char c = src_[pos_++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (!More() || Peek() == '\n') return Fail("syntax error: unterminated string", line);
    char e = src_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        // lo is read only when hi is valid, and Peek past the end yields -1.
        int hi = HexValue(Peek()), lo = hi < 0 ? -1 : HexValue(Peek(1));
        if (lo < 0) return Fail("syntax error: \\x in a string needs two hex digits", line_);
        pos_ += 2;
        // For \x4A this is 4*16+10 = 74.
        out += static_cast<char>(hi * 16 + lo);
        break;
      }
      default:
        return Fail("syntax error: unknown escape \\" + ShowByte(e) + " in string", line_);
    }
  }
  return Token{Tok::kString, std::move(out), line};
}

std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEnd: return "end of input";
    case Tok::kNewline: return "end of line";
    case Tok::kString: return "string";
    default: return "'" + Excerpt(t.text) + "'";
  }
}

std::string Excerpt(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = 1;  // a lead byte takes its continuation bytes along
    // A lead byte of at least 0xc0 keeps up to three continuation bytes, so a cut never splits a
    // UTF-8 character.
    while (c >= 0xc0 && n < 4 && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80) {
      ++n;
    }
    std::string shown = c < 0x20 || c == 0x7f ? HexByte(text[i]) : std::string(text.substr(i, n));
    // Stops before passing 40 bytes; a \xNN byte counts as four, and "..." is added beyond the
    // limit.
    if (out.size() + shown.size() > kExcerptBytes) return out + "...";
    out += shown;
    i += n;
  }
  return out;
}

bool NeedsMoreLines(std::string_view line, int* depth) {
  Lexer lexer(line, 1, *depth);
  for (;;) {
    Token t = lexer.Next();
    // After an error the depth resets, so the next line starts fresh.
    if (t.kind == Tok::kError) {
      *depth = 0;
      return false;
    }
    if (t.kind == Tok::kEnd) {
      *depth = lexer.depth();
      return *depth > 0;
    }
  }
}

}  // namespace host
