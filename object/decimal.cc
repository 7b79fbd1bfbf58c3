#include "object/decimal.h"

#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "object/gmp_memory.h"
#include "object/mpfr_thread.h"

namespace object {
namespace {

static_assert(sizeof(long) == 8 && GMP_NUMB_BITS == 64, "64-bit longs and limbs assumed");

// log2(10), rounded to double; the products below stay far from rounding
// trouble (the exponents are < 2^34, so the error is < 1e-5 bits) and every
// test against it keeps a margin of at least a bit.
constexpr double kLog2Of10 = 3.32192809488736234787;

// Margin, in bits, on either side of the double range within which
// Decimal::Float computes exactly.
constexpr double kFloatMarginBits = 256;

// Every mpz and mpfr that GMP writes into is one of these temporaries; a
// result moves into a BigInt by mpz_swap, which allocates nothing. When a GMP
// allocation failed on this thread during a temporary's life, GMP may have
// left it inconsistent (limbs freed, size already raised), so it is
// abandoned rather than cleared: the failure costs its blocks, never the
// heap's integrity (gmp_memory.h).
class GmpTemp {
 protected:
  GmpTemp() : failures_(gmpFailures()) {}
  bool intact() const { return gmpFailures() == failures_; }

 private:
  uint64_t failures_;
};

struct Mpz : GmpTemp {
  Mpz() { mpz_init(v); }  // allocates nothing (GMP >= 6.2)
  ~Mpz() {
    if (intact()) mpz_clear(v);
  }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_t v;
};

struct Mpfr : GmpTemp {
  explicit Mpfr(mpfr_prec_t p) { mpfr_init2(v, p); }  // a failure here leaves nothing to clear
  ~Mpfr() {
    if (intact()) mpfr_clear(v);
  }
  Mpfr(const Mpfr&) = delete;
  Mpfr& operator=(const Mpfr&) = delete;
  mpfr_t v;
};

BigInt fromTemp(Mpz& t) {
  BigInt r;
  mpz_swap(r.raw(), t.v);
  return r;
}

// Bits of |v|; 0 for zero.
size_t bitLength(const mpz_t v) { return mpz_sgn(v) == 0 ? 0 : mpz_sizeinbase(v, 2); }

// 10^n, with no bound: callers check theirs first.
void setPow10(mpz_t r, uint64_t n) { mpz_ui_pow_ui(r, 10, n); }

// The low 64 bits of |v| as two's complement, negated (wrapping) when v < 0.
int64_t low64(const mpz_t v) {
  uint64_t low = mpz_size(v) == 0 ? 0 : static_cast<uint64_t>(mpz_getlimbn(v, 0));
  if (mpz_sgn(v) < 0) low = 0 - low;
  return static_cast<int64_t>(low);
}

std::shared_ptr<Decimal> newDecimal(Mpz& v, int32_t scale) {
  auto b = std::make_shared<BigInt>();
  mpz_swap(b->raw(), v.v);
  return std::make_shared<Decimal>(std::move(b), scale);
}

std::shared_ptr<Decimal> zeroDecimal(int32_t scale) {
  return std::make_shared<Decimal>(std::make_shared<const BigInt>(), scale);
}

// Decimal digits of a non-negative v.
std::string digitsOf(const mpz_t v) {
  std::string s(mpz_sizeinbase(v, 10) + 1, '\0');
  mpz_get_str(s.data(), 10, v);
  s.resize(std::strlen(s.c_str()));
  return s;
}

// The decimal text of the digits of |Value| at `scale` (Decimal::Inspect).
std::string decimalText(bool negative, const std::string& digits, int32_t scale) {
  std::string out;
  if (negative) out.push_back('-');
  if (scale <= 0) return out + digits;
  const size_t s = static_cast<size_t>(scale);
  const size_t n = digits.size();
  if (n <= s) {
    out.reserve(out.size() + s + 2);
    out += "0.";
    out.append(s - n, '0');
    out += digits;
  } else {
    out.reserve(out.size() + n + 1);
    out.append(digits, 0, n - s);
    out.push_back('.');
    out.append(digits, n - s, s);
  }
  return out;
}

[[noreturn]] void refusePower(int64_t n) {
  throw DecimalRangeError("decimal: 10^" + std::to_string(n) + " exceeds the bound 10^" +
                          std::to_string(kMaxPow10Exponent) + " on powers of ten");
}

// MPFR state for the duration of Decimal::Float: an exponent range wide
// enough for Value itself and for everything near the double range, and the
// caller's flags untouched. MPFR keeps both per thread (built with TLS), and
// the range is only changed when the current one is too narrow.
class MpfrScope {
 public:
  explicit MpfrScope(size_t bits) : flags_(mpfr_flags_save()), emin_(mpfr_get_emin()), emax_(mpfr_get_emax()) {
    const mpfr_exp_t needMax = std::max<mpfr_exp_t>(4096, static_cast<mpfr_exp_t>(bits) + 1);
    if (emin_ > -4096) mpfr_set_emin(std::max<mpfr_exp_t>(-4096, mpfr_get_emin_min()));
    if (emax_ < needMax) mpfr_set_emax(std::min<mpfr_exp_t>(needMax, mpfr_get_emax_max()));
  }
  ~MpfrScope() {
    mpfr_set_emin(emin_);
    mpfr_set_emax(emax_);
    mpfr_flags_restore(flags_, MPFR_FLAGS_ALL);
  }
  MpfrScope(const MpfrScope&) = delete;
  MpfrScope& operator=(const MpfrScope&) = delete;

 private:
  mpfr_flags_t flags_;
  mpfr_exp_t emin_, emax_;
};

}  // namespace

// ---- BigInt -------------------------------------------------------------

BigInt::BigInt() { mpz_init(v_); }
BigInt::BigInt(int64_t v) { mpz_init_set_si(v_, v); }
BigInt::BigInt(const BigInt& other) { mpz_init_set(v_, other.v_); }
BigInt::BigInt(BigInt&& other) noexcept {
  mpz_init(v_);  // allocates nothing (GMP >= 6.2)
  mpz_swap(v_, other.v_);
}
BigInt& BigInt::operator=(const BigInt& other) {
  // Copy first, then swap: mpz_set may free the old limbs before a failed
  // allocation, which would leave *this unusable.
  if (this != &other) {
    BigInt copy(other);
    mpz_swap(v_, copy.v_);
  }
  return *this;
}
BigInt& BigInt::operator=(BigInt&& other) noexcept {
  mpz_swap(v_, other.v_);
  return *this;
}
BigInt::~BigInt() { mpz_clear(v_); }

std::optional<BigInt> BigInt::FromString(const std::string& digits) {
  size_t i = !digits.empty() && digits[0] == '-' ? 1 : 0;
  if (i == digits.size()) return std::nullopt;
  for (size_t k = i; k < digits.size(); ++k)
    if (digits[k] < '0' || digits[k] > '9') return std::nullopt;
  Mpz r;
  if (mpz_set_str(r.v, digits.c_str(), 10) != 0) return std::nullopt;
  return fromTemp(r);
}

int BigInt::Sign() const { return mpz_sgn(v_); }
size_t BigInt::BitLength() const { return bitLength(v_); }

std::string BigInt::ToString() const {
  std::string s(mpz_sizeinbase(v_, 10) + 2, '\0');
  mpz_get_str(s.data(), 10, v_);
  s.resize(std::strlen(s.c_str()));
  return s;
}

DecimalRangeError::DecimalRangeError(const std::string& what) : std::length_error(what) {}
DecimalRangeError::~DecimalRangeError() = default;

// ---- text, type, float ----------------------------------------------------

std::string Decimal::Inspect() const {
  if (!Value || Value->Sign() == 0) return decimalText(false, "0", Scale);
  Mpz a;
  mpz_abs(a.v, Value->raw());
  return decimalText(Value->Sign() < 0, digitsOf(a.v), Scale);
}

object::Type Decimal::Type() const { return "DECIMAL"; }

double Decimal::Float() const {
  if (!Value || Value->Sign() == 0) return 0.0;
  const mpz_t& v = Value->raw();
  const bool negative = mpz_sgn(v) < 0;
  const double inf = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  const double zero = negative ? -0.0 : 0.0;
  const size_t bv = bitLength(v);  // 2^(bv-1) <= |v| < 2^bv
  // 2^-1075 (half the smallest subnormal) and below rounds to 0; 2^1024 and
  // above to infinity. Decide from bit lengths alone when the quotient lies
  // far (kFloatMarginBits) beyond either bound.
  const double log2Pow = Scale > 0 ? static_cast<double>(Scale) * kLog2Of10 : 0.0;
  const double log2Hi = static_cast<double>(bv) - log2Pow;      // log2|q| < log2Hi
  const double log2Lo = static_cast<double>(bv) - 1 - log2Pow;  // log2|q| >= log2Lo
  if (log2Hi < -1075.0 - kFloatMarginBits) return zero;
  if (log2Lo > 1024.0 + kFloatMarginBits) return inf;
  // Here 10^Scale has at most about bv + 1331 bits: cheap next to Value.
  MpfrThreadScope thread;
  MpfrScope scope(bv);
  Mpfr f(static_cast<mpfr_prec_t>(std::max<size_t>(64, bv)));
  mpfr_set_z(f.v, v, MPFR_RNDN);  // exact: the precision holds every bit
  if (Scale > 0) {
    Mpz p;
    setPow10(p.v, static_cast<uint64_t>(Scale));
    mpfr_div_z(f.v, f.v, p.v, MPFR_RNDN);  // rounded once to p bits, ties to even
  }
  // mpfr_get_d rounds to nearest even into the subnormal range as well (its
  // own bit count below 2^-1022; exactly 2^-1075 gives 0) and gives +-0 / +-Inf
  // beyond the range, independently of MPFR's exponent range.
  return mpfr_get_d(f.v, MPFR_RNDN);
}

// ---- arithmetic -------------------------------------------------------------

BigInt pow10(int64_t n) {
  if (n <= 0) return BigInt(1);
  if (n > kMaxPow10Exponent) refusePower(n);
  Mpz r;
  setPow10(r.v, static_cast<uint64_t>(n));
  return fromTemp(r);
}

BigInt Decimal::scaled(int32_t target) const {
  const int64_t d = static_cast<int64_t>(target) - Scale;
  if (d <= 0 || !Value || Value->Sign() == 0) return Value ? *Value : BigInt();
  if (d > kMaxPow10Exponent) refusePower(d);
  Mpz v, p;
  setPow10(p.v, static_cast<uint64_t>(d));
  mpz_mul(v.v, Value->raw(), p.v);
  return fromTemp(v);
}

std::shared_ptr<Decimal> DecimalDiv(const Decimal& a, const Decimal& b, int32_t scale) {
  if (!b.Value || b.Value->Sign() == 0) return nullptr;
  if (!a.Value || a.Value->Sign() == 0) return zeroDecimal(scale);
  const mpz_t& av = a.Value->raw();
  const mpz_t& bv = b.Value->raw();
  const double bitsA = static_cast<double>(bitLength(av));
  const double bitsB = static_cast<double>(bitLength(bv));
  const int64_t e = static_cast<int64_t>(scale) + b.Scale - a.Scale;  // |e| < 2^33

  Mpz num, den;
  if (e >= 0) {
    // |quotient| >= 10^e / 2^bitsB: refuse when that has more than about
    // kMaxPow10Exponent digits.
    if (static_cast<double>(e) > static_cast<double>(kMaxPow10Exponent) + bitsB / kLog2Of10) return nullptr;
    setPow10(num.v, static_cast<uint64_t>(e));
    mpz_mul(num.v, num.v, av);
    mpz_set(den.v, bv);
  } else {
    const uint64_t k = static_cast<uint64_t>(-e);
    // |den| >= 2^(bitsB-1) x 10^k and 2|num| < 2^(bitsA+1): when
    // k log2(10) >= bitsA - bitsB + 2 (one bit of slack added) the quotient
    // truncates to 0 and the remainder, num itself, is below half of den.
    if (static_cast<double>(k) * kLog2Of10 >= bitsA - bitsB + 3) return zeroDecimal(scale);
    // Otherwise 10^k < 2^(bitsA - bitsB + 3): no larger than num.
    setPow10(den.v, k);
    mpz_mul(den.v, den.v, bv);
    mpz_set(num.v, av);
  }
  Mpz q, r;
  mpz_tdiv_qr(q.v, r.v, num.v, den.v);
  mpz_mul_2exp(r.v, r.v, 1);
  if (mpz_cmpabs(r.v, den.v) >= 0) {
    if (mpz_sgn(num.v) != mpz_sgn(den.v))
      mpz_sub_ui(q.v, q.v, 1);
    else
      mpz_add_ui(q.v, q.v, 1);
  }
  return newDecimal(q, scale);
}

namespace {

// 1, built on first use and never destroyed: usable from any thread, also at
// exit. Published with a compare-and-swap rather than kept in a guarded
// local, which a fork could catch half built by another thread and leave the
// child waiting for.
const Decimal& decimalOne() {
  static std::atomic<const Decimal*> one{nullptr};  // constant-initialized
  const Decimal* d = one.load(std::memory_order_acquire);
  if (d != nullptr) return *d;
  auto* made = new Decimal(std::make_shared<const BigInt>(1), 0);
  if (one.compare_exchange_strong(d, made, std::memory_order_acq_rel, std::memory_order_acquire)) return *made;
  delete made;
  return *d;
}

}  // namespace

std::shared_ptr<Decimal> Decimal::Round(int32_t scale) const {
  if (Scale <= scale) return std::make_shared<Decimal>(std::make_shared<const BigInt>(scaled(scale)), scale);
  return DecimalDiv(*this, decimalOne(), scale);  // e < 0: never nullptr
}

int64_t Decimal::Int64() const {
  if (!Value || Value->Sign() == 0) return 0;
  const mpz_t& v = Value->raw();
  if (Scale <= 0) return low64(v);
  // |v| < 2^bits <= 10^Scale: the truncated quotient is 0.
  if (static_cast<double>(Scale) * kLog2Of10 >= static_cast<double>(bitLength(v)) + 1) return 0;
  Mpz p, q;
  setPow10(p.v, static_cast<uint64_t>(Scale));  // no larger than v
  mpz_tdiv_q(q.v, v, p.v);
  return low64(q.v);
}

std::string Decimal::NormalizedKey() const {
  if (!Value || Value->Sign() == 0) return "0";
  if (Scale <= 0) return Inspect();
  // Removing the trailing zeros of the text's fraction is removing up to Scale
  // trailing zeros from the digits of |Value| and lowering Scale by as many
  // (the padding only adds leading zeros, and |Value| has a non-zero digit).
  Mpz a;
  mpz_abs(a.v, Value->raw());
  std::string digits = digitsOf(a.v);
  size_t strip = 0;
  while (strip < static_cast<size_t>(Scale) && digits[digits.size() - 1 - strip] == '0') ++strip;
  digits.resize(digits.size() - strip);
  return decimalText(Value->Sign() < 0, digits, Scale - static_cast<int32_t>(strip));
}

}  // namespace object
