// The module's one entry: a new table of native functions at every call.
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "object/native_table.h"
#include "plugins/veduveze/functions.h"

namespace veduveze {

namespace {

// The last line of defence for "no input ends the host process": an
// allocation that fails deep inside a function (a host list, a message)
// comes back as an error value instead of unwinding into the host.
template <class F>
NativeFunc guarded(F f) {
  // Each wrapper owns f, moved into the lambda. No exception from f unwinds into the host; each
  // one comes back as the shared error value.
  return [f = std::move(f)](Args args) -> ObjectPtr {
    try {
      return f(args);
    } catch (const std::bad_alloc&) {
      // std::bad_alloc includes the one that the pool rethrows on the calling thread when any
      // chunk of a split call threw.
      return outOfMemory();
    } catch (const std::length_error&) {
      // std::length_error is what a standard container throws when asked to grow past its maximum
      // size.
      return outOfMemory();
    } catch (...) {
      return outOfMemory();
    }
  };
}

}  // namespace

// All failures share this one static Error object, whose construction the language guarantees is
// thread-safe.
ObjectPtr outOfMemory() {
  // Made with the first table, so reporting the failure needs no memory.
  static const ObjectPtr err = std::make_shared<object::Error>("veduveze: out of memory");
  return err;
}

std::shared_ptr<object::NativeTable> buildTable() {
  // This call builds the static error before any function is registered, so a later failure in any
  // function can report itself without allocating; if this allocation fails, the exception reaches
  // OrvekModule.
  outOfMemory();
  auto table = std::make_shared<object::NativeTable>();
  // Every entry goes through guarded here, so no registered function needs its own handler for
  // allocation failure.
  auto add = [&](const char* name, NativeFunc f) { table->entries.emplace(name, guarded(std::move(f))); };
  add("array", fnArray);
  add("zeros", makeFilled("zeros", 0));
  add("ones", makeFilled("ones", 1));
  add("full", fnFull);
  add("eye", fnEye);
  add("arange", fnArange);
  add("linspace", fnLinspace);
  add("shape", fnShape);
  add("ndim", fnNdim);
  add("size", fnSize);
  add("to_list", fnToList);
  add("str", fnStr);
  add("reshape", fnReshape);
  add("add", makeBinary("add", BinaryOp::kAdd));
  add("sub", makeBinary("sub", BinaryOp::kSub));
  add("mul", makeBinary("mul", BinaryOp::kMul));
  add("div", makeBinary("div", BinaryOp::kDiv));
  add("pow", makeBinary("pow", BinaryOp::kPow));
  add("hypot", fnHypot);
  add("fma", fnFma);
  add("axpy", fnAxpy);
  add("neg", makeUnary("neg", UnaryOp::kNeg));
  add("exp", makeUnary("exp", UnaryOp::kExp));
  add("log", makeUnary("log", UnaryOp::kLog));
  add("sqrt", makeUnary("sqrt", UnaryOp::kSqrt));
  add("sin", makeUnary("sin", UnaryOp::kSin));
  add("cos", makeUnary("cos", UnaryOp::kCos));
  add("abs", makeUnary("abs", UnaryOp::kAbs));
  add("sum", makeReducer("sum", ReduceOp::kSum));
  add("prod", makeReducer("prod", ReduceOp::kProd));
  add("mean", makeReducer("mean", ReduceOp::kMean));
  add("min", makeReducer("min", ReduceOp::kMin));
  add("max", makeReducer("max", ReduceOp::kMax));
  add("matmul", fnMatmul);
  // "dot" is the same function as "matmul", so both names behave identically.
  add("dot", fnMatmul);
  add("transpose", fnTranspose);
  add("inv", fnInv);
  add("det", fnDet);
  add("solve", fnSolve);
  add("get", fnGet);
  add("set", fnSet);
  add("var", makeVar(sumData));
  add("std", makeStd(table));
  add("norm", fnNorm);
  add("argmin", makeArgBest("argmin", Better::kLess));
  add("argmax", makeArgBest("argmax", Better::kGreater));
  add("cumsum", fnCumsum);
  add("clip", fnClip);
  add("trace", fnTrace);
  add("diag", fnDiag);
  add("outer", fnOuter);
  add("concat", fnConcat);
  add("add_into", makeBinaryInto("add_into", BinaryOp::kAdd));
  add("sub_into", makeBinaryInto("sub_into", BinaryOp::kSub));
  add("mul_into", makeBinaryInto("mul_into", BinaryOp::kMul));
  add("div_into", makeBinaryInto("div_into", BinaryOp::kDiv));
  add("sqrt_into", makeUnaryInto("sqrt_into", UnaryOp::kSqrt));
  add("exp_into", makeUnaryInto("exp_into", UnaryOp::kExp));
  add("log_into", makeUnaryInto("log_into", UnaryOp::kLog));
  add("sin_into", makeUnaryInto("sin_into", UnaryOp::kSin));
  add("cos_into", makeUnaryInto("cos_into", UnaryOp::kCos));
  add("abs_into", makeUnaryInto("abs_into", UnaryOp::kAbs));
  add("neg_into", makeUnaryInto("neg_into", UnaryOp::kNeg));
  return table;
}

}  // namespace veduveze

// extern "C" and default visibility export the entry under an unmangled name. Any exception while
// the table is built, including allocation failure, becomes a null table rather than crossing into
// the host.
extern "C" __attribute__((visibility("default"))) std::shared_ptr<object::NativeTable> OrvekModule() {
  try {
    return veduveze::buildTable();
  } catch (...) {
    return nullptr;
  }
}
