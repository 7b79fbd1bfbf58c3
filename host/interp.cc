#include "host/interp.h"

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace host {
namespace {

bool Fail(Failure* failure, int64_t line, std::string message) {
  failure->line = line;
  failure->message = std::move(message);
  return false;
}

}  // namespace

bool Interpreter::Run(std::string_view src, int64_t first_line, Failure* failure) {
  std::optional<Parser> parser;
  Statement stmt;
  bool parsing = true;
  // Memory that runs out anywhere in a statement (its tokens, its values,
  // its text) ends the run like any other host error, at the line being read
  // or, once the statement is parsed, at its own line. Reporting it needs no
  // memory: "out of memory" fits a string's inline buffer.
  try {
    parser.emplace(src, first_line);
    for (;;) {
      parsing = true;
      switch (parser->Next(&stmt, failure)) {
        case Parser::Result::kEnd: return true;
        case Parser::Result::kError: return false;
        case Parser::Result::kStatement: break;
      }
      parsing = false;
      object::ObjectPtr value;
      if (!Eval(stmt.expr, &value, failure)) return false;
      if (!stmt.target.empty()) {
        // The same shared value: an update through one name shows through all.
        vars_[stmt.target] = std::move(value);
        continue;
      }
      std::string text = value->Inspect();
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), out_);
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {  // a size no allocation can hold
  }
  failure->line = !parsing ? stmt.expr.line : parser ? parser->line() : first_line;
  failure->message = "out of memory";
  return false;
}

bool Interpreter::Eval(const Expr& e, object::ObjectPtr* out, Failure* failure) {
  switch (e.kind) {
    case Expr::Kind::kLiteral:
      *out = e.value;
      return true;
    case Expr::Kind::kVariable: {
      auto it = vars_.find(e.name);
      if (it == vars_.end()) {
        return Fail(failure, e.line, "unknown variable '" + Excerpt(e.name) + "'");
      }
      *out = it->second;
      return true;
    }
    case Expr::Kind::kList: {
      std::vector<object::ObjectPtr> elements(e.items.size());
      for (size_t i = 0; i < e.items.size(); ++i) {
        if (!Eval(e.items[i], &elements[i], failure)) return false;
      }
      *out = std::make_shared<object::List>(std::move(elements));
      return true;
    }
    case Expr::Kind::kCall:
      return Call(e, out, failure);
  }
  return Fail(failure, e.line, "internal error: unknown expression");
}

bool Interpreter::Call(const Expr& e, object::ObjectPtr* out, Failure* failure) {
  // The name is checked before any argument runs, so a misspelt call has no
  // side effects.
  if (table_->entries.find(e.name) == table_->entries.end()) {
    return Fail(failure, e.line, "unknown function '" + Excerpt(e.name) + "'");
  }
  std::vector<object::ObjectPtr> args(e.items.size());
  for (size_t i = 0; i < e.items.size(); ++i) {
    if (!Eval(e.items[i], &args[i], failure)) return false;
  }
  auto it = table_->entries.find(e.name);
  if (it == table_->entries.end()) {
    return Fail(failure, e.line, "unknown function '" + Excerpt(e.name) + "'");
  }
  object::ObjectPtr result;
  // A module must not throw or return nothing; if one does, the script
  // stops with a message instead of the process dying.
  try {
    result = it->second(object::Args(args));
  } catch (const std::bad_alloc&) {
    throw;  // the host's own out-of-memory error
  } catch (const std::exception& ex) {
    return Fail(failure, e.line, "native function '" + Excerpt(e.name) + "' threw: " + ex.what());
  } catch (...) {
    return Fail(failure, e.line, "native function '" + Excerpt(e.name) + "' threw");
  }
  if (!result) {
    return Fail(failure, e.line, "native function '" + Excerpt(e.name) + "' returned no value");
  }
  *out = std::move(result);
  return true;
}

}  // namespace host
