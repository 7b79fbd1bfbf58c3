// The thread-end hook is a pthread key made once at load, not a C++
// thread_local with a destructor: registering one of those allocates, and
// glibc ends the process when that allocation fails. A key made at load is
// one of the process's first few, below 32 (PTHREAD_KEY_2NDLEVEL_SIZE), and
// setting such a key allocates nothing; should setting it fail all the same,
// the scope frees the caches at its end instead. This library is never
// unloaded under a running thread: the host links it, and so does the
// module, which stays loaded.
#include "object/mpfr_thread.h"

#include <mpfr.h>
#include <pthread.h>

#include <exception>

namespace object {
namespace {

pthread_key_t threadKey;
bool haveKey = false;

// Runs at the end of a thread that used MPFR, after its C++ thread_locals
// are gone but while its own thread-local storage (MPFR's caches) is still
// there.
void freeAtThreadEnd(void*) { mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE); }

__attribute__((constructor)) void makeThreadKey() { haveKey = pthread_key_create(&threadKey, freeAtThreadEnd) == 0; }

// Whether the calling thread's caches will be freed when it ends.
bool registerThread() {
  if (!haveKey) return false;
  if (pthread_getspecific(threadKey) != nullptr) return true;
  static char marker;  // any value but null makes the destructor run
  return pthread_setspecific(threadKey, &marker) == 0;
}

}  // namespace

MpfrThreadScope::MpfrThreadScope() : exceptions_(std::uncaught_exceptions()), freeOnExit_(!registerThread()) {}

MpfrThreadScope::~MpfrThreadScope() {
  if (freeOnExit_ || std::uncaught_exceptions() > exceptions_) mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE);
}

}  // namespace object
