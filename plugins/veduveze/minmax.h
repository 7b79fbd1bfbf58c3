// The module's minimum and maximum of two doubles. std::fmin/fmax drop a NaN
// and std::min/max depend on operand order; here an infinity in the
// operation's direction wins, then NaN, and -0 counts below +0.
#ifndef VEDUVEZE_MINMAX_H_
#define VEDUVEZE_MINMAX_H_

#include <cmath>
#include <limits>

namespace veduveze {

// A NaN result is always the one quiet NaN, whichever operand carried which
// payload, so a fold of minima or maxima has the same bits in any order.
struct MinOp {
  double operator()(double a, double b) const {
    if (a < b) return a;
    if (b < a) return b;
    if (a == b) return std::signbit(a) ? a : b;  // only zeros differ here
    // Unordered: at least one NaN.
    if (a == -std::numeric_limits<double>::infinity() || b == -std::numeric_limits<double>::infinity()) {
      return -std::numeric_limits<double>::infinity();
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
};

struct MaxOp {
  double operator()(double a, double b) const {
    if (a > b) return a;
    if (b > a) return b;
    if (a == b) return std::signbit(a) ? b : a;
    if (a == std::numeric_limits<double>::infinity() || b == std::numeric_limits<double>::infinity()) {
      return std::numeric_limits<double>::infinity();
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
};

}  // namespace veduveze

#endif  // VEDUVEZE_MINMAX_H_
