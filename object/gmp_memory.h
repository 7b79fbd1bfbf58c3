// GMP's memory functions for the whole process: GMP and MPFR take their
// limbs and temporaries from the C heap as GMP's defaults do, but a failed
// allocation throws std::bad_alloc instead of aborting the process.
#ifndef ORVEK_OBJECT_GMP_MEMORY_H_
#define ORVEK_OBJECT_GMP_MEMORY_H_

#include <cstdint>

namespace object {

// How many GMP allocations have failed on this thread so far. An mpz or
// mpfr that GMP was writing when an allocation failed may be left
// inconsistent (a pointer already freed, a stale size), so the value model's
// temporaries compare this count with the one at their construction and, if
// it moved, are abandoned instead of cleared.
uint64_t gmpFailures();

}  // namespace object

#endif  // ORVEK_OBJECT_GMP_MEMORY_H_
