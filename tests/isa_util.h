// Tests that run once per instruction-set level of the kernels. A level this
// processor lacks is reported as skipped, not passed.
#ifndef VEDUVEZE_TESTS_ISA_UTIL_H_
#define VEDUVEZE_TESTS_ISA_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "plugins/veduveze/kernel.h"
#include "tests/test_util.h"

namespace veduveze::testing {

inline std::string IsaName(Isa isa) {
  switch (isa) {
    case Isa::kAvx512:
      return "Avx512";
    case Isa::kAvx2:
      return "Avx2";
    case Isa::kBase:
      break;
  }
  return "Base";
}

// The fixture of a test run at each level: kernelIsa is GetParam() for the
// test body and restored afterwards.
class AtEachIsa : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (GetParam() > detectIsa()) GTEST_SKIP() << "this processor lacks " << IsaName(GetParam());
    kernelIsa = GetParam();
  }
  void TearDown() override { kernelIsa = saved_; }

 private:
  Isa saved_ = kernelIsa;
};

}  // namespace veduveze::testing

// Instantiates the AtEachIsa suite `suite` for every level, named by level.
#define VEDUVEZE_AT_EACH_ISA(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(Isa, suite, ::testing::Values(::veduveze::Isa::kBase, ::veduveze::Isa::kAvx2, \
                                                         ::veduveze::Isa::kAvx512),                 \
                           [](const ::testing::TestParamInfo<::veduveze::Isa>& i) {                \
                             return ::veduveze::testing::IsaName(i.param);                          \
                           })

#endif  // VEDUVEZE_TESTS_ISA_UTIL_H_
