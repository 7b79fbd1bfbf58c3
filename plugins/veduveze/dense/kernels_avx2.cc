// The dense kernels built for the "avx2" level (flags and Eigen namespace in
// CMakeLists.txt).
#define VEDUVEZE_DENSE_TABLE kAvx2Kernels
#define VEDUVEZE_DENSE_LEVEL "avx2"
#include "plugins/veduveze/dense/kernels_impl.h"
