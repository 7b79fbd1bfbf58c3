#include "plugins/veduveze/buffer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace veduveze {
namespace {

constexpr int64_t kLarge = int64_t{1} << 20;  // 8 MB: a mapping of its own

TEST(Buffer, LargeBuffersAreHugePageAligned) {
  Buffer b;
  ASSERT_TRUE(Buffer::allocate(kLarge, Init::kUninit, &b));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % (uintptr_t{2} << 20), 0u);
  EXPECT_EQ(b.size(), kLarge);
}

TEST(Buffer, ZeroedRequestsNeverSeeReusedMemory) {
  for (Init init : {Init::kZero, Init::kSparse}) {
    for (int64_t n : {kLarge, int64_t{1000}}) {
      for (int round = 0; round < 3; round++) {
        {
          Buffer dirty;
          ASSERT_TRUE(Buffer::allocate(n, Init::kUninit, &dirty));
          for (int64_t i = 0; i < n; i++) dirty[i] = 7.0;
        }
        Buffer z;
        ASSERT_TRUE(Buffer::allocate(n, init, &z));
        for (int64_t i = 0; i < n; i += 4099) ASSERT_EQ(z[i], 0.0) << i;
        ASSERT_EQ(z[n - 1], 0.0);
      }
    }
  }
}

// The kernel's flags for the mapping that holds p: "hg" when advised for huge
// pages, "nh" when kept off them.
std::string MappingFlags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo, hi;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2) {
      inside = lo <= addr && addr < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

// Results written whole keep huge pages; a sparsely written one stays off
// them, and its advice never follows it to the next result of its size.
TEST(Buffer, HugePagesOnlyForBuffersWrittenWhole) {
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) GTEST_SKIP() << "no huge pages";
  struct Case {
    Init init;
    const char* flag;
  };
  for (const Case& c : {Case{Init::kUninit, " hg "}, Case{Init::kZero, " hg "}, Case{Init::kSparse, " nh "}}) {
    Buffer b;
    ASSERT_TRUE(Buffer::allocate(kLarge, c.init, &b));
    EXPECT_NE(MappingFlags(b.data()).find(c.flag), std::string::npos) << static_cast<int>(c.init);
  }
  {
    Buffer sparse;
    ASSERT_TRUE(Buffer::allocate(kLarge, Init::kSparse, &sparse));
    sparse[0] = 1.0;
  }
  Buffer next;
  ASSERT_TRUE(Buffer::allocate(kLarge, Init::kUninit, &next));
  EXPECT_NE(MappingFlags(next.data()).find(" hg "), std::string::npos);
  EXPECT_EQ(MappingFlags(next.data()).find(" nh "), std::string::npos);
}

TEST(Buffer, ReleasedMappingsServeTheNextResultOfTheirSize) {
  double* first;
  {
    Buffer a;
    ASSERT_TRUE(Buffer::allocate(kLarge, Init::kUninit, &a));
    a[kLarge - 1] = 1.0;
    first = a.data();
  }
  Buffer b;
  ASSERT_TRUE(Buffer::allocate(kLarge, Init::kUninit, &b));
  EXPECT_EQ(b.data(), first);
  b[kLarge - 1] = 2.0;  // still mapped and writable
}

TEST(Buffer, ImpossibleSizesFail) {
  Buffer b;
  EXPECT_FALSE(Buffer::allocate(-1, Init::kUninit, &b));
  EXPECT_FALSE(Buffer::allocate(INT64_MAX, Init::kZero, &b));
  EXPECT_FALSE(Buffer::allocate(int64_t{1} << 50, Init::kUninit, &b));
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_TRUE(Buffer::allocate(0, Init::kUninit, &b));
  EXPECT_NE(b.data(), nullptr);
}

}  // namespace
}  // namespace veduveze
