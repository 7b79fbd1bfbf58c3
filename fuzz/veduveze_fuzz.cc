// libFuzzer target over every native function of the module's table.
//
// Each input decodes into a short program: up to kMaxCalls calls, each naming
// one of the 63 entries (by index into the sorted names) with 0 to 5
// arguments. An argument is an integer, float or decimal from the edges of
// its range, a text, null, a list nested up to three deep (ragged and mixed
// ones too), an array of any shape (empty, tiny, and now and then one on
// either side of the parallel grain), a value that only looks like an array,
// or one of the program's earlier results fed back in.
//
// What must hold, for every call: it returns a value; an error's message
// starts with "veduveze: "; an array has one or two dimensions, none
// negative, and exactly as many elements as their product; a function that
// is not "set" or an "_into" leaves its array arguments as they were and
// returns a fresh array; an "_into" returns its destination; and a result
// that cannot depend on scheduling has the same bits when the call runs
// again on one processor with the baseline kernels (the matrix products and
// factorisations with their own level's kernels). A violation traps, and
// every sanitizer report ends the run as well.
//
// Each program's allocations and arithmetic are capped, so the run measures
// crashes rather than slowness; calls beyond the cap are skipped unless the
// module has to refuse them outright (a shape whose element count no memory
// can hold, an "arange" that could never fit), which is exactly where it
// must answer with an error value at once.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "object/decimal.h"
#include "object/native_table.h"
#include "object/object.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/ndarray.h"
#include "plugins/veduveze/parallel.h"

namespace {

using object::ObjectPtr;
using veduveze::ndarray;

// Per program: elements the harness and the results may hold, element
// operations the calls may do, and calls.
constexpr double kMaxElements = 1 << 20;
constexpr double kMaxWork = 1 << 23;
constexpr int kMaxCalls = 24;
// Earlier results (and the arrays built for arguments) that later calls may
// take as arguments.
constexpr size_t kPoolSize = 8;
// Array arguments are compared before and after a call up to this many
// elements in all.
constexpr int64_t kMaxSnapshot = 1 << 17;

struct Stats {
  std::atomic<uint64_t> inputs{0};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> errors{0};
};
Stats gStats;
// Per entry (by index into the sorted names): calls and values other than
// errors, printed with VEDUVEZE_FUZZ_STATS=1 to see what the programs reach.
std::atomic<uint64_t> gEntryCalls[64];
std::atomic<uint64_t> gEntryValues[64];
std::atomic<uint64_t> gEntryNanos[64];
bool gEntryStats = false;

std::shared_ptr<object::NativeTable> gTable;
// VEDUVEZE_FUZZ_TRACE=1 prints each call and its outcome: how a finding is
// read back as a program.
bool gTrace = false;
std::vector<std::string> gNames;  // sorted
// Element counts above this fail any allocation: twice the machine's memory
// (a single mapping beyond memory plus swap is refused).
double gHugeElements = 0;

void printStats() {
  std::fprintf(stderr, "veduveze_fuzz: %llu native calls in %llu programs (%llu errors returned, %llu calls skipped "
               "as too large for a program)\n",
               static_cast<unsigned long long>(gStats.calls.load()),
               static_cast<unsigned long long>(gStats.inputs.load()),
               static_cast<unsigned long long>(gStats.errors.load()),
               static_cast<unsigned long long>(gStats.skipped.load()));
  if (!gEntryStats) return;
  for (size_t i = 0; i < gNames.size(); i++) {
    std::fprintf(stderr, "  %-10s %10llu calls %10llu values %10.3f s\n", gNames[i].c_str(),
                 static_cast<unsigned long long>(gEntryCalls[i].load()),
                 static_cast<unsigned long long>(gEntryValues[i].load()), 1e-9 * static_cast<double>(gEntryNanos[i].load()));
  }
}

[[noreturn]] void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "veduveze_fuzz: %s (in \"%s\")\n", what, name.c_str());
  __builtin_trap();
}

// ---- reading the input ------------------------------------------------------

// Reads the input front to back; past its end every read gives zeros, so any
// prefix of an input is a valid program too.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  uint64_t bits(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }
  // A value in [lo, hi] from as few bytes as the range needs.
  int64_t range(int64_t lo, int64_t hi) {
    uint64_t span = static_cast<uint64_t>(hi - lo);
    int bytes = span < 0x100 ? 1 : span < 0x10000 ? 2 : span < 0x1000000 ? 3 : 8;
    uint64_t v = bits(bytes);
    if (span != UINT64_MAX) v %= span + 1;
    return lo + static_cast<int64_t>(v);
  }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[range(0, static_cast<int64_t>(N) - 1)];
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// ---- the edges of each kind of value ---------------------------------------

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

const int64_t kInts[] = {
    0, 1, -1, 2, 3, 4, 5, -2, -3, -5, -6, 7, 10, 64, 65, 127, 128, 129, 130, 255, 256, 257, 1000,
    16383, 16384, 16385, 65536, 1 << 20, int64_t{1} << 22, int64_t{1} << 31, (int64_t{1} << 31) - 1,
    -(int64_t{1} << 31), int64_t{1} << 32, (int64_t{1} << 32) + 1, int64_t{3037000500}, int64_t{1} << 40,
    int64_t{1} << 53, (int64_t{1} << 53) + 1, int64_t{1} << 62, kI64Max, kI64Max - 1, kI64Min, kI64Min + 1,
    int64_t{9200000000000000000}, -int64_t{9200000000000000000},
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kFloats[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, 2.0, 3.0, -2.5, 0.1, 0.3, 1e-4, 0.9999999999999999, 3.0000000000000004,
    kInf, -kInf, kNaN, -kNaN, std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    1e-320, DBL_MIN, -DBL_MIN, 1e-308, 1e-300, 1e-10, 1e16, 9007199254740992.0, 9007199254740994.0, 9.2e18,
    -9.2e18, 9223372036854775807.0, -9223372036854775808.0, 1.8446744073709552e19, 1e300, 1e308, -1e308,
    DBL_MAX, -DBL_MAX, 16384.0, 130.0, 2.5, 710.0, -745.0, 1e22,
};

const char* const kDigits[] = {
    "0", "1", "-1", "5", "-5", "12345", "-12345", "1250", "9007199254740993", "18446744073709551615",
    "18446744073709551616", "-9223372036854775809", "9223372036854775807",
    ("179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953"
     "514382464234321326889464182768467546329769"),
};

const int32_t kScales[] = {
    0, 1, 2, 3, -1, -2, 16, 17, 20, 300, 308, 309, 324, 330, 400, 1000, -300, -400, -1000, 100000, -100000,
    10000000, 10000001, -10000000, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max() - 1,
    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1,
};

const char* const kTexts[] = {"", "a", "ndarray", "NDARRAY", "1", "NaN", "[1, 2]", "veduveze: ", "\xff\xfe\x00z"};

// Shapes as (rows, cols); cols < 0 makes a 1-D array of `rows`.
struct ShapeCase {
  int64_t rows, cols;
};
const ShapeCase kSmallShapes[] = {
    {0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}, {0, 0}, {2, 0}, {0, 3}, {1, 1}, {2, 2},
    {3, 3},  {4, 4},  {2, 3},  {3, 2},  {1, 3},  {3, 1},  {1, 4}, {4, 1}, {5, 5}, {1, 0}, {0, 1},
};
// On both sides of the grains: 64 rows ("outer"), 256 rows (a matrix times
// one column), 16384 / C + 1 rows (broadcasting), 16384 elements.
const ShapeCase kMediumShapes[] = {
    {63, -1}, {64, -1}, {65, -1}, {130, -1}, {257, -1}, {16, 16}, {255, 3}, {256, 3}, {257, 3},
    {3, 257}, {257, 1}, {1, 257}, {256, 1}, {2, 127}, {30, 30}, {16385, 0}, {0, 16385},
};
const ShapeCase kBigShapes[] = {
    {16383, -1}, {16384, -1}, {16385, -1}, {130, 130}, {1, 16385}, {16385, 1}, {1, 16384}, {16384, 1},
    {128, 129}, {129, 128}, {2, 8193}, {8193, 2}, {257, 64}, {64, 257}, {126, 130}, {127, 130}, {64, 65},
    {65, 64},
};

const int64_t kSquareSizes[] = {16, 63, 64, 65, 127, 130};

// What each entry takes: its argument counts, and a kind per argument (the
// last kind repeats): A an array (after the first, one that fits it), M a
// square matrix, I a small integer (an index, an axis, a count), N a number,
// S a shape, L a nested list. Most calls follow this, so they get past the
// checks to the arithmetic; the rest take any count of any values.
struct Signature {
  const char* name;
  int lo, hi;
  const char* kinds;
};
const Signature kSignatures[] = {
    {"array", 1, 1, "L"},      {"zeros", 1, 1, "S"},    {"ones", 1, 1, "S"},       {"full", 2, 2, "SN"},
    {"eye", 1, 1, "I"},        {"arange", 1, 3, "N"},   {"linspace", 3, 3, "NNI"}, {"reshape", 2, 2, "AS"},
    {"add", 2, 2, "A"},        {"sub", 2, 2, "A"},      {"mul", 2, 2, "A"},        {"div", 2, 2, "A"},
    {"pow", 2, 2, "A"},        {"hypot", 2, 2, "A"},    {"fma", 3, 3, "A"},        {"axpy", 3, 3, "NA"},
    {"sum", 1, 2, "AI"},       {"prod", 1, 2, "AI"},    {"mean", 1, 2, "AI"},      {"min", 1, 2, "AI"},
    {"max", 1, 2, "AI"},       {"matmul", 2, 2, "A"},   {"dot", 2, 2, "A"},        {"solve", 2, 2, "MA"},
    {"get", 2, 3, "AI"},       {"set", 3, 4, "AIIN"},   {"clip", 3, 3, "AN"},      {"outer", 2, 2, "A"},
    {"concat", 2, 2, "A"},     {"add_into", 3, 3, "A"}, {"sub_into", 3, 3, "A"},   {"mul_into", 3, 3, "A"},
    {"div_into", 3, 3, "A"},   {"sqrt_into", 2, 2, "A"}, {"exp_into", 2, 2, "A"},  {"log_into", 2, 2, "A"},
    {"sin_into", 2, 2, "A"},   {"cos_into", 2, 2, "A"}, {"abs_into", 2, 2, "A"},   {"neg_into", 2, 2, "A"},
    {"inv", 1, 1, "M"},        {"det", 1, 1, "M"},      {"trace", 1, 1, "M"},      {"diag", 1, 1, "M"},
    {"transpose", 1, 1, "M"},
};
// The entries not listed take one array.
const Signature kOneArray = {"", 1, 1, "A"};

const Signature& signatureOf(const std::string& name) {
  for (const Signature& s : kSignatures) {
    if (name == s.name) return s;
  }
  return kOneArray;
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Functions that write into an argument.
bool writesArgument(const std::string& name) { return name == "set" || endsWith(name, "_into"); }

const object::Integer* asInteger(const ObjectPtr& o) {
  return o != nullptr && typeid(*o) == typeid(object::Integer) ? static_cast<const object::Integer*>(o.get())
                                                               : nullptr;
}
const object::List* asList(const ObjectPtr& o) {
  return o != nullptr && typeid(*o) == typeid(object::List) ? static_cast<const object::List*>(o.get()) : nullptr;
}

// A tag no array carries: natives that look like arrays but are not.
const char kForeignTag = 0;

// ---- what a call may cost --------------------------------------------------

struct Cost {
  double elements = 0;  // the result's (or a temporary's) element count
  double work = 0;      // element operations
  bool mustRefuse = false;
};

// The element count a shape argument names, or -1 when it is no shape.
double shapeCount(const ObjectPtr& o) {
  if (const object::Integer* i = asInteger(o)) return static_cast<double>(i->Value);
  const object::List* l = asList(o);
  if (l == nullptr || l->Elements.empty() || l->Elements.size() > 2) return -1;
  double n = 1;
  for (const ObjectPtr& e : l->Elements) {
    const object::Integer* i = asInteger(e);
    if (i == nullptr || i->Value < 0) return -1;
    n *= static_cast<double>(i->Value);
  }
  return n;
}

// A constructor's element count: fine within the budget, and a call the
// module must refuse when no memory could hold it; in between (large but
// possible) it is skipped.
Cost constructed(double n) {
  Cost c;
  c.elements = c.work = std::max(n, 0.0);
  c.mustRefuse = n > gHugeElements;
  return c;
}

bool number(const ObjectPtr& o, double* v) { return veduveze::asNumber(o, v); }

// "arange": the number of values when it stays within `cap`; beyond that the
// call must be refused when the range could never fit, and is skipped when it
// merely is large.
Cost arangeCost(object::Args args, double cap) {
  double start = 0, stop = 0, step = 1;
  if (args.size() == 1) {
    if (!number(args[0], &stop)) return {};
  } else if (args.size() == 2 || args.size() == 3) {
    if (!number(args[0], &start) || !number(args[1], &stop)) return {};
    if (args.size() == 3 && (!number(args[2], &step) || step == 0)) return {};
  } else {
    return {};
  }
  double n = 0;
  double v = start;
  while (n <= cap && (step > 0 ? v < stop : v > stop)) {
    n++;
    double next = v + step;
    if (next == v) break;
    v = next;
  }
  if (n <= cap) return {n, n, false};
  long double reach = std::isinf(stop) ? std::copysign(static_cast<long double>(DBL_MAX), stop) : stop;
  long double estimate = (reach - start) / step;
  Cost c;
  c.elements = c.work = cap + 1;
  c.mustRefuse = !(estimate <= 2 * static_cast<long double>(gHugeElements));
  return c;
}

struct ArrDims {
  double rows, cols, size;
  int ndim;
};
bool dims(const ObjectPtr& o, ArrDims* d) {
  const ndarray* a = veduveze::asArray(o);
  if (a == nullptr) return false;
  d->ndim = a->shape.ndim();
  d->rows = d->ndim == 1 ? 1 : static_cast<double>(a->shape[0]);
  d->cols = static_cast<double>(a->shape[d->ndim == 1 ? 0 : 1]);
  d->size = static_cast<double>(a->size());
  return true;
}

Cost costOf(const std::string& name, object::Args args, double elementsLeft) {
  size_t n = args.size();
  if (name == "zeros" || name == "ones") return n == 1 ? constructed(shapeCount(args[0])) : Cost{};
  if (name == "full") return n == 2 ? constructed(shapeCount(args[0])) : Cost{};
  if (name == "eye") {
    const object::Integer* i = n == 1 ? asInteger(args[0]) : nullptr;
    return i ? constructed(static_cast<double>(i->Value) * static_cast<double>(i->Value)) : Cost{};
  }
  if (name == "linspace") {
    const object::Integer* i = n == 3 ? asInteger(args[2]) : nullptr;
    return i ? constructed(static_cast<double>(i->Value)) : Cost{};
  }
  if (name == "arange") return arangeCost(args, elementsLeft);

  ArrDims a{}, b{};
  bool hasA = n >= 1 && dims(args[0], &a);
  bool hasB = n >= 2 && dims(args[1], &b);
  if ((name == "matmul" || name == "dot") && hasA && hasB) {
    if (a.ndim == 1) return {1, a.size, false};
    return {a.rows * b.cols, a.rows * a.cols * b.cols + a.rows * b.cols, false};
  }
  if (name == "outer" && hasA && hasB) return {a.size * b.size, a.size * b.size, false};
  if ((name == "inv" || name == "det" || name == "solve") && hasA) {
    return {a.size + (hasB ? b.size : 0), a.rows * a.size + (hasB ? b.size : 0), false};
  }
  static const char* const kBinary[] = {"add", "sub", "mul", "div", "pow", "hypot"};
  bool binary = std::find_if(std::begin(kBinary), std::end(kBinary),
                             [&](const char* s) { return name == s; }) != std::end(kBinary);
  if (binary && hasA && hasB) {
    double r = std::max(a.rows, b.rows), c = std::max(a.cols, b.cols);
    return {r * c, r * c, false};
  }
  // Everything else is linear in its array arguments (texts and lists
  // included: a handful of allocations per element).
  Cost c;
  for (const ObjectPtr& o : args) {
    ArrDims d;
    if (dims(o, &d)) c.elements += d.size, c.work += d.size;
  }
  return c;
}

// A short text of a value for the trace: never the full text of a huge
// array, list or decimal.
std::string describe(const ObjectPtr& o, int depth = 0) {
  if (o == nullptr) return "<none>";
  if (const ndarray* a = veduveze::asArray(o)) {
    std::string s = "ndarray" + veduveze::FmtArg(a->shape).text() + "{";
    for (int64_t i = 0; i < a->size() && i < 6; i++) s += (i ? ", " : "") + object::Float(a->ptr()[i]).Inspect();
    return s + (a->size() > 6 ? ", ...}" : "}");
  }
  if (const object::List* l = asList(o)) {
    if (depth > 3) return "[...]";
    std::string s = "[";
    for (size_t i = 0; i < l->Elements.size() && i < 8; i++) s += (i ? ", " : "") + describe(l->Elements[i], depth + 1);
    return s + (l->Elements.size() > 8 ? ", ...]" : "]");
  }
  if (auto* d = dynamic_cast<const object::Decimal*>(o.get())) {
    std::string v = d->Value ? d->Value->ToString() : "absent";
    if (v.size() > 24) v = v.substr(0, 12) + "...(" + std::to_string(v.size()) + " digits)";
    return "Decimal(" + v + ", scale " + std::to_string(d->Scale) + ")";
  }
  if (auto* s = dynamic_cast<const object::String*>(o.get())) return object::Repr(*s);
  if (auto* e = dynamic_cast<const object::Error*>(o.get())) return "ERROR(" + e->Message + ")";
  if (auto* f = dynamic_cast<const object::Float*>(o.get())) return f->Inspect() + "f";
  return o->Inspect();
}

// ---- the program -------------------------------------------------------------

class Program {
 public:
  Program(const uint8_t* data, size_t size) : in_(data, size) {}
  ~Program() {
    // Lists made to contain themselves hold their own reference; cut it.
    for (const auto& l : lists_) l->Elements.clear();
  }
  void run();

 private:
  ObjectPtr value(int depth);
  ObjectPtr integer();
  double real();
  ObjectPtr decimal();
  ObjectPtr text();
  ObjectPtr list(int depth);
  ObjectPtr array();
  ObjectPtr arrayOf(veduveze::Shape shape);
  ObjectPtr sibling();
  ObjectPtr foreign();
  ObjectPtr fromPool();
  ObjectPtr typedValue(char kind, int64_t index);
  ObjectPtr number();
  void remember(const ObjectPtr& o);
  void call(size_t entry, std::vector<ObjectPtr> args);

  Reader in_;
  std::vector<ObjectPtr> pool_;
  size_t poolNext_ = 0;
  std::vector<std::shared_ptr<object::List>> lists_;
  // The arguments of the call being built, for arguments that match them.
  std::vector<ObjectPtr>* current_ = nullptr;
  double elements_ = 0;
  double work_ = 0;
};

ObjectPtr Program::integer() {
  switch (in_.range(0, 3)) {
    case 0:
    case 1:
      return object::NewInt(in_.pick(kInts));
    case 2:
      return object::NewInt(in_.range(-8, 300));
    default:
      return object::NewInt(static_cast<int64_t>(in_.bits(8)));
  }
}

double Program::real() {
  switch (in_.range(0, 3)) {
    case 0:
    case 1:
      return in_.pick(kFloats);
    case 2:
      return static_cast<double>(in_.range(-16, 16)) * 0.25;
    default:
      return std::bit_cast<double>(in_.bits(8));
  }
}

ObjectPtr Program::decimal() {
  std::shared_ptr<const object::BigInt> value;
  switch (in_.range(0, 4)) {
    case 0:
      break;  // no Value: zero
    case 1:
    case 2:
      value = std::make_shared<const object::BigInt>(*object::BigInt::FromString(in_.pick(kDigits)));
      break;
    case 3: {
      // A long run of digits: 1 then zeros, or all nines, up to 600 digits.
      size_t len = static_cast<size_t>(in_.range(1, 600));
      std::string s = in_.u8() & 1 ? "1" + std::string(len - 1, '0') : std::string(len, '9');
      if (in_.u8() & 1) s = "-" + s;
      value = std::make_shared<const object::BigInt>(*object::BigInt::FromString(s));
      break;
    }
    default:
      value = std::make_shared<const object::BigInt>(static_cast<int64_t>(in_.bits(8)));
      break;
  }
  int32_t scale = in_.u8() & 1 ? in_.pick(kScales) : static_cast<int32_t>(in_.bits(4));
  return std::make_shared<object::Decimal>(std::move(value), scale);
}

ObjectPtr Program::text() {
  if (in_.u8() & 1) return std::make_shared<object::String>(in_.pick(kTexts));
  std::string s;
  for (int64_t i = 0, n = in_.range(0, 16); i < n; i++) s += static_cast<char>(in_.u8());
  return std::make_shared<object::String>(std::move(s));
}

// Natives that are not this module's arrays, and values that no native
// function takes.
ObjectPtr Program::foreign() {
  switch (in_.range(0, 5)) {
    case 0:
      return std::make_shared<object::Native>(
          "ndarray", object::NativeValue(std::make_shared<ndarray>(), &kForeignTag));
    case 1:
      return std::make_shared<object::Native>("ndarray", object::NativeValue());
    case 2:
      return std::make_shared<object::Native>("matrix", object::NativeValue(std::make_shared<int>(7), &kForeignTag));
    case 3:
      return std::make_shared<object::Error>("veduveze: an earlier failure", object::NewInt(1));
    case 4:
      return nullptr;  // no host value at all: the module guards against it
    default: {
      // A list that contains itself.
      auto l = std::make_shared<object::List>();
      l->Elements.push_back(object::NewInt(1));
      l->Elements.push_back(l);
      lists_.push_back(l);
      return l;
    }
  }
}

ObjectPtr Program::fromPool() {
  if (pool_.empty()) return array();
  return pool_[static_cast<size_t>(in_.range(0, kPoolSize - 1)) % pool_.size()];
}

void Program::remember(const ObjectPtr& o) {
  if (pool_.size() < kPoolSize) {
    pool_.push_back(o);
  } else {
    pool_[poolNext_] = o;
    poolNext_ = (poolNext_ + 1) % kPoolSize;
  }
}

ObjectPtr Program::list(int depth) {
  auto l = std::make_shared<object::List>();
  auto numberValue = [&]() { return number(); };
  switch (in_.range(0, 3)) {
    case 0:  // anything, nested further
      for (int64_t i = 0, n = in_.range(0, 6); i < n; i++) l->Elements.push_back(value(depth + 1));
      break;
    case 1:  // a flat run of numbers
      for (int64_t i = 0, n = in_.range(0, 40); i < n; i++) l->Elements.push_back(numberValue());
      break;
    case 2: {  // rows of numbers, then perhaps one flaw
      int64_t rows = in_.range(0, 5), cols = in_.range(0, 5);
      for (int64_t r = 0; r < rows; r++) {
        auto row = std::make_shared<object::List>();
        for (int64_t c = 0; c < cols; c++) row->Elements.push_back(numberValue());
        l->Elements.push_back(row);
      }
      if (rows == 0) break;
      auto& row = static_cast<object::List&>(*l->Elements[static_cast<size_t>(in_.range(0, rows - 1))]);
      switch (in_.range(0, 5)) {
        case 0:  // ragged: one element more
          row.Elements.push_back(numberValue());
          break;
        case 1:  // ragged: one element fewer
          if (!row.Elements.empty()) row.Elements.pop_back();
          break;
        case 2:  // a scalar row among list rows
          l->Elements[static_cast<size_t>(in_.range(0, rows - 1))] = numberValue();
          break;
        case 3:  // a non-number element, perhaps a list three deep
          if (!row.Elements.empty()) row.Elements[0] = depth < 1 ? list(depth + 2) : text();
          break;
        default:
          break;
      }
      break;
    }
    default:  // shape-like: one to three integers
      for (int64_t i = 0, n = in_.range(1, 3); i < n; i++) l->Elements.push_back(integer());
      break;
  }
  return l;
}

ObjectPtr Program::array() {
  uint8_t tier = in_.u8();
  ShapeCase sc;
  if (tier < 208) {
    // Any shape up to 6 x 6; zeros from the input give a 1-D array of 3.
    sc = tier < 40 ? ShapeCase{(in_.range(0, 6) + 3) % 7, in_.range(-1, 6)} : in_.pick(kSmallShapes);
  } else if (tier < 251) {
    sc = in_.pick(kMediumShapes);
  } else {
    sc = in_.pick(kBigShapes);
  }
  return arrayOf(sc.cols < 0 ? veduveze::Shape(sc.rows) : veduveze::Shape(sc.rows, sc.cols));
}

// An argument that fits the call's earlier ones: the same value again (an
// "_into" destination that is also its operand), or a new array whose shape
// follows the first array argument's, so that shape checks pass and the
// arithmetic behind them runs.
ObjectPtr Program::sibling() {
  const ndarray* first = nullptr;
  if (current_ != nullptr) {
    for (const ObjectPtr& o : *current_) {
      if ((first = veduveze::asArray(o)) != nullptr) break;
    }
  }
  if (first == nullptr) return array();
  int64_t r = first->shape.ndim() == 2 ? first->shape[0] : 1;
  int64_t c = first->shape.ndim() == 2 ? first->shape[1] : first->shape[0];
  switch (in_.range(0, 9)) {
    case 0:
    case 1:
      return (*current_)[static_cast<size_t>(in_.range(0, static_cast<int64_t>(current_->size()) - 1))];
    case 2:
    case 3:
    case 4:
      return arrayOf(first->shape);
    case 5:
      return arrayOf(veduveze::Shape(c, r));  // transposed: matmul's partner
    case 6:
      return arrayOf(veduveze::Shape(r));  // solve's right-hand side
    case 7:
      return arrayOf(veduveze::Shape(c, 1));  // a column, for matmul
    case 8:
      return arrayOf(veduveze::Shape(r, 1));  // a column that broadcasts
    default:
      return arrayOf(veduveze::Shape(1, c));  // a row that broadcasts
  }
}

ObjectPtr Program::arrayOf(veduveze::Shape shape) {
  int64_t n = shape.ndim() == 2 ? shape[0] * shape[1] : shape[0];
  if (elements_ + static_cast<double>(n) > kMaxElements) {
    shape = veduveze::Shape(3);
    n = 3;
  }
  elements_ += static_cast<double>(n);
  veduveze::ArrayOrError r = veduveze::newArray(shape, veduveze::Init::kUninit);
  if (r.err) fail("the harness could not allocate an argument", "");
  double* d = r.arr->ptr();
  int64_t cols = shape.ndim() == 2 ? shape[1] : n;
  // Zeros from the input fill a diagonally dominant matrix.
  switch ((in_.range(0, 7) + 5) % 8) {
    case 0: {
      double v = real();
      for (int64_t i = 0; i < n; i++) d[i] = v;
      break;
    }
    case 1:
      for (int64_t i = 0; i < n; i++) d[i] = static_cast<double>(i);
      break;
    case 2: {
      double start = real(), step = real();
      for (int64_t i = 0; i < n; i++) d[i] = start + static_cast<double>(i) * step;
      break;
    }
    case 3: {
      // Small integers from the input, repeated past its first 64.
      int64_t own = std::min<int64_t>(n, 64);
      for (int64_t i = 0; i < own; i++) d[i] = static_cast<double>(in_.range(-3, 3));
      for (int64_t i = own; i < n; i++) d[i] = d[i % own];
      break;
    }
    case 4: {
      int64_t own = std::min<int64_t>(n, 32);
      for (int64_t i = 0; i < own; i++) d[i] = real();
      for (int64_t i = own; i < n; i++) d[i] = d[i % own];
      break;
    }
    case 5:
      // Diagonally dominant when square, so "inv" and "solve" get through.
      for (int64_t i = 0; i < n; i++) {
        int64_t row = cols > 0 ? i / cols : 0, col = cols > 0 ? i % cols : 0;
        d[i] = row == col ? static_cast<double>(cols) + 1 : static_cast<double>((i * 7) % 5) - 2;
      }
      break;
    case 6: {
      uint64_t x = in_.bits(8) | 1;
      for (int64_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        d[i] = std::bit_cast<double>(x);
      }
      break;
    }
    default: {
      double v = real();
      for (int64_t i = 0; i < n; i++) d[i] = v;
      for (int64_t k = 0, spots = in_.range(1, 4); k < spots && n > 0; k++) {
        d[in_.range(0, n - 1)] = real();
      }
      break;
    }
  }
  ObjectPtr o = veduveze::wrap(std::move(r.arr));
  remember(o);
  return o;
}

ObjectPtr Program::number() {
  switch (in_.range(0, 3)) {
    case 0:
    case 1:
      return std::make_shared<object::Float>(real());
    case 2:
      return integer();
    default:
      return decimal();
  }
}

// An argument of the kind a signature names; see kSignatures.
ObjectPtr Program::typedValue(char kind, int64_t index) {
  switch (kind) {
    case 'A':
      if (index == 0) return in_.u8() & 1 ? fromPool() : array();
      return (in_.u8() & 3) == 3 ? number() : sibling();
    case 'I': {
      if ((in_.u8() & 3) == 3) return integer();
      int64_t v = in_.range(0, 12);  // 0 to 8, then -1 to -4
      return object::NewInt(v <= 8 ? v : 8 - v);
    }
    case 'M': {
      // A square matrix, now and then one past the grains.
      uint8_t tier = in_.u8();
      int64_t n = tier < 250 ? (in_.range(0, 6) + 3) % 7 : in_.pick(kSquareSizes);
      return arrayOf(veduveze::Shape(n, n));
    }
    case 'N':
      return number();
    case 'S': {
      auto small = [&]() -> ObjectPtr {
        return (in_.u8() & 3) == 3 ? integer() : object::NewInt(in_.range(0, 9));
      };
      if (in_.u8() & 1) return small();
      auto l = std::make_shared<object::List>();
      for (int64_t i = 0, n = in_.range(1, 2); i < n; i++) l->Elements.push_back(small());
      return l;
    }
    default:
      return in_.u8() & 1 ? list(0) : number();
  }
}

// Kind 0 is an array (or, within a call built around one, an array that
// fits it), so the zeros read past the end of an input still make calls
// that get past the type checks.
ObjectPtr Program::value(int depth) {
  switch (in_.range(0, 15)) {
    case 0:
      return depth == 0 && current_ != nullptr && !current_->empty() ? sibling() : array();
    case 1:
    case 2:
      return array();
    case 3:
    case 4:
      return integer();
    case 5:
    case 6:
      return std::make_shared<object::Float>(real());
    case 7:
      return decimal();
    case 8:
      return text();
    case 9:
      return object::TheNull();
    case 10:
    case 11:
      if (depth < 3) return list(depth);
      return integer();
    case 12:
      return fromPool();
    case 13:
      return depth == 0 ? sibling() : fromPool();
    case 14:
      return foreign();
    default:
      return std::make_shared<object::Float>(real());
  }
}

// The bits of every array argument, to be compared after the call.
struct Snapshot {
  const ndarray* arr;
  veduveze::Shape shape;
  std::vector<uint64_t> bits;
};

// Whether a call's result must have the same bits when it runs on one
// processor with the baseline kernels: everything but the whole-array folds
// from the grain up, whose partial results combine in the order the workers
// finish.
bool sameOnOneProcessor(const std::string& name, object::Args args) {
  static const char* const kFolds[] = {"sum", "prod", "mean", "var", "std", "norm"};
  bool fold = std::find_if(std::begin(kFolds), std::end(kFolds), [&](const char* s) { return name == s; }) !=
              std::end(kFolds);
  if (!fold) return true;
  for (const ObjectPtr& o : args) {
    const ndarray* a = veduveze::asArray(o);
    if (a != nullptr && a->size() >= veduveze::parThreshold) return false;
  }
  return true;
}

// The call again with one processor and the baseline kernels. The matrix
// products and factorisations keep the kernels' level: theirs round
// differently at each level (the wider ones fuse multiply and add), so only
// the split is checked for them.
ObjectPtr rerunInline(const std::string& name, object::Args args) {
  static const char* const kLevelDependent[] = {"matmul", "dot", "inv", "det", "solve"};
  bool levelDependent = std::find_if(std::begin(kLevelDependent), std::end(kLevelDependent),
                                     [&](const char* s) { return name == s; }) != std::end(kLevelDependent);
  int64_t procs = veduveze::maxProcs;
  veduveze::Isa isa = veduveze::kernelIsa;
  veduveze::maxProcs = 1;
  if (!levelDependent) veduveze::kernelIsa = veduveze::Isa::kBase;
  ObjectPtr again = gTable->entries.at(name)(args);
  veduveze::maxProcs = procs;
  veduveze::kernelIsa = isa;
  return again;
}

uint64_t bitsOf(double v) { return std::bit_cast<uint64_t>(v); }

// The same bits, except that any NaN matches any NaN: no script can tell
// NaNs apart (every one prints "NaN"), and where two NaNs meet in an
// addition the processor keeps whichever the compiler put first, which may
// differ between a vector loop and its scalar tail.
bool sameValue(double a, double b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

std::string hexBits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s (0x%016llx)", object::Float(v).Inspect().c_str(),
                static_cast<unsigned long long>(bitsOf(v)));
  return buf;
}

// "" when two results are the same bit for bit, else the first difference.
std::string differs(const ObjectPtr& a, const ObjectPtr& b) {
  if (a == nullptr || b == nullptr) return "a missing value";
  const ndarray* x = veduveze::asArray(a);
  const ndarray* y = veduveze::asArray(b);
  if (x != nullptr || y != nullptr) {
    if (x == nullptr || y == nullptr || !(x->shape == y->shape) || x->size() != y->size()) return "shapes differ";
    for (int64_t i = 0; i < x->size(); i++) {
      if (!sameValue(x->ptr()[i], y->ptr()[i])) {
        return "element " + std::to_string(i) + ": " + hexBits(x->ptr()[i]) + " vs " + hexBits(y->ptr()[i]);
      }
    }
    return "";
  }
  if (typeid(*a) != typeid(*b)) return a->Type() + " vs " + b->Type();
  if (typeid(*a) == typeid(object::Float)) {
    double u = static_cast<const object::Float&>(*a).Value, v = static_cast<const object::Float&>(*b).Value;
    return sameValue(u, v) ? "" : hexBits(u) + " vs " + hexBits(v);
  }
  if (typeid(*a) == typeid(object::List)) return a->Inspect() == b->Inspect() ? "" : "lists differ";
  return a->Inspect() == b->Inspect() ? "" : a->Inspect() + " vs " + b->Inspect();
}

void checkArray(const ndarray& a, const std::string& name) {
  int nd = a.shape.ndim();
  if (nd != 1 && nd != 2) fail("an array result has neither one nor two dimensions", name);
  for (int64_t d : a.shape) {
    if (d < 0) fail("an array result has a negative dimension", name);
  }
  int64_t size;
  if (!a.shape.checkedSize(&size) || size != a.size()) fail("an array's data does not match its shape", name);
  if (a.ptr() == nullptr) fail("an array result has no data", name);
}

void Program::call(size_t entry, std::vector<ObjectPtr> args) {
  const std::string& name = gNames[entry];
  object::Args span(args);
  Cost cost = costOf(name, span, kMaxElements - elements_);
  if (!cost.mustRefuse && (elements_ + cost.elements > kMaxElements || work_ + cost.work > kMaxWork)) {
    gStats.skipped++;
    if (gTrace) std::fprintf(stderr, "skip %s: too large for one program\n", name.c_str());
    return;
  }
  if (!cost.mustRefuse) {
    elements_ += cost.elements;
    work_ += cost.work;
  }

  std::vector<Snapshot> before;
  bool writes = writesArgument(name);
  if (!writes) {
    int64_t total = 0;
    for (const ObjectPtr& o : args) {
      const ndarray* a = veduveze::asArray(o);
      if (a == nullptr || total + a->size() > kMaxSnapshot) continue;
      total += a->size();
      Snapshot s{a, a->shape, std::vector<uint64_t>(static_cast<size_t>(a->size()))};
      if (a->size() > 0) std::memcpy(s.bits.data(), a->ptr(), s.bits.size() * sizeof(double));
      before.push_back(std::move(s));
    }
  }

  if (gTrace) {
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); i++) text += (i ? ", " : "") + describe(args[i]);
    std::fprintf(stderr, "call %s) ...\n", text.c_str());
  }
  auto start = std::chrono::steady_clock::now();
  ObjectPtr result = gTable->entries.at(name)(span);
  gEntryNanos[entry] += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  gStats.calls++;
  gEntryCalls[entry]++;
  if (result == nullptr) fail("a call returned no value", name);
  if (gTrace) {
    double us = 1e-3 * static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - start).count());
    std::fprintf(stderr, "  -> %s (%.0f us)\n", describe(result).c_str(), us);
  }
  (void)result->Type();
  if (auto* e = dynamic_cast<const object::Error*>(result.get())) {
    gStats.errors++;
    if (e->Message.rfind("veduveze: ", 0) != 0) fail("an error message lacks the \"veduveze: \" prefix", name);
    // Within the budget nothing may run out of memory: an exception that
    // the table's last guard turned into this error is a fault.
    if (!cost.mustRefuse && e->Message == "veduveze: out of memory") fail("out of memory within the budget", name);
  } else {
    gEntryValues[entry]++;
    if (cost.mustRefuse && veduveze::asArray(result) != nullptr && cost.elements > 1e19) {
      fail("an array of more elements than int64 holds came back", name);
    }
  }

  for (const Snapshot& s : before) {
    bool same = s.arr->shape == s.shape && s.arr->size() == static_cast<int64_t>(s.bits.size()) &&
                (s.bits.empty() || std::memcmp(s.bits.data(), s.arr->ptr(), s.bits.size() * sizeof(double)) == 0);
    if (!same) fail("an argument changed under a function that does not write", name);
  }

  if (const ndarray* a = veduveze::asArray(result)) {
    checkArray(*a, name);
    if (endsWith(name, "_into")) {
      if (result != args[0]) fail("an \"_into\" function returned something other than its destination", name);
    } else {
      for (const ObjectPtr& o : args) {
        const ndarray* in = veduveze::asArray(o);
        if (in != nullptr && (in == a || (a->size() > 0 && in->ptr() == a->ptr()))) {
          fail("a result shares its data with an argument", name);
        }
      }
    }
    // Huge arrays that the system happened to map stay out of later calls.
    if (static_cast<double>(a->size()) > kMaxElements) return;
  }
  if (cost.elements <= 1 << 15) (void)result->Inspect();
  if (!writes && !cost.mustRefuse && work_ + cost.work <= kMaxWork && sameOnOneProcessor(name, span)) {
    work_ += cost.work;
    ObjectPtr again = rerunInline(name, span);
    std::string diff = differs(result, again);
    if (!diff.empty()) {
      std::fprintf(stderr, "veduveze_fuzz: %s\n", diff.c_str());
      fail("the result differs when run inline", name);
    }
  }
  remember(result);
}

void Program::run() {
  for (int k = 0; k < kMaxCalls && !in_.empty(); k++) {
    size_t entry = static_cast<size_t>(in_.range(0, static_cast<int64_t>(gNames.size()) - 1));
    const std::string& name = gNames[entry];
    const Signature& sig = signatureOf(name);
    bool typed = (in_.u8() & 3) != 3;
    int64_t nargs = typed ? in_.range(sig.lo, sig.hi) : in_.range(0, 5);
    std::vector<ObjectPtr> args;
    current_ = &args;
    for (int64_t i = 0; i < nargs; i++) {
      size_t last = std::strlen(sig.kinds) - 1;
      char kind = sig.kinds[std::min(static_cast<size_t>(i), last)];
      // "set" ends in its value whatever the count.
      if (name == "set" && i == nargs - 1) kind = 'N';
      args.push_back(typed && (in_.u8() & 7) != 7 ? typedValue(kind, i) : value(0));
    }
    current_ = nullptr;
    call(entry, std::move(args));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gTable = OrvekModule();
  if (gTable == nullptr) fail("OrvekModule returned no table", "");
  for (const auto& [name, fn] : gTable->entries) gNames.push_back(name);
  std::sort(gNames.begin(), gNames.end());
  if (gNames.size() != 63) fail("the table does not have 63 entries", "");
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  gHugeElements = 2.0 * static_cast<double>(pages) * static_cast<double>(page) / sizeof(double);
  const char* trace = std::getenv("VEDUVEZE_FUZZ_TRACE");
  gTrace = trace != nullptr && trace[0] == '1';
  const char* stats = std::getenv("VEDUVEZE_FUZZ_STATS");
  gEntryStats = stats != nullptr && stats[0] == '1';
  std::atexit(printStats);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gStats.inputs++;
  Program(data, size).run();
  return 0;
}
