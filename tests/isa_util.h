// A fixture that runs a test once per instruction-set level of the kernels,
// skipping the levels this processor lacks.
#ifndef VEDUVEZE_TESTS_ISA_UTIL_H_
#define VEDUVEZE_TESTS_ISA_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "plugins/veduveze/kernel.h"

namespace veduveze::testing {

class EachIsa : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (GetParam() > detectIsa()) GTEST_SKIP() << "this processor lacks the level";
    kernelIsa = GetParam();
  }
  void TearDown() override { kernelIsa = saved_; }

 private:
  Isa saved_ = kernelIsa;
};

inline std::string IsaName(const ::testing::TestParamInfo<Isa>& info) {
  switch (info.param) {
    case Isa::kAvx512:
      return "Avx512";
    case Isa::kAvx2:
      return "Avx2";
    case Isa::kBase:
      break;
  }
  return "Base";
}

// Instantiates the EachIsa-derived fixture `fixture` for every level.
#define INSTANTIATE_EACH_ISA(fixture) \
  INSTANTIATE_TEST_SUITE_P(Levels, fixture, ::testing::Values(Isa::kBase, Isa::kAvx2, Isa::kAvx512), IsaName)

}  // namespace veduveze::testing

#endif  // VEDUVEZE_TESTS_ISA_UTIL_H_
