// Statements of the host's script language, parsed one at a time so that a
// script runs each line before the next is read.
#ifndef ORVEK_HOST_PARSER_H_
#define ORVEK_HOST_PARSER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/lexer.h"
#include "object/object.h"

namespace host {

// A host error: where it happened and why.
struct Failure {
  int64_t line = 0;
  std::string message;
};

struct Expr {
  enum class Kind { kLiteral, kVariable, kCall, kList };
  Kind kind = Kind::kLiteral;
  int64_t line = 0;
  std::string name;           // variable or function
  object::ObjectPtr value;    // literal
  std::vector<Expr> items;    // call arguments or list elements
};

struct Statement {
  std::string target;  // empty for an expression statement
  Expr expr;
};

class Parser {
 public:
  enum class Result { kStatement, kEnd, kError };

  Parser(std::string_view src, int64_t first_line);
  // Parses the next statement, skipping blank lines. Reads no further than
  // that statement's line end.
  Result Next(Statement* stmt, Failure* failure);
  // The line of the token being looked at.
  int64_t line() const { return cur_.line; }

 private:
  void Advance();
  const Token& PeekNext();
  bool ParseExpr(Expr* e, int depth);
  bool ParseItems(Tok close, std::vector<Expr>* items, int depth);
  bool ParseNumber(const Token& t, bool negative, Expr* e);
  bool Unexpected(const Token& t);
  bool Fail(int64_t line, std::string message);

  Lexer lexer_;
  Token cur_;
  std::optional<Token> ahead_;
  Failure* failure_ = nullptr;
};

}  // namespace host

#endif  // ORVEK_HOST_PARSER_H_
