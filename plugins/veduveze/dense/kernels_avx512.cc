// The dense kernels built for the "avx512" level (flags and Eigen namespace in
// CMakeLists.txt).
#define VEDUVEZE_DENSE_TABLE kAvx512Kernels
#define VEDUVEZE_DENSE_LEVEL "avx512"
#include "plugins/veduveze/dense/kernels_impl.h"
