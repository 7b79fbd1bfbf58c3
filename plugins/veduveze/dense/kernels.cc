#include "plugins/veduveze/dense/kernels.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include "plugins/veduveze/kernel.h"

namespace veduveze::dense {

namespace {

// Scratch memory up to this many bytes stays with its thread.
constexpr size_t kKeep = size_t{4} << 20;

// A mapping of its own rather than heap memory: page-aligned, and its
// failure is the address space running out, not a heap arena's reserve
// hiding it until later.
struct Scratch {
  void* p = nullptr;
  size_t bytes = 0;
  void release() {
    if (p != nullptr) munmap(p, bytes);
    p = nullptr;
    bytes = 0;
  }
  ~Scratch() { release(); }
};

}  // namespace

double* scratch(int64_t n) {
  thread_local Scratch s;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t need = (static_cast<size_t>(n < 1 ? 1 : n) * sizeof(double) + page - 1) / page * page;
  if (need <= s.bytes && (s.bytes <= kKeep || need > kKeep)) return static_cast<double*>(s.p);
  s.release();
  void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  s.p = p;
  s.bytes = need;
  return static_cast<double*>(p);
}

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
