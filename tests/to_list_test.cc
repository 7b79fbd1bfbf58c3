#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// (Named for the ThreadSanitizer pass, which runs the *Parallel* suites.)
// Floats of a long list share slabs: each must outlive the list and its
// neighbours for as long as something holds it, wherever it is let go.
TEST(ToListParallel, ElementsOutliveTheirListAndSlab) {
  const int64_t n = 10000;  // more than one slab
  ObjectPtr a = Call("arange", {I(n)});
  ObjectPtr halves = Call("div", {a, F(2)});
  std::vector<ObjectPtr> kept;
  {
    ObjectPtr list = Call("to_list", {halves});
    auto& elems = static_cast<object::List*>(list.get())->Elements;
    ASSERT_EQ(static_cast<int64_t>(elems.size()), n);
    for (int64_t i = 1; i < n; i += 997) kept.push_back(elems[static_cast<size_t>(i)]);
  }
  // Later lists reuse the slabs that are free, never the held ones.
  for (int rep = 0; rep < 3; rep++) Call("to_list", {Call("mul", {halves, F(3)})});
  int64_t i = 1;
  for (const ObjectPtr& o : kept) {
    EXPECT_EQ(Show(o), Show(num(static_cast<double>(i) / 2)));
    EXPECT_EQ(o->Type(), i % 2 ? "FLOAT" : "INTEGER");
    i += 997;
  }
  // Let go on other threads, all at once.
  std::vector<std::thread> threads;
  for (ObjectPtr& o : kept) threads.emplace_back([o = std::move(o)]() mutable { o.reset(); });
  for (std::thread& t : threads) t.join();
}

TEST(ToListParallel, ListsOfManyThreadsAtOnce) {
  ObjectPtr a = Call("linspace", {F(0.5), F(100.5), I(5000)});
  std::string want = Show(Call("to_list", {a}));
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); t++) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 5; rep++) got[t] = Show(Call("to_list", {a}));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace veduveze::testing
