// Tokens of the host's script language. One statement per line; a newline
// inside () or [] is only a blank, so the lexer tracks the bracket depth and
// reports a line end only at depth zero.
#ifndef ORVEK_HOST_LEXER_H_
#define ORVEK_HOST_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

enum class Tok {
  kEnd,       // end of input
  kNewline,   // end of a statement's line
  kIdent,     // also the words null, NaN and Inf
  kInt,       // digits
  kFloat,     // digits.digits[exp] or digits exp
  kDecimal,   // digits[.digits]d
  kString,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kComma,
  kAssign,
  kMinus,
  kError,     // a malformed token; text is the message
};

struct Token {
  Tok kind = Tok::kEnd;
  // The source text, except: a string's decoded bytes, an error's message.
  std::string text;
  int64_t line = 0;
};

class Lexer {
 public:
  // `first_line` numbers the first line of `src`, so a chunk read at an
  // interactive prompt reports the line it was typed on; `depth` counts
  // brackets left open by the lines before it.
  Lexer(std::string_view src, int64_t first_line, int depth = 0)
      : src_(src), line_(first_line), depth_(depth) {}

  Token Next();
  // Open brackets not yet closed.
  int depth() const { return depth_; }

 private:
  Token Number();
  Token Str();
  Token Make(Tok kind, size_t start);
  Token Fail(std::string message, int64_t line);
  bool More() const { return pos_ < src_.size(); }
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }

  std::string_view src_;
  size_t pos_ = 0;
  int64_t line_;
  int depth_;
};

// A printable description of a token for messages: 'x', end of line, ...
std::string Describe(const Token& t);

// Source text as a message quotes it: whole when short, else its first few
// dozen bytes and "...", so that a huge token cannot make a huge message.
// Cut between UTF-8 characters; control bytes are shown as \xNN, so the
// message stays on one line.
std::string Excerpt(std::string_view text);

// For input read a line at a time: whether the statement goes on after
// `line`, given the brackets that the lines before it left open (*depth,
// updated). A line that does not lex ends the statement, so that its error
// is reported at once. Strings never span lines, so one line at a time is
// enough.
bool NeedsMoreLines(std::string_view line, int* depth);

}  // namespace host

#endif  // ORVEK_HOST_LEXER_H_
