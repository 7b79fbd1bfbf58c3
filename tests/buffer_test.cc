#include "plugins/veduveze/buffer.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/test_util.h"

namespace veduveze {
namespace {

using testing::InChild;
using testing::LimitAddressSpace;
using testing::MappedBytes;

constexpr int64_t kLarge = int64_t{1} << 20;  // 8 MB: a mapping of its own
constexpr int64_t kMid = 100000;              // 800 KB: a warm block

TEST(Buffer, LargeBuffersAreHugePageAligned) {
  Buffer b;
  ASSERT_TRUE(Buffer::allocate(kLarge, Init::kUninit, &b));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % (uintptr_t{2} << 20), 0u);
  EXPECT_EQ(b.size(), kLarge);
}

TEST(Buffer, ZeroedRequestsNeverSeeReusedMemory) {
  for (Init init : {Init::kZero, Init::kTouched, Init::kSparse}) {
    for (int64_t n : {kLarge, kMid, int64_t{1000}}) {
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
  for (const Case& c : {Case{Init::kUninit, " hg "}, Case{Init::kZero, " hg "}, Case{Init::kTouched, " hg "},
                        Case{Init::kSparse, " nh "}}) {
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

// Where a written buffer of n elements was, once it has been released.
double* ReleasedAt(int64_t n) {
  Buffer a;
  if (!Buffer::allocate(n, Init::kUninit, &a)) return nullptr;
  a[n - 1] = 1.0;
  return a.data();
}

TEST(Buffer, ReleasedMappingsServeTheNextResultOfTheirSize) {
  double* first = ReleasedAt(kLarge);
  ASSERT_NE(first, nullptr);
  Buffer b;
  ASSERT_TRUE(Buffer::allocate(kLarge, Init::kUninit, &b));
  EXPECT_EQ(b.data(), first);
  b[kLarge - 1] = 2.0;  // still mapped and writable
}

// A released block serves the next result of its size class, not a longer one.
TEST(Buffer, ReleasedMidSizeBlocksServeTheResultsTheyFit) {
  double* first = ReleasedAt(kMid);
  ASSERT_NE(first, nullptr);
  Buffer b, c;
  ASSERT_TRUE(Buffer::allocate(kMid + 10000, Init::kUninit, &b));
  EXPECT_EQ(b.data(), first);
  b[kMid + 9999] = 2.0;
  ASSERT_TRUE(Buffer::allocate(kMid + 40000, Init::kUninit, &c));
  EXPECT_NE(c.data(), first);
  c[kMid + 39999] = 3.0;
}

long MinorFaults() {
  struct rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// A heap tuned to give memory back at once (its top trimmed after every
// free, every block from 64 KB mapped and unmapped) must not cost a
// mid-size result fresh pages: once warm, a buffer written whole, released
// and taken again faults no page. In a child, whose tuning stays its own.
TEST(Buffer, MidSizeBuffersStayWarmWhateverTheHeapTuning) {
  int status = InChild([] {
    mallopt(M_MMAP_THRESHOLD, 64 << 10);
    mallopt(M_TRIM_THRESHOLD, 0);
    const int64_t sizes[] = {8192, kMid, 500000};
    for (int k = 0; k < 3; k++) {
      int64_t n = sizes[k];
      auto cycle = [n] {
        Buffer b;
        if (!Buffer::allocate(n, Init::kUninit, &b)) return false;
        for (int64_t i = 0; i < n; i++) b[i] = static_cast<double>(i);
        return true;
      };
      if (!cycle()) return 10 + k;
      long before = MinorFaults();
      for (int round = 0; round < 3; round++) {
        if (!cycle()) return 10 + k;
      }
      if (MinorFaults() != before) return 20 + k;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1x: allocation failed, 2x: pages faulted again, for size x";
}

// A request that finds no address space left gives the kept blocks back
// and tries again, so memory kept warm never turns into a refusal.
TEST(Buffer, KeptBlocksGiveWayToARequestThatFindsNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit leaves";
#else
  int status = InChild([] {
    // A mid-size and a large request, each with 32 MB of warm blocks of
    // 4 MB and an 8 MB large mapping kept, and no room for it besides.
    for (int64_t n : {int64_t{150000}, kLarge + 1}) {
      if (!LimitAddressSpace(RLIM_INFINITY)) return 2;
      {
        Buffer held[9];
        for (int i = 0; i < 8; i++) {
          if (!Buffer::allocate(450000, Init::kUninit, &held[i])) return 1;
        }
        if (!Buffer::allocate(kLarge, Init::kUninit, &held[8])) return 1;
      }
      if (!LimitAddressSpace(MappedBytes() + (size_t{1} << 20))) return 2;
      Buffer b;
      if (!Buffer::allocate(n, Init::kZero, &b) || b[n - 1] != 0.0) return n == kLarge + 1 ? 4 : 3;
    }
    Buffer huge;
    if (Buffer::allocate(int64_t{1} << 27, Init::kUninit, &huge)) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: no memory before the limit, 2: setrlimit failed, 3: the mid-size request refused, "
                          "4: the large one refused, 5: 1 GB granted under the limit";
#endif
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
