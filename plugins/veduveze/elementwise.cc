// Element-wise arithmetic with numbers and broadcasting ("add" to "pow",
// "hypot") and the one-operand functions ("neg" to "abs").
#include "plugins/veduveze/elementwise.h"

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ops.h"

namespace veduveze {

Isa detectIsa() {
  // May run before libgcc's own constructor has read the processor.
  __builtin_cpu_init();
  // Each level needs every feature its code is built with: the element
  // kernels' target attributes and the dense kernels' flags (CMakeLists.txt).
  bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return Isa::kAvx512;
  if (avx2) return Isa::kAvx2;
  return Isa::kBase;
}

Isa kernelIsa = detectIsa();

BDims bdims(const ndarray& a) {
  if (a.shape.ndim() == 1) return {1, a.shape[0]};
  return {a.shape[0], a.shape[1]};
}

Shape bshape(const ndarray& x, const ndarray& y, int64_t rows, int64_t cols) {
  if (x.shape.ndim() == 1 && y.shape.ndim() == 1) return Shape(cols);
  return Shape(rows, cols);
}

bool planBroadcast(const ndarray& x, const ndarray& y, BroadcastPlan* plan) {
  BDims dx = bdims(x), dy = bdims(y);
  int64_t rows = dx.rows > dy.rows ? dx.rows : dy.rows;
  int64_t cols = dx.cols > dy.cols ? dx.cols : dy.cols;
  auto fits = [](int64_t n, int64_t full) { return n == 1 || n == full; };
  if (!fits(dx.rows, rows) || !fits(dy.rows, rows) || !fits(dx.cols, cols) || !fits(dy.cols, cols)) return false;
  plan->rows = rows;
  plan->cols = cols;
  plan->xRow = dx.rows == 1 ? 0 : dx.cols;
  plan->yRow = dy.rows == 1 ? 0 : dy.cols;
  plan->xCol = dx.cols == 1 ? 0 : 1;
  plan->yCol = dy.cols == 1 ? 0 : 1;
  return true;
}

NativeFunc makeBinary(std::string name, BinaryOp op) {
  return [name = std::move(name), op](Args args) -> ObjectPtr {
    if (args.size() != 2) return errf("%s expects 2 arguments", name);
    return ops::withBinaryOp(op, [&](auto f) { return elementwise(name, args[0], args[1], f); });
  };
}

NativeFunc makeUnary(std::string name, UnaryOp op) {
  return [name = std::move(name), op](Args args) -> ObjectPtr {
    const ndarray* a = arg1Array(args);
    if (a == nullptr) return errf("%s expects 1 ndarray", name);
    return ops::withUnaryOp(op, [&](auto f) { return wrapOrError(mapArray(*a, f)); });
  };
}

// Built at load rather than on first use: a fork could catch a guarded local
// half built by another thread and leave the child waiting for it.
const std::string kHypotName = "hypot";

ObjectPtr fnHypot(Args args) {
  if (args.size() != 2) return errf("hypot expects 2 arguments");
  return elementwise(kHypotName, args[0], args[1], ops::Hypot{});
}

}  // namespace veduveze
