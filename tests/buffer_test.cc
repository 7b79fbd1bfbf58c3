#include "plugins/veduveze/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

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
  for (int round = 0; round < 3; round++) {
    {
      Buffer dirty;
      ASSERT_TRUE(Buffer::allocate(kLarge, Init::kUninit, &dirty));
      for (int64_t i = 0; i < kLarge; i++) dirty[i] = 7.0;
    }
    Buffer z;
    ASSERT_TRUE(Buffer::allocate(kLarge, Init::kZero, &z));
    for (int64_t i = 0; i < kLarge; i += 4099) ASSERT_EQ(z[i], 0.0) << i;
    ASSERT_EQ(z[kLarge - 1], 0.0);
  }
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
