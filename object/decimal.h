// Fixed-point decimals: an arbitrary-precision unscaled value and a count of
// fraction digits. Text, float value and the decimal arithmetic.
#ifndef ORVEK_OBJECT_DECIMAL_H_
#define ORVEK_OBJECT_DECIMAL_H_

#include <gmp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "object/object.h"

namespace object {

// An immutable arbitrary-precision signed integer (GMP underneath).
class ORVEK_EXPORT BigInt {
 public:
  BigInt();                        // zero
  explicit BigInt(int64_t v);
  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  // Moves leave `other` holding a valid (unspecified) value; they allocate
  // nothing.
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt();
  // Decimal digits with an optional leading '-'; nullopt when malformed.
  static std::optional<BigInt> FromString(const std::string& digits);

  int Sign() const;                // -1, 0 or 1
  size_t BitLength() const;        // bits of the magnitude; 0 for zero
  std::string ToString() const;    // decimal digits, '-' first when negative
  const mpz_t& raw() const { return v_; }
  mpz_t& raw() { return v_; }

 private:
  mpz_t v_;
};

// How far the arithmetic goes with powers of ten
// -------------------------------------------------
// A power 10^n is built only where its cost is bounded: 10^(2^31) alone
// would take about 900 MB and minutes of work. The rules, for every
// operation below:
//
// * Shrinking (a division by 10^n: Round narrowing, Int64, DecimalDiv with
//   e < 0, Float) never refuses. When bit lengths alone prove that the
//   divisor exceeds twice the dividend, the exact answer is known without the
//   power (a rounded or truncated quotient of 0, a float of +-0 or +-Inf) and
//   is returned at once; otherwise the power is no larger than (a few bits
//   over) an operand that the caller already holds, so the cost is bounded by
//   the size of the operands.
// * Growing (a multiplication by 10^n: pow10, scaled, Round widening,
//   DecimalDiv with e >= 0) builds 10^n for n <= kMaxPow10Exponent (10^7
//   digits: about 4 MB and 0.1 s to build). A zero operand gives the exact
//   zero at once whatever n is. DecimalDiv also builds larger powers when the
//   divisor is large enough that the quotient stays within
//   kMaxPow10Exponent digits. Beyond that the operation is refused, which
//   happens only when the exact result would have more than about
//   kMaxPow10Exponent decimal digits: DecimalDiv returns nullptr (its false
//   flag), and pow10, scaled and Round (widening) throw DecimalRangeError.
//
// Within those bounds memory may still run out. Then every operation here,
// the text and the float value included, throws std::bad_alloc (GMP's
// allocations fail that way too, see gmp_memory.h) and its operands stay
// intact.
inline constexpr int64_t kMaxPow10Exponent = 10'000'000;

// Thrown by pow10, Decimal::scaled and Decimal::Round (widening) when the
// exact result would need a power of ten beyond kMaxPow10Exponent (see above).
// Nothing else in the value model throws it.
class ORVEK_EXPORT DecimalRangeError : public std::length_error {
 public:
  explicit DecimalRangeError(const std::string& what);
  ~DecimalRangeError() override;
};

// A fixed-point decimal: Value / 10^Scale. The text, the float value, Int64
// and NormalizedKey read a Scale <= 0 as zero (Value as a whole number); the
// arithmetic (scaled, DecimalDiv, Round) uses Value / 10^Scale for every
// Scale. All operations are const and build new values; any of them may run
// on several threads at once, also on the same decimal.
class ORVEK_EXPORT Decimal final : public Object {
 public:
  Decimal(std::shared_ptr<const BigInt> value, int32_t scale)
      : Value(std::move(value)), Scale(scale) {}
  // The digits of |Value|, "0" for zero; for Scale > 0 padded with leading
  // zeros to at least Scale + 1 digits and a "." before the last Scale; "-"
  // first when Value < 0: (12345, 2) 123.45, (-5, 2) -0.05, (5, -2) 5. Its
  // length grows with Scale (that is the text).
  std::string Inspect() const override;
  // "DECIMAL".
  object::Type Type() const override;

  // Value / 10^Scale as a double: Value exactly at p = max(64, bit length)
  // bits; for Scale > 0 divided by the exact 10^Scale with the quotient
  // rounded to p bits (ties to even); then rounded to the nearest double
  // (ties to even, subnormals included, +-0 below, +-Inf above the range).
  // A Scale <= 0 reads Value as a whole number. An absent or zero Value gives
  // +0. Never fails; when bit lengths prove the result is +-0 or +-Inf (with
  // a margin of 256 bits either side of the double range) it is returned
  // without building 10^Scale, so an enormous Scale costs nothing.
  double Float() const;

  // The unscaled value at `target` fraction digits when target > Scale
  // (Value x 10^(target - Scale), the difference taken in 64 bits, so it
  // never wraps); a copy of Value (zero when absent) otherwise. Throws
  // DecimalRangeError when target - Scale > kMaxPow10Exponent and Value is
  // not zero.
  BigInt scaled(int32_t target) const;
  // A new decimal at `scale`: exact when widening (scale >= Scale; throws
  // DecimalRangeError like scaled), and DecimalDiv(*this, 1, scale) when
  // narrowing: rounded half away from zero, never refused (narrowing by so
  // much that 10^(Scale - scale) > 2|Value| gives 0 at once).
  std::shared_ptr<Decimal> Round(int32_t scale) const;
  // Value when Scale <= 0, else Value / 10^Scale truncated toward zero;
  // absent gives 0. The low 64 bits of the magnitude as two's complement,
  // negated (wrapping) for a negative value. Never fails: a 10^Scale larger
  // than |Value| gives 0 at once.
  int64_t Int64() const;
  // Inspect() without trailing fraction zeros, and without the point when
  // none are left: 1.50 -> 1.5, 2.00 -> 2, 0.00 -> 0, 5 (scale -2) -> 5.
  // A zero Value gives "0" at once, whatever Scale.
  std::string NormalizedKey() const;

  const std::shared_ptr<const BigInt> Value;  // null means zero
  const int32_t Scale;
};

// 10^n for n > 0, 1 otherwise. Throws DecimalRangeError when
// n > kMaxPow10Exponent.
ORVEK_EXPORT BigInt pow10(int64_t n);

// a / b at `scale` fraction digits: with e = scale + b.Scale - a.Scale (64
// bits), a.Value x 10^e / b.Value (e >= 0) or a.Value / (b.Value x 10^-e)
// (e < 0), rounded to the nearest integer, halves away from zero. nullptr (the
// false flag) when b's Value is zero or absent, and when the quotient would
// have more than about kMaxPow10Exponent digits (see above). An absent or
// zero a gives 0 at `scale`.
ORVEK_EXPORT std::shared_ptr<Decimal> DecimalDiv(const Decimal& a, const Decimal& b, int32_t scale);

}  // namespace object

#endif  // ORVEK_OBJECT_DECIMAL_H_
