/*
 * Tests the module's entry table and its conversions: empty calls must yield prefixed error
 * values, each OrvekModule call must give its own table, arrays must be recognised only under the
 * exact kind and payload tag, and number conversion and error formatting must follow fixed rules.
 */
#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// With an empty argument list, each entry must still return a value of type ERROR whose text
// starts with the module prefix; rfind at position 0 is a starts-with test.
TEST(Module, EveryEntryReturnsAnErrorValueForNoArguments) {
  auto table = OrvekModule();
  ASSERT_NE(table, nullptr);
  for (auto& [name, fn] : table->entries) {
    ObjectPtr r = fn(object::Args());
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->Type(), "ERROR") << name;
    EXPECT_EQ(ErrorOf(r).rfind("veduveze: ", 0), 0u) << name;
  }
}

// Erasing from one table must not show in the other, so the two tables share no entry map.
TEST(Module, EachCallBuildsAnIndependentTable) {
  auto a = OrvekModule();
  auto b = OrvekModule();
  ASSERT_NE(a, b);
  a->entries.erase("zeros");
  EXPECT_EQ(a->entries.count("zeros"), 0u);
  EXPECT_EQ(b->entries.count("zeros"), 1u);
}

TEST(Module, ArraysTravelAsNativeValues) {
  ObjectPtr a = Call("zeros", {I(2)});
  EXPECT_EQ(a->Type(), "NDARRAY");
  EXPECT_EQ(a->Inspect(), "<ndarray>");
  // Only this module's payload counts as an array, and only under its kind.
  auto foreign = std::make_shared<object::Native>(
      "ndarray", object::NativeValue(std::make_shared<ndarray>(), reinterpret_cast<const void*>(&typeid(int))));
  // The payload is an ndarray, but its type tag is that of int, so it is refused.
  EXPECT_EQ(asArray(foreign), nullptr);
  auto* n = static_cast<object::Native*>(a.get());
  // The kind must match exactly: an uppercase kind or a trailing space is refused, and so is an
  // empty value.
  EXPECT_EQ(asArray(std::make_shared<object::Native>("NDARRAY", n->Value)), nullptr);
  EXPECT_EQ(asArray(std::make_shared<object::Native>("ndarray ", n->Value)), nullptr);
  EXPECT_NE(asArray(std::make_shared<object::Native>("ndarray", n->Value)), nullptr);
  EXPECT_EQ(asArray(std::make_shared<object::Native>("ndarray", object::NativeValue())), nullptr);
}

TEST(Conversions, AsNumberAndNum) {
  double v;
  // 2^53 + 1 has no exact double, so it rounds to 2^53 (9007199254740992).
  EXPECT_TRUE(asNumber(I((int64_t{1} << 53) + 1), &v));
  EXPECT_EQ(v, 9007199254740992.0);
  EXPECT_TRUE(asNumber(F(NAN), &v));
  EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(asNumber(D("-5", 2), &v));
  EXPECT_EQ(v, -0.05);
  EXPECT_FALSE(asNumber(S("1"), &v));
  EXPECT_FALSE(asNumber(Null(), &v));
  EXPECT_FALSE(asNumber(Arr({1}), &v));
  EXPECT_FALSE(asNumber(nullptr, &v));

  // Whole doubles in the shared range come back as the same object that NewInt returns, and -0.0
  // maps to 0.
  EXPECT_EQ(num(3.0), object::NewInt(3));
  EXPECT_EQ(num(-0.0), object::NewInt(0));
  struct Case {
    double v;
    const char* type;
    const char* text;
  };
  // The integer cut-off lies below 9.2e18: that value stays FLOAT, while the double just under it
  // converts to INTEGER.
  const Case cases[] = {
      {257, "INTEGER", "257"},     {-6, "INTEGER", "-6"},      {1e19, "FLOAT", "1e+19"},
      {9.2e18, "FLOAT", "9.2e+18"}, {-9.2e18, "FLOAT", "-9.2e+18"}, {NAN, "FLOAT", "NaN"},
      {2.5, "FLOAT", "2.5"},        {std::nextafter(9.2e18, 0), "INTEGER", "9199999999999998976"},
  };
  for (const Case& c : cases) {
    ObjectPtr o = num(c.v);
    EXPECT_EQ(o->Type(), c.type) << c.text;
    EXPECT_EQ(o->Inspect(), c.text);
  }
  EXPECT_NE(num(257), num(257));  // outside the shared range: fresh values
}

TEST(Conversions, ErrfFormats) {
  EXPECT_EQ(ErrorOf(errf("reshape: cannot reshape size %d into %v", int64_t{6}, Shape(4, 2))),
            "veduveze: reshape: cannot reshape size 6 into [4 2]");
  EXPECT_EQ(ErrorOf(errf("%s expects 1 ndarray", "shape")), "veduveze: shape expects 1 ndarray");
  EXPECT_EQ(ErrorOf(errf("no placeholders")), "veduveze: no placeholders");
  ObjectPtr x = errf("x");
  auto* e = dynamic_cast<object::Error*>(x.get());
  ASSERT_NE(e, nullptr);
  // A value made by errf carries no wrapped Value.
  EXPECT_EQ(e->Value, nullptr);
}

}  // namespace
}  // namespace veduveze::testing
