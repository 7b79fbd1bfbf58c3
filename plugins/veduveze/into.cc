// The "_into" functions: the element-wise kernels writing into a destination
// the caller holds. They run the very loops of the fresh-result functions, so
// "exp_into" leaves exactly the elements that "exp" returns. The destination
// may be one of the operands: each index is read before it is written, by
// the one worker that owns it.
#include "plugins/veduveze/elementwise.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ops.h"

namespace veduveze {

NativeFunc makeBinaryInto(std::string name, BinaryOp op) {
  return [name = std::move(name), op](Args args) -> ObjectPtr {
    if (args.size() != 3) return errf("%s expects (dst, a, b)", name);
    ndarray* dst = asArray(args[0]);
    const ndarray* a = asArray(args[1]);
    const ndarray* b = asArray(args[2]);
    if (dst == nullptr || a == nullptr || b == nullptr) return errf("%s: all arguments must be ndarrays", name);
    if (!sameShape(dst->shape, a->shape) || !sameShape(a->shape, b->shape)) {
      return errf("%s: shapes must match", name);
    }
    ops::withBinaryOp(op, [&](auto f) {
      zipInto(a->ptr(), 1, b->ptr(), 1, dst->ptr(), a->size(), f);
      return 0;
    });
    return args[0];
  };
}

NativeFunc makeUnaryInto(std::string name, UnaryOp op) {
  return [name = std::move(name), op](Args args) -> ObjectPtr {
    if (args.size() != 2) return errf("%s expects (dst, a)", name);
    ndarray* dst = asArray(args[0]);
    const ndarray* a = asArray(args[1]);
    if (dst == nullptr || a == nullptr) return errf("%s: arguments must be ndarrays", name);
    if (!sameShape(dst->shape, a->shape)) return errf("%s: shapes must match", name);
    ops::withUnaryOp(op, [&](auto f) {
      mapInto(a->ptr(), dst->ptr(), a->size(), f);
      return 0;
    });
    return args[0];
  };
}

}  // namespace veduveze
