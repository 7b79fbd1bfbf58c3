// A lock in static storage that a fork must not catch held by a thread the
// child does not have.
#ifndef VEDUVEZE_FORK_LOCK_H_
#define VEDUVEZE_FORK_LOCK_H_

#include <pthread.h>

namespace veduveze {

// Has the thread that forks take Obj.forkMutex() just before the fork and
// release it afterwards, in the parent and in the child: the child inherits
// whole data and an unlocked mutex. Called once, when the module is loaded.
// Nothing may allocate or wait while holding the mutex.
template <auto& Obj>
void holdAcrossFork() {
  pthread_atfork([] { Obj.forkMutex().lock(); }, [] { Obj.forkMutex().unlock(); },
                 [] { Obj.forkMutex().unlock(); });
}

}  // namespace veduveze

#endif  // VEDUVEZE_FORK_LOCK_H_
