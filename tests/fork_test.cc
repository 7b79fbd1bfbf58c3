// Forking from inside a split call on the calling thread. None of the
// module's bodies fork, but the child's handler must still leave the forking
// thread's own call whole: it goes on in the child and ends there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <vector>

#include "plugins/veduveze/parallel.h"
#include "tests/test_util.h"

namespace veduveze {
namespace {

using testing::ScopedMaxProcs;

// The child's exit status, or -1 when it had not ended after `seconds` (it
// is killed then) or died of a signal.
int WaitFor(pid_t pid, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(1000);
  }
}

std::vector<int64_t> Doubled(int64_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) v[static_cast<size_t>(i)] = 2 * i;
  return v;
}

// The caller forks in its first chunk while workers hold chunks of the same
// call. The parent's call ends normally. In the child the call ends too: as
// bad_alloc when workers held chunks (they never ran there), else complete;
// and the next split call computes correctly.
TEST(ForkInsideCall, TheCallEndsInTheChildAndTheNextOneComputes) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded process that starts threads";
#endif
  ScopedMaxProcs procs(4);
  const int64_t n = 64;
  const pthread_t caller = pthread_self();
  std::vector<int64_t> out(static_cast<size_t>(n), -1);
  std::atomic<int> othersInChunks{0};
  std::atomic<bool> forked{false};
  bool heldAtFork = false;
  pid_t pid = -1;
  auto body = [&](int64_t lo, int64_t hi) {
    if (pthread_equal(pthread_self(), caller)) {
      if (!forked.load()) {
        // Give the workers (when there are any) time to take chunks.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (othersInChunks.load() == 0 && std::chrono::steady_clock::now() < until) usleep(100);
        heldAtFork = othersInChunks.load() > 0;
        pid = fork();
        forked.store(true);
      }
    } else {
      othersInChunks++;
      while (!forked.load()) usleep(100);  // hold the chunk across the fork
    }
    for (int64_t i = lo; i < hi; i++) out[static_cast<size_t>(i)] = 2 * i;
  };
  bool threw = false;
  try {
    detail::runChunks(n, 1, detail::ChunkFn(body));
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  if (pid == 0) {
    int status = 0;
    if (heldAtFork && !threw) status = 1;
    if (!threw && out != Doubled(n)) status = 2;
    std::vector<int64_t> again(static_cast<size_t>(n), -1);
    auto fill = [&](int64_t lo, int64_t hi) {
      for (int64_t i = lo; i < hi; i++) again[static_cast<size_t>(i)] = 2 * i;
    };
    detail::runChunks(n, 1, detail::ChunkFn(fill));
    if (again != Doubled(n)) status = 3;
    _exit(status);
  }
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(threw);
  EXPECT_EQ(out, Doubled(n));
  EXPECT_EQ(WaitFor(pid, 10), 0);
}

}  // namespace
}  // namespace veduveze
