// GMP aborts the process when its allocator returns nothing ("GNU MP: Cannot
// allocate memory"). The value model installs its own memory functions once,
// when liborvek_object.so is loaded, so that a decimal too large for the
// memory left fails like any other allocation: std::bad_alloc, which the
// host reports as its out-of-memory error and a module's guard turns into
// its out-of-memory error value.
//
// Why this is sound:
// * Debian's libgmp and libmpfr carry unwind tables (.eh_frame) for their C
//   code, and only C code allocates (the assembly kernels are leaves), so the
//   exception crosses their frames. No cleanup of theirs runs: the temporary
//   blocks of the interrupted operation are lost, nothing else is.
// * GMP may have freed a destination's limbs, or set its size, before the
//   allocation that failed, so that destination must not be used or cleared
//   again. The value model's temporaries check gmpFailures() and abandon
//   themselves (see decimal.cc); operands are only read and stay intact.
// * MPFR's per-thread exponent range and flags, which its functions restore
//   on return, are saved and restored around every use (MpfrScope).
//
// The hooks are process-wide. They are what GMP's defaults are (malloc,
// realloc, free) apart from the failure, so blocks made before or after the
// switch mix freely, and a host that also uses GMP sees no other change. A
// host that installed its own functions first keeps them: its allocator is
// the process's memory manager, and its failure policy is its own.
#include "object/gmp_memory.h"

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// GMP's own defaults, exported by libgmp: only to tell them apart.
void* __gmp_default_allocate(size_t);
void* __gmp_default_reallocate(void*, size_t, size_t);
void __gmp_default_free(void*, size_t);
}

namespace object {
namespace {

thread_local uint64_t failures = 0;

[[noreturn]] void fail() {
  ++failures;
  throw std::bad_alloc();
}

// No object is larger than PTRDIFF_MAX bytes; asking malloc for more would
// only fail, and under AddressSanitizer it would stop the process instead.
bool tooLarge(size_t n) { return n > static_cast<size_t>(PTRDIFF_MAX); }

void* allocate(size_t n) {
  if (tooLarge(n)) fail();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) fail();
  return p;
}

void* reallocate(void* p, size_t, size_t n) {
  if (tooLarge(n)) fail();
  void* q = std::realloc(p, n == 0 ? 1 : n);
  if (q == nullptr) fail();  // p is still the caller's, unchanged
  return q;
}

void release(void* p, size_t) { std::free(p); }

__attribute__((constructor(101))) void installGmpMemory() {
  void* (*a)(size_t);
  void* (*r)(void*, size_t, size_t);
  void (*f)(void*, size_t);
  mp_get_memory_functions(&a, &r, &f);
  if (a == __gmp_default_allocate && r == __gmp_default_reallocate && f == __gmp_default_free)
    mp_set_memory_functions(allocate, reallocate, release);
}

}  // namespace

uint64_t gmpFailures() { return failures; }

}  // namespace object
