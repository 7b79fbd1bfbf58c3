// Runs statements of the script language against a module's table of native
// functions, keeping the script's variables between runs.
#ifndef ORVEK_HOST_INTERP_H_
#define ORVEK_HOST_INTERP_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/parser.h"
#include "object/native_table.h"
#include "object/object.h"

namespace host {

class Interpreter {
 public:
  // Values of expression statements are printed on `out`.
  Interpreter(std::shared_ptr<object::NativeTable> table, std::FILE* out)
      : table_(std::move(table)), out_(out) {}

  // Runs the statements of `src`, whose first line is numbered `first_line`,
  // each before the next is parsed. Stops at the first host error: false,
  // with *failure set. Running out of memory is one ("out of memory"), never
  // an exception out of here.
  bool Run(std::string_view src, int64_t first_line, Failure* failure);

 private:
  bool Eval(const Expr& e, object::ObjectPtr* out, Failure* failure);
  bool Call(const Expr& e, object::ObjectPtr* out, Failure* failure);

  std::shared_ptr<object::NativeTable> table_;
  std::unordered_map<std::string, object::ObjectPtr> vars_;
  std::FILE* out_;
};

}  // namespace host

#endif  // ORVEK_HOST_INTERP_H_
