// The host value types: type names, texts, shared integers, the null value,
// string hashes, errors, natives and Repr.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "object/decimal.h"
#include "object/object.h"
#include "object/text.h"

// Every allocation through the global operator new is counted, so the tests
// can see that NewInt allocates nothing for -5..256. (The library's
// make_shared calls resolve to these replacements too.)
namespace {
std::atomic<long> gNews{0};
}
void* operator new(std::size_t n) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using object::ObjectPtr;

ObjectPtr Str(std::string s) { return std::make_shared<object::String>(std::move(s)); }
ObjectPtr Flt(double v) { return std::make_shared<object::Float>(v); }
ObjectPtr Lst(std::vector<ObjectPtr> e) { return std::make_shared<object::List>(std::move(e)); }
ObjectPtr Nat(std::string kind) { return std::make_shared<object::Native>(std::move(kind), object::NativeValue()); }

TEST(ObjectValue, TypeNamesAndTexts) {
  struct Case {
    ObjectPtr obj;
    const char* type;
    const char* text;
  };
  const Case cases[] = {
      {object::NewInt(0), "INTEGER", "0"},
      {object::NewInt(-42), "INTEGER", "-42"},
      {object::NewInt(1000), "INTEGER", "1000"},
      {object::NewInt(std::numeric_limits<int64_t>::max()), "INTEGER", "9223372036854775807"},
      {object::NewInt(std::numeric_limits<int64_t>::min()), "INTEGER", "-9223372036854775808"},
      {Flt(2.5), "FLOAT", "2.5"},
      {Flt(100), "FLOAT", "100.0"},
      {std::make_shared<object::Decimal>(std::make_shared<const object::BigInt>(12345), 2), "DECIMAL", "123.45"},
      {Str("a \"b\"\n"), "STRING", "a \"b\"\n"},
      {object::TheNull(), "NULL", "null"},
      {Lst({}), "LIST", "[]"},
      {std::make_shared<object::Error>("boom"), "ERROR", "ERROR: boom"},
      {Nat("ndarray"), "NDARRAY", "<ndarray>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.obj->Type(), c.type) << c.text;
    EXPECT_EQ(c.obj->Inspect(), c.text) << c.type;
  }
}

TEST(ObjectValue, NewIntSharesMinus5To256) {
  for (int64_t v = -5; v <= 256; ++v) {
    auto a = object::NewInt(v);
    auto b = object::NewInt(v);
    ASSERT_EQ(a->Value, v);
    EXPECT_EQ(a.get(), b.get()) << v;
  }
  EXPECT_EQ(object::NewInt(7).get(), object::NewInt(7).get());
  EXPECT_EQ(object::NewInt(-5).get(), object::NewInt(-5).get());
  EXPECT_EQ(object::NewInt(256).get(), object::NewInt(256).get());
  for (int64_t v : {int64_t{-6}, int64_t{257}, int64_t{1} << 40, std::numeric_limits<int64_t>::min()}) {
    auto a = object::NewInt(v);
    auto b = object::NewInt(v);
    EXPECT_NE(a.get(), b.get()) << v;
    EXPECT_EQ(a->Value, v);
    EXPECT_EQ(b->Value, v);
  }
}

TEST(ObjectValue, NewIntAllocatesNothingForSharedRange) {
  long before = gNews.load();
  for (int round = 0; round < 3; ++round)
    for (int64_t v = -5; v <= 256; ++v) {
      auto p = object::NewInt(v);
      ASSERT_EQ(p->Value, v);
    }
  EXPECT_EQ(gNews.load() - before, 0);
  before = gNews.load();
  auto p = object::NewInt(257);
  EXPECT_GE(gNews.load() - before, 1);  // a fresh Integer outside the range
}

TEST(ObjectValue, TheNullIsOneInstance) {
  auto a = object::TheNull();
  auto b = object::TheNull();
  EXPECT_EQ(a.get(), b.get());
  long before = gNews.load();
  auto c = object::TheNull();
  EXPECT_EQ(gNews.load() - before, 0);
  EXPECT_EQ(c->Inspect(), "null");
}

TEST(ObjectValue, StringHash) {
  EXPECT_EQ(object::String("").Hash(), 2166136261u);
  EXPECT_EQ(object::String("abc").Hash(), 440920331u);
  EXPECT_EQ(object::fnv32(""), 2166136261u);
  EXPECT_EQ(object::fnv32("abc"), 440920331u);
  // A text whose FNV-1a hash is 0 hashes to 1.
  const std::string zero("arp\xc9\x96y", 6);
  EXPECT_EQ(object::fnv32(zero), 0u);
  object::String z(zero);
  EXPECT_EQ(z.Hash(), 1u);
  EXPECT_EQ(z.Hash(), 1u);  // cached
  // Bytes, not characters, and NUL bytes count.
  EXPECT_NE(object::String(std::string("a\0b", 3)).Hash(), object::String("ab").Hash());
  object::String s("");
  EXPECT_EQ(s.Hash(), 2166136261u);
  EXPECT_EQ(s.Hash(), 2166136261u);
}

TEST(ObjectValue, StringHashConcurrent) {
  object::String s(std::string(100000, 'x') + "tail");
  const uint32_t want = object::fnv32(s.Value);
  std::vector<std::thread> threads;
  std::vector<uint32_t> got(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) got[t] = s.Hash();
    });
  for (auto& th : threads) th.join();
  for (uint32_t h : got) EXPECT_EQ(h, want);
}

TEST(ObjectValue, ErrorCaughtValue) {
  object::Error bare("bad thing");
  auto a = bare.CaughtValue();
  auto b = bare.CaughtValue();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a.get(), b.get());  // a new String at each call
  auto* s = dynamic_cast<object::String*>(a.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Value, "bad thing");
  EXPECT_EQ(s->Hash(), object::fnv32("bad thing"));

  auto carried = object::NewInt(1234);
  object::Error withValue("ignored", carried);
  EXPECT_EQ(withValue.CaughtValue().get(), carried.get());
  EXPECT_EQ(withValue.CaughtValue().get(), carried.get());
  EXPECT_EQ(withValue.Inspect(), "ERROR: ignored");
}

TEST(ObjectValue, NativeTypeUpperCase) {
  struct Case {
    const char* kind;
    const char* type;
  };
  const Case cases[] = {
      {"ndarray", "NDARRAY"},
      {"", ""},
      {"ND_ARRAY-2 X", "ND_ARRAY-2 X"},  // no lower-case letters: unchanged
      {"MiXeD.kind9", "MIXED.KIND9"},
      {"caf\xc3\xa9", "CAF\xc3\x89"},                   // é -> É
      {"stra\xc3\x9f" "e", "STRA\xc3\x9f" "E"},         // ß has no simple upper case
      {"\xc7\x85", "\xc7\x84"},                         // ǅ -> Ǆ
      {"\xc5\xbf", "S"},                                // ſ -> S
      {"\xce\x90", "\xce\x90"},                         // ΐ: no simple mapping
      {"\xef\xac\x80", "\xef\xac\x80"},                 // ﬀ: no simple mapping
      {"\xe1\x83\x90", "\xe1\xb2\x90"},                 // Georgian an -> Mtavruli (Unicode 11)
      {"\xea\x9f\x81", "\xea\x9f\x80"},                 // U+A7C1 -> U+A7C0 (Unicode 14)
      {"a\xff" "b", "A\xef\xbf\xbd" "B"},               // invalid byte -> U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},         // truncated: one U+FFFD per byte
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdX"},  // surrogate
      {"\xf0\x9f\x98\x80z", "\xf0\x9f\x98\x80Z"},       // U+1F600 stays
  };
  for (const Case& c : cases) {
    object::Native n(c.kind, object::NativeValue());
    EXPECT_EQ(n.Type(), c.type) << c.kind;
    EXPECT_EQ(n.Inspect(), std::string("<") + c.kind + ">");
  }
}

TEST(ObjectValue, NativeValuePayloadByTag) {
  static const char myTag = 0, otherTag = 0;
  auto payload = std::make_shared<int>(42);
  object::Native n("thing", object::NativeValue(payload, &myTag));
  EXPECT_EQ(n.Value.Get(&myTag), payload.get());
  EXPECT_EQ(n.Value.Get(&otherTag), nullptr);
  EXPECT_EQ(n.Value.Get(nullptr), nullptr);
  EXPECT_FALSE(n.Value.empty());
  EXPECT_TRUE(object::NativeValue().empty());
}

TEST(ObjectValue, ReprAndListText) {
  EXPECT_EQ(object::Repr(object::String("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(object::Repr(*object::NewInt(3)), "3");
  EXPECT_EQ(object::Repr(*object::TheNull()), "null");
  EXPECT_EQ(object::Repr(*Nat("ndarray")), "<ndarray>");
  EXPECT_EQ(object::Repr(object::Error("e")), "ERROR: e");

  struct Case {
    ObjectPtr list;
    const char* text;
  };
  const Case cases[] = {
      {Lst({object::NewInt(1), object::TheNull(), Flt(2.5), Lst({object::NewInt(3), Flt(4.5)})}),
       "[1, null, 2.5, [3, 4.5]]"},
      {Lst({Lst({})}), "[[]]"},
      {Lst({}), "[]"},
      {Lst({Str("a"), Lst({Lst({Str("x\ny")})})}), "[\"a\", [[\"x\\ny\"]]]"},  // quoted at every depth
      {Lst({std::make_shared<object::Error>("oops"), Nat("ndarray")}), "[ERROR: oops, <ndarray>]"},
      {Lst({Flt(1e16), Flt(-0.0), Str("")}), "[1e+16, -0.0, \"\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.list->Inspect(), c.text);
  // A String prints without quotes on its own.
  EXPECT_EQ(Str("x\"y")->Inspect(), "x\"y");
}

TEST(ObjectValue, SelfContainingListStops) {
  auto outer = std::make_shared<object::List>();
  auto inner = std::make_shared<object::List>(std::vector<ObjectPtr>{object::NewInt(1)});
  outer->Elements.push_back(inner);
  inner->Elements.push_back(outer);
  outer->Elements.push_back(outer);
  EXPECT_EQ(outer->Inspect(), "[[1, [...]], [...]]");
  // The same list twice side by side is not a cycle.
  auto leaf = std::make_shared<object::List>(std::vector<ObjectPtr>{object::NewInt(2)});
  EXPECT_EQ(Lst({leaf, leaf})->Inspect(), "[[2], [2]]");
  // Break the cycle so that the lists are freed.
  inner->Elements.clear();
  outer->Elements.clear();
}

// Lists nested a million deep (what `a = [a]` line after line makes) print
// and free without recursing on the C stack, which would overflow long before.
constexpr int kDeep = 1'000'000;

std::shared_ptr<object::List> Nest(ObjectPtr inner, int depth) {
  auto l = std::make_shared<object::List>(std::vector<ObjectPtr>{std::move(inner)});
  for (int i = 1; i < depth; ++i) l = std::make_shared<object::List>(std::vector<ObjectPtr>{l});
  return l;
}

TEST(ObjectValue, DeepListPrintsAndFrees) {
  auto deep = Nest(Str("x"), kDeep);
  EXPECT_EQ(deep->Inspect(), std::string(kDeep, '[') + "\"x\"" + std::string(kDeep, ']'));
  EXPECT_EQ(object::Repr(*deep).size(), 2u * kDeep + 3);
  deep.reset();  // freed here, a million levels

  // Each level with siblings before and after the nested list.
  auto l = std::make_shared<object::List>();
  for (int i = 0; i < kDeep; ++i)
    l = std::make_shared<object::List>(std::vector<ObjectPtr>{object::NewInt(1), l, Lst({})});
  std::string text = l->Inspect();
  EXPECT_EQ(text.substr(0, 12), "[1, [1, [1, ");
  EXPECT_EQ(text.substr(text.size() - 12), "]], []], []]");
  l.reset();
}

TEST(ObjectValue, DeepListSharedPartsSurvive) {
  // A part still held elsewhere is not freed with the list around it, and a
  // list dropped on another thread frees there.
  auto shared = Nest(object::NewInt(7), 1000);
  std::weak_ptr<object::List> watch = shared;
  auto outer = Nest(shared, kDeep);
  std::weak_ptr<object::List> watchOuter = outer;
  outer.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(shared->Inspect(), std::string(1000, '[') + "7" + std::string(1000, ']'));
  EXPECT_TRUE(watchOuter.expired());

  auto other = Nest(shared, kDeep);
  shared.reset();
  std::thread([l = std::move(other)]() mutable { l.reset(); }).join();
  EXPECT_TRUE(watch.expired());
}

TEST(ObjectValue, DeepSelfContainingListStops) {
  auto top = std::make_shared<object::List>();
  auto bottom = Nest(top, kDeep);
  top->Elements.push_back(bottom);
  std::string text = top->Inspect();
  EXPECT_EQ(text, std::string(kDeep + 1, '[') + "[...]" + std::string(kDeep + 1, ']'));
  top->Elements.clear();  // break the cycle
}

TEST(ObjectValue, AbsentListElement) {
  EXPECT_EQ(Lst({object::NewInt(1), nullptr})->Inspect(), "[1, <nil>]");
}

// The vtables and type_info of the value model are defined and exported by
// liborvek_object.so (its virtuals are out of line), so a module built with
// -fvisibility=hidden binds to them instead of emitting its own.
TEST(ObjectValue, TypeInfoLivesInTheLibrary) {
  void* lib = dlopen("liborvek_object.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "liborvek_object.so is not loaded";
  for (const char* name : {"Object", "Integer", "Float", "String", "Null", "List", "Error", "Native", "Decimal"}) {
    const std::string mangled = "N6object" + std::to_string(std::string(name).size()) + name + "E";
    for (const char* prefix : {"_ZTI", "_ZTV"}) {
      const std::string sym = prefix + mangled;
      void* addr = dlsym(lib, sym.c_str());
      ASSERT_NE(addr, nullptr) << sym;
      Dl_info info{};
      ASSERT_NE(dladdr(addr, &info), 0) << sym;
      EXPECT_NE(std::string(info.dli_fname).find("liborvek_object"), std::string::npos)
          << sym << " in " << info.dli_fname;
    }
  }
  dlclose(lib);
  ObjectPtr p = object::NewInt(5);  // made inside the library
  EXPECT_NE(dynamic_cast<object::Integer*>(p.get()), nullptr);
  EXPECT_EQ(dynamic_cast<object::Float*>(p.get()), nullptr);
  EXPECT_TRUE(typeid(*p) == typeid(object::Integer));
  ObjectPtr e = std::make_shared<object::Error>("x").get()->CaughtValue();  // a String made inside
  EXPECT_TRUE(typeid(*e) == typeid(object::String));
}

}  // namespace
