#include "plugins/veduveze/dense/kernels.h"

#include "plugins/veduveze/kernel.h"

namespace veduveze::dense {

const DenseKernels& denseKernels() {
  switch (kernelIsa) {
    case Isa::kAvx512:
      return kAvx512Kernels;
    case Isa::kAvx2:
      return kAvx2Kernels;
    case Isa::kBase:
      break;
  }
  return kBaseKernels;
}

}  // namespace veduveze::dense
