// The dense kernels built for the "base" level (flags and Eigen namespace in
// CMakeLists.txt).
#define VEDUVEZE_DENSE_TABLE kBaseKernels
#define VEDUVEZE_DENSE_LEVEL "base"
#include "plugins/veduveze/dense/kernels_impl.h"
