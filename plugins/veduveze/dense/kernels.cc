#include "plugins/veduveze/dense/kernels.h"

#include <pthread.h>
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
//
// Trivially destructible on purpose: a thread_local with a destructor has
// glibc register it on the thread's first use, and glibc aborts the process
// when that registration finds no memory. The mapping is released at thread
// exit through a thread-specific key instead, which fails softly.
struct Scratch {
  void* p;
  size_t bytes;
};

thread_local Scratch tScratch = {nullptr, 0};

void release(Scratch* s) {
  if (s->p != nullptr) munmap(s->p, s->bytes);
  s->p = nullptr;
  s->bytes = 0;
}

pthread_key_t exitKey;
bool haveExitKey = false;

void makeExitKey() {
  haveExitKey = pthread_key_create(&exitKey, [](void* s) { release(static_cast<Scratch*>(s)); }) == 0;
}

// Has the thread's scratch released when the thread ends. Without memory
// for that, a thread that ends leaves its mapping behind: a leak, not a
// failure.
void releaseAtExit() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, makeExitKey);
  if (haveExitKey && pthread_getspecific(exitKey) == nullptr) pthread_setspecific(exitKey, &tScratch);
}

// Read at load rather than on first use: a fork could catch a guarded local
// half built by another thread and leave the child waiting for it.
const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Eigen keeps the processor's cache sizes in a guarded local that the first
// product of each level builds; a fork while another thread is inside that
// guard would leave the child waiting on it for ever. Built at load instead,
// for every level this processor can run.
__attribute__((constructor)) void readCacheSizesAtLoad() {
  Isa isa = detectIsa();
  kBaseKernels.readCacheSizes();
  if (isa != Isa::kBase) kAvx2Kernels.readCacheSizes();
  if (isa == Isa::kAvx512) kAvx512Kernels.readCacheSizes();
}

}  // namespace

double* scratch(int64_t n) {
  Scratch& s = tScratch;
  size_t need = (static_cast<size_t>(n < 1 ? 1 : n) * sizeof(double) + page - 1) / page * page;
  if (need <= s.bytes && (s.bytes <= kKeep || need > kKeep)) return static_cast<double*>(s.p);
  release(&s);
  void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  s.p = p;
  s.bytes = need;
  releaseAtExit();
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
