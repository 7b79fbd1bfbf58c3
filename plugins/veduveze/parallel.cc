#include "plugins/veduveze/parallel.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <type_traits>

namespace veduveze {

namespace {

// The processors this process may run on (so `taskset -c 0` gives 1).
int64_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

const int64_t loadProcessors = availableProcessors();

}  // namespace

// Set once when the library is loaded, before any native function can run.
int64_t maxProcs = loadProcessors;

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker keeps polling for the next call before it sleeps, so
// back-to-back calls find it awake; and how long the caller polls for the
// last chunks before it sleeps.
constexpr auto kWorkerSpin = std::chrono::microseconds(100);
constexpr auto kCallerSpin = std::chrono::microseconds(50);
// A call that finds the workers asleep and would take less than this on
// one processor runs there, in its own chunks. On the virtual machines here
// a wake of a thread that sleeps on another processor costs the waker about
// 12 us a thread, and the woken threads arrive 60-180 us later (hundreds of
// microseconds on two processors when the other one is taken), so a split
// below this costs the caller more than the workers win back. Waking them
// in a chain instead (each woken worker waking the next) spares the caller
// all but one wake but puts each arrival behind the last: measured, the
// million-element maps took twice as long as with one wake of all. The
// bar rises with the threads to wake, so that a call whose workers all
// come too late still costs at most about a seventh more than on one.
constexpr int64_t kWakeWorthNs = 250000;
constexpr int64_t kWakeWorthPerWorkerNs = 100000;
// With two processors the one worker, woken after a pause longer than
// this, mostly does not come at all while a call of a millisecond runs
// (here it did not in four calls of five after a 2 ms pause, against one
// in two hundred after 400 us; the wake seems to queue it behind the
// caller on the caller's own processor). A split then buys nothing and
// risks the call waiting for a chunk the worker took last, so such a call
// stays on the caller up to a larger cost. The pause is the caller's, not
// the worker's sleep: calls 200 us apart still split and keep the worker
// quick to wake. More workers were not seen to lag so.
constexpr int64_t kLonePauseNs = 600000;
constexpr int64_t kLonePausedWakeWorthNs = 2000000;
// Polls of a few tens of nanoseconds each before a poll starts to yield.
constexpr int kPurePolls = 256;

// Sleeps while *word holds `seen`. The waker only calls futexWake when a
// sleeper has announced itself, so a busy pool makes no system call.
void futexWait(std::atomic<uint32_t>* word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The module's own worker threads, started on the first split call, never
// at load. They are ours rather than a task library's because a thread that
// cannot be started must be a condition the caller sees: the library's pool
// starts its threads from inside its own threads and terminates the process
// when one fails, which a process near its memory limit cannot afford. Here
// a thread that fails to start is simply not there, and a call runs with
// the threads it has, down to the caller alone.
//
// One call owns the workers at a time (a nested or concurrent call runs its
// chunks on its own thread). The owner publishes its chunks as one word,
// generation << 24 | chunks not yet taken; a worker takes a chunk by
// counting that word down with a compare-and-swap, which fails for a word
// of an earlier call, so no thread ever runs a chunk of a call that has
// ended. The call's fields are written before the word is published and
// rewritten only after every chunk of it has finished.
class Pool {
 public:
  // Constant-initialized and trivially destructible: the pool exists before
  // any call with no guard a call could be inside, needs no allocation, and
  // is never destroyed (workers may be polling while the process exits).
  constexpr Pool() = default;

  void run(int64_t n, int64_t chunk, ChunkFn fn, int64_t soloNs) {
    int64_t chunks = (n + chunk - 1) / chunk;
    bool expected = false;
    if (chunks > kMaxChunks || !busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      runAll(n, chunk, fn, chunks);
      return;
    }
    if (workersCold() && soloNs < wakeWorthNs()) {
      busy_.store(false, std::memory_order_release);
      runAll(n, chunk, fn, chunks);
      lastEnd_.store(nowNs(), std::memory_order_relaxed);
      return;
    }
    owner_.store(pthread_self(), std::memory_order_relaxed);
    startWorkers();
    n_ = n;
    chunk_ = chunk;
    chunks_ = chunks;
    fn_ = &fn;
    failed_.store(false, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    generation_++;
    claim_.store(generation_ << kChunkBits | static_cast<uint64_t>(chunks), std::memory_order_release);
    if (workers_ > 0) {
      wake_.fetch_add(1, std::memory_order_seq_cst);
      if (sleepers_.load(std::memory_order_seq_cst) > 0) futexWake(&wake_, kMaxWorkers);
    }
    takeChunks(true);
    waitDone(static_cast<uint32_t>(chunks));
    bool failed = failed_.load(std::memory_order_relaxed);
    lastEnd_.store(nowNs(), std::memory_order_relaxed);
    owner_.store(pthread_t{}, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_release);
    if (failed) throw std::bad_alloc();
  }

  // In the child of a fork, where only the forking thread exists. The words
  // are the parent's at the moment of the fork, possibly those of a call in
  // flight on a thread that is not here, whose unclaimed chunks the child's
  // new workers would take: start afresh, with no workers, no sleepers and
  // a claim word of a new generation with nothing to take.
  void resetInChild() {
    workers_ = 0;
    retryIn_ = 0;
    sleepers_.store(0, std::memory_order_relaxed);
    wake_.store(0, std::memory_order_relaxed);
    bool ownCall = busy_.load(std::memory_order_acquire) &&
                   pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self());
    if (ownCall) {
      // The forking thread is inside its own call (a chunk body forked): that
      // call goes on in the child. Its unclaimed chunks it takes itself; the
      // chunks the parent's workers held will never end here, so they count
      // as ended and failed, and the call ends as an error.
      uint64_t unclaimed = claim_.load(std::memory_order_relaxed) & kChunkMask;
      int64_t held = chunks_ - static_cast<int64_t>(unclaimed) - done_.load(std::memory_order_relaxed) -
                     (ownerRunning_ ? 1 : 0);
      if (held > 0) {
        done_.fetch_add(static_cast<uint32_t>(held), std::memory_order_relaxed);
        failed_.store(true, std::memory_order_relaxed);
      }
      callerAsleep_.store(false, std::memory_order_relaxed);
      return;
    }
    owner_.store(pthread_t{}, std::memory_order_relaxed);
    n_ = 0;
    chunk_ = 1;
    chunks_ = 0;
    fn_ = nullptr;
    ownerRunning_ = false;
    generation_++;
    claim_.store(generation_ << kChunkBits, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    callerAsleep_.store(false, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_relaxed);
  }

 private:
  static constexpr int kChunkBits = 24;
  static constexpr uint64_t kChunkMask = (uint64_t{1} << kChunkBits) - 1;
  static constexpr int64_t kMaxChunks = static_cast<int64_t>(kChunkMask);
  static constexpr int kMaxWorkers = 255;
  // Stack of a worker: chunk bodies are loops and dense kernels.
  static constexpr size_t kStackBytes = size_t{2} << 20;

  // Called by the owner only. The workers are asleep, or not started: no
  // call has ended within their spin (a call in a tight loop finds them
  // awake, or wakes them once for the calls after it) and one of them
  // sleeps or none is there yet.
  bool workersCold() const {
    if (workers_ > 0 && sleepers_.load(std::memory_order_relaxed) == 0) return false;
    int64_t since = nowNs() - lastEnd_.load(std::memory_order_relaxed);
    return since > std::chrono::duration_cast<std::chrono::nanoseconds>(kWorkerSpin).count();
  }

  // The same chunks on this thread alone, ending as a pooled call does.
  static void runAll(int64_t n, int64_t chunk, ChunkFn fn, int64_t chunks) {
    bool failed = false;
    for (int64_t k = 0; k < chunks; k++) {
      int64_t lo = k * chunk;
      try {
        fn(lo, lo + chunk < n ? lo + chunk : n);
      } catch (...) {
        failed = true;
      }
    }
    if (failed) throw std::bad_alloc();
  }

  // Called by the owner only. What a call must cost on one processor for
  // waking the workers this call would use to pay.
  int64_t wakeWorthNs() const {
    int64_t procs = maxProcs < loadProcessors ? maxProcs : loadProcessors;
    if (procs == 2 && nowNs() - lastEnd_.load(std::memory_order_relaxed) > kLonePauseNs) {
      return kLonePausedWakeWorthNs;
    }
    int64_t perWorkers = kWakeWorthPerWorkerNs * (procs - 1);
    return perWorkers > kWakeWorthNs ? perWorkers : kWakeWorthNs;
  }

  // Called by the owner only. Tops the workers up to what this call can use;
  // after a failure to start one, tries again only every so many calls.
  void startWorkers() {
    int64_t procs = maxProcs < loadProcessors ? maxProcs : loadProcessors;
    int64_t want = procs - 1 < kMaxWorkers ? procs - 1 : kMaxWorkers;
    if (workers_ >= want) return;
    if (retryIn_ > 0) {
      retryIn_--;
      return;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStackBytes);
    while (workers_ < want) {
      pthread_t t;
      if (pthread_create(&t, &attr, &Pool::workerMain, this) != 0) {
        retryIn_ = 64;
        break;
      }
      workers_++;
    }
    pthread_attr_destroy(&attr);
  }

  static void* workerMain(void* self) {
    static_cast<Pool*>(self)->workerLoop();
    return nullptr;
  }

  void workerLoop() {
    for (;;) {
      uint32_t seen = wake_.load(std::memory_order_acquire);
      if (takeChunks(false)) continue;
      // Poll a while for the next call, then sleep until one is published.
      // Past the first few microseconds the poll yields between looks, so
      // that on a loaded machine it does not take the processor from the
      // threads that are working.
      Clock::time_point until = Clock::now() + kWorkerSpin;
      bool work = false;
      for (int i = 0; !work;) {
        if (i < kPurePolls) {
          i++;
          _mm_pause();
        } else {
          sched_yield();
          if (Clock::now() > until) break;
        }
        work = wake_.load(std::memory_order_relaxed) != seen;
      }
      if (!work) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if ((claim_.load(std::memory_order_seq_cst) & kChunkMask) == 0) futexWait(&wake_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  // Takes and runs chunks of the current call while any are left; true when
  // it ran at least one. `owner`: the caller is the call's own thread.
  bool takeChunks(bool owner) {
    bool ran = false;
    uint64_t word = claim_.load(std::memory_order_acquire);
    while ((word & kChunkMask) != 0) {
      if (!claim_.compare_exchange_weak(word, word - 1, std::memory_order_acquire, std::memory_order_acquire)) {
        continue;
      }
      if (owner) ownerRunning_ = true;
      runChunk(static_cast<int64_t>(word & kChunkMask) - 1);
      if (owner) ownerRunning_ = false;
      ran = true;
      word = claim_.load(std::memory_order_acquire);
    }
    return ran;
  }

  void runChunk(int64_t k) {
    int64_t lo = k * chunk_;
    int64_t hi = lo + chunk_ < n_ ? lo + chunk_ : n_;
    try {
      (*fn_)(lo, hi);
    } catch (...) {
      failed_.store(true, std::memory_order_relaxed);
    }
    done_.fetch_add(1, std::memory_order_seq_cst);
    if (callerAsleep_.load(std::memory_order_seq_cst)) futexWake(&done_, 1);
  }

  void waitDone(uint32_t chunks) {
    Clock::time_point until = Clock::now() + kCallerSpin;
    for (int i = 0;;) {
      uint32_t d = done_.load(std::memory_order_acquire);
      if (d == chunks) return;
      if (i < kPurePolls) {
        i++;
        _mm_pause();
      } else if (Clock::now() < until) {
        sched_yield();
      } else {
        callerAsleep_.store(true, std::memory_order_seq_cst);
        if (done_.load(std::memory_order_seq_cst) == d) futexWait(&done_, d);
        callerAsleep_.store(false, std::memory_order_relaxed);
      }
    }
  }

  // Owned by the call that holds busy_. owner_ (the thread of that call) and
  // ownerRunning_ (it is inside one of its chunks) are read only in the
  // child of a fork.
  std::atomic<bool> busy_{false};
  std::atomic<pthread_t> owner_{};
  bool ownerRunning_ = false;
  // When the last call through the pool ended (steady clock, ns); written
  // by the calls that end, read by the next.
  std::atomic<int64_t> lastEnd_{0};
  int64_t workers_ = 0;
  int retryIn_ = 0;
  uint64_t generation_ = 0;
  int64_t n_ = 0, chunk_ = 1, chunks_ = 0;
  const ChunkFn* fn_ = nullptr;

  // Shared with the workers.
  alignas(64) std::atomic<uint64_t> claim_{0};
  alignas(64) std::atomic<uint32_t> done_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> callerAsleep_{false};
  alignas(64) std::atomic<uint32_t> wake_{0};
  std::atomic<int> sleepers_{0};
};

static_assert(std::is_trivially_destructible_v<Pool>);
constinit Pool pool;

// Registered when the module is loaded, so before any call can be in flight
// and with no guard of a lazily built pool for a fork to catch half taken.
// Without the memory to register it, a child of a busy process may hang.
__attribute__((constructor)) void resetPoolInForkedChild() {
  pthread_atfork(nullptr, nullptr, [] { pool.resetInChild(); });
}

}  // namespace

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void runChunks(int64_t n, int64_t chunk, ChunkFn fn, int64_t soloNs) {
  if (n <= 0) return;
  if (chunk < 1) chunk = 1;
  pool.run(n, chunk, fn, soloNs);
}

}  // namespace detail
}  // namespace veduveze
