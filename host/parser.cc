/*
 * Turns lexer tokens into one statement at a time: Next skips blank lines, takes an optional "name
 * =" target by peeking one token ahead, then parses a single expression. ParseExpr recurses
 * through ParseItems for list elements and call arguments. A depth count that rises once per
 * bracket or call makes overly deep nesting fail with a message instead of deepening the
 * recursion. ParseNumber turns numeric tokens, with an optional leading minus, into literal
 * objects. Every error goes through Fail into the Failure passed to the current Next call; the
 * parser holds cur_ plus at most one buffered token in ahead_.
 */
#include "host/parser.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "object/decimal.h"

namespace host {
namespace {

// Deep enough for any real script, shallow enough that the recursive parse
// and evaluation stay far from the stack's end.
constexpr int kMaxDepth = 200;

bool IsNumberWord(const Token& t) {
  return t.kind == Tok::kIdent && (t.text == "NaN" || t.text == "Inf");
}

bool IsNumber(const Token& t) {
  return t.kind == Tok::kInt || t.kind == Tok::kFloat || t.kind == Tok::kDecimal ||
         IsNumberWord(t);
}

// These words can be neither assignment targets nor variable names, so "null = 1" parses as a
// literal followed by an unexpected '='.
bool IsKeyword(const Token& t) { return IsNumberWord(t) || (t.kind == Tok::kIdent && t.text == "null"); }

}  // namespace

Parser::Parser(std::string_view src, int64_t first_line) : lexer_(src, first_line) { Advance(); }

// A token already fetched by PeekNext is used before the lexer is asked again, so the lookahead
// loses no token.
void Parser::Advance() {
  if (ahead_) {
    cur_ = std::move(*ahead_);
    ahead_.reset();
  } else {
    cur_ = lexer_.Next();
  }
}

// Fills ahead_ at most once; repeated calls return the same token until Advance consumes it.
const Token& Parser::PeekNext() {
  if (!ahead_) ahead_ = lexer_.Next();
  return *ahead_;
}

bool Parser::Fail(int64_t line, std::string message) {
  failure_->line = line;
  failure_->message = std::move(message);
  return false;
}

bool Parser::Unexpected(const Token& t) {
  if (t.kind == Tok::kError) return Fail(t.line, t.text);
  return Fail(t.line, "syntax error: unexpected " + Describe(t));
}

// failure_ is rebound on each call, so Fail always writes into the Failure of the statement being
// parsed.
Parser::Result Parser::Next(Statement* stmt, Failure* failure) {
  failure_ = failure;
  while (cur_.kind == Tok::kNewline) Advance();
  if (cur_.kind == Tok::kEnd) return Result::kEnd;
  stmt->target.clear();
  // Only an identifier directly followed by '=' is a target: in "x(1)" or "x" the name stays
  // current and is parsed as an expression. The two Advance calls skip the name and the '='.
  if (cur_.kind == Tok::kIdent && !IsKeyword(cur_) && PeekNext().kind == Tok::kAssign) {
    stmt->target = cur_.text;
    Advance();
    Advance();
  }
  stmt->expr = Expr();
  if (!ParseExpr(&stmt->expr, 0)) return Result::kError;
  // The line end stays current: the next line is read only when asked for.
  if (cur_.kind != Tok::kNewline && cur_.kind != Tok::kEnd) {
    Unexpected(cur_);
    return Result::kError;
  }
  return Result::kStatement;
}

bool Parser::ParseExpr(Expr* e, int depth) {
  // For example, 201 nested brackets such as "[[[...]]]" reach depth 201 and stop here.
  if (depth > kMaxDepth) return Fail(cur_.line, "syntax error: expression nested too deeply");
  e->line = cur_.line;
  switch (cur_.kind) {
    case Tok::kInt:
    case Tok::kFloat:
    case Tok::kDecimal:
      if (!ParseNumber(cur_, false, e)) return false;
      Advance();
      return true;
    case Tok::kMinus:
      Advance();
      // Only a number may follow '-', so "-x" is refused. "-5" becomes a single literal, which
      // lets ParseNumber see the sign together with the digits.
      if (!IsNumber(cur_)) {
        if (cur_.kind == Tok::kError) return Unexpected(cur_);
        return Fail(cur_.line, "syntax error: '-' must be followed by a number");
      }
      if (!ParseNumber(cur_, true, e)) return false;
      Advance();
      return true;
    case Tok::kString:
      e->kind = Expr::Kind::kLiteral;
      e->value = std::make_shared<object::String>(cur_.text);
      Advance();
      return true;
    case Tok::kLBracket:
      Advance();
      e->kind = Expr::Kind::kList;
      return ParseItems(Tok::kRBracket, &e->items, depth + 1);
    case Tok::kIdent:
      if (IsNumberWord(cur_)) {
        // The NaN and Inf branch of ParseNumber cannot fail, so its result is not checked.
        ParseNumber(cur_, false, e);
        Advance();
        return true;
      }
      if (cur_.text == "null") {
        e->kind = Expr::Kind::kLiteral;
        e->value = object::TheNull();
        Advance();
        return true;
      }
      e->name = cur_.text;
      Advance();
      if (cur_.kind != Tok::kLParen) {
        e->kind = Expr::Kind::kVariable;
        return true;
      }
      Advance();
      e->kind = Expr::Kind::kCall;
      return ParseItems(Tok::kRParen, &e->items, depth + 1);
    default:
      return Unexpected(cur_);
  }
}

bool Parser::ParseItems(Tok close, std::vector<Expr>* items, int depth) {
  // An empty "[]" or "()" closes at once. A trailing comma, as in "[1,]", reaches ParseExpr on the
  // close token and fails as unexpected.
  if (cur_.kind == close) {
    Advance();
    return true;
  }
  for (;;) {
    items->emplace_back();
    if (!ParseExpr(&items->back(), depth)) return false;
    if (cur_.kind == Tok::kComma) {
      Advance();
    } else if (cur_.kind == close) {
      Advance();
      return true;
    } else {
      return Unexpected(cur_);
    }
  }
}

bool Parser::ParseNumber(const Token& t, bool negative, Expr* e) {
  e->kind = Expr::Kind::kLiteral;
  const std::string sign = negative ? "-" : "";
  switch (t.kind) {
    case Tok::kInt: {
      // The sign is joined to the digits before conversion, so "-9223372036854775808" fits in
      // int64 although its magnitude alone would overflow.
      std::string text = sign + t.text;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return Fail(t.line, "integer literal out of range: " + Excerpt(text));
      }
      e->value = object::NewInt(v);
      return true;
    }
    case Tok::kFloat: {
      // strtod rounds correctly; the host never sets a locale, so the
      // decimal point is always '.'. Out of range gives +-Inf or a
      // (sub)normal nearest, as IEEE rounding does.
      std::string text = sign + t.text;
      e->value = std::make_shared<object::Float>(std::strtod(text.c_str(), nullptr));
      return true;
    }
    case Tok::kDecimal: {
      // For example, "12.50d" gives body "12.50", digits "1250" and scale 2, which is 1250 / 10^2.
      std::string_view body(t.text);
      body.remove_suffix(1);  // the 'd'
      size_t dot = body.find('.');
      std::string digits(body.substr(0, dot));
      size_t scale = 0;
      if (dot != std::string_view::npos) {
        digits += body.substr(dot + 1);
        scale = body.size() - dot - 1;
      }
      if (scale > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Fail(t.line, "decimal literal has too many fraction digits");
      }
      // Leading zeros are dropped; all-zero digits such as "000" become "0".
      size_t first = digits.find_first_not_of('0');
      digits = first == std::string::npos ? "0" : digits.substr(first);
      std::optional<object::BigInt> value = object::BigInt::FromString(sign + digits);
      // FromString rejects anything other than digits after an optional '-', such as any further
      // dot left in digits.
      if (!value) return Fail(t.line, "malformed decimal literal " + Excerpt(sign + t.text));
      e->value = std::make_shared<object::Decimal>(std::make_shared<const object::BigInt>(*value),
                                                   static_cast<int32_t>(scale));
      return true;
    }
    default: {  // NaN or Inf
      double v = t.text == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                                 : std::numeric_limits<double>::infinity();
      e->value = std::make_shared<object::Float>(negative ? -v : v);
      return true;
    }
  }
}

}  // namespace host
