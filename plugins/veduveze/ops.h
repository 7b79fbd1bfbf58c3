// The element operations, as small functors that the kernels inline into
// their loops, and the one switch per call that turns a family's enum into
// the functor of its operation.
#ifndef VEDUVEZE_OPS_H_
#define VEDUVEZE_OPS_H_

#include <bit>
#include <cmath>
#include <cstdint>

#include "plugins/veduveze/elemfn.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze::ops {

// Single IEEE operations, rounded to nearest.
//
// When both operands are NaN the processor returns its first source operand,
// quieted, and the compiler may swap the operands of + and * (and does so
// differently in a vector loop and its scalar tail). Add and Mul therefore
// pin x's NaN; otherwise the sign of NaN + -NaN would depend on where the
// chunk boundaries fall. - and / are never swapped and always give x's NaN.
// The product or sum is computed unconditionally and the NaN chosen by a
// select on bits, which the vectoriser takes at every width.
inline double quiet(double x) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) | (uint64_t{1} << 51)); }
struct Add {
  double operator()(double x, double y) const {
    double r = x + y;
    return std::isnan(x) ? quiet(x) : r;
  }
};
struct Sub {
  double operator()(double x, double y) const { return x - y; }
};
struct Mul {
  double operator()(double x, double y) const {
    double r = x * y;
    return std::isnan(x) ? quiet(x) : r;
  }
};
struct Div {
  static constexpr MapCost kCost = MapCost::kDivide;
  double operator()(double x, double y) const { return x / y; }
};

// The elementary functions: the kernels hand whole ranges to elemfn (see
// ElemFn in elementwise.h); the call operator gives the same value for one
// element.
template <elemfn::Fn F>
struct Elem {
  static constexpr elemfn::Fn kFn = F;
  double operator()(double v) const { return elemfn::one(F, v); }
  double operator()(double x, double y) const { return elemfn::one(F, x, y); }
};
using Pow = Elem<elemfn::Fn::kPow>;
using Hypot = Elem<elemfn::Fn::kHypot>;
using Exp = Elem<elemfn::Fn::kExp>;
using Log = Elem<elemfn::Fn::kLog>;
using Sin = Elem<elemfn::Fn::kSin>;
using Cos = Elem<elemfn::Fn::kCos>;

// Correctly rounded in every instruction set (sqrtsd, sqrtpd): sqrt(-0) = -0.
struct Sqrt {
  static constexpr MapCost kCost = MapCost::kDivide;
  double operator()(double v) const { return std::sqrt(v); }
};

// Sign-bit operations on the bits themselves, so a NaN keeps its payload and
// has its sign flipped or cleared like any other value; 0 - v would not do.
inline constexpr uint64_t kSignBit = uint64_t{1} << 63;
struct Neg {
  double operator()(double v) const { return std::bit_cast<double>(std::bit_cast<uint64_t>(v) ^ kSignBit); }
};
struct Abs {
  double operator()(double v) const { return std::bit_cast<double>(std::bit_cast<uint64_t>(v) & ~kSignBit); }
};

// The lower bound first; both comparisons are false for NaN, so a NaN element
// stays and a NaN bound sets no limit.
struct Clamp {
  double lo, hi;
  double operator()(double v) const { return v < lo ? lo : (v > hi ? hi : v); }
};

// x * y rounded, then + z rounded: two roundings, never a fused multiply-add
// (the build compiles with -ffp-contract=off, so the product stays apart).
struct MulAdd {
  double operator()(double x, double y, double z) const { return Add{}(Mul{}(x, y), z); }
};

// Calls fn with the functor of `op`: the one dispatch of a family call.
template <class Fn>
decltype(auto) withBinaryOp(BinaryOp op, Fn&& fn) {
  switch (op) {
    case BinaryOp::kAdd:
      return fn(Add{});
    case BinaryOp::kSub:
      return fn(Sub{});
    case BinaryOp::kMul:
      return fn(Mul{});
    case BinaryOp::kDiv:
      return fn(Div{});
    case BinaryOp::kPow:
      break;
  }
  return fn(Pow{});
}

template <class Fn>
decltype(auto) withUnaryOp(UnaryOp op, Fn&& fn) {
  switch (op) {
    case UnaryOp::kNeg:
      return fn(Neg{});
    case UnaryOp::kExp:
      return fn(Exp{});
    case UnaryOp::kLog:
      return fn(Log{});
    case UnaryOp::kSqrt:
      return fn(Sqrt{});
    case UnaryOp::kSin:
      return fn(Sin{});
    case UnaryOp::kCos:
      return fn(Cos{});
    case UnaryOp::kAbs:
      break;
  }
  return fn(Abs{});
}

}  // namespace veduveze::ops

#endif  // VEDUVEZE_OPS_H_
