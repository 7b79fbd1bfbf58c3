// MPFR keeps caches per thread (the constants it computes, ln 2 among them,
// and a pool of integers), made on a thread's first use and kept until freed
// explicitly. Every MPFR computation of the value model and of its modules
// runs inside an MpfrThreadScope, which frees them when they cannot be kept.
#ifndef ORVEK_OBJECT_MPFR_THREAD_H_
#define ORVEK_OBJECT_MPFR_THREAD_H_

namespace object {

// For the scope of one MPFR computation on the calling thread:
// * The thread's caches are freed when the thread ends, so that a host that
//   starts a thread per request does not grow. Where that cannot be arranged
//   (no thread key), they are freed at the end of every scope instead.
// * An exception that leaves the scope (a GMP allocation that failed) may
//   have left a constant half made, which MPFR would take as made from then
//   on: the caches are freed, to be made again by the next use.
class MpfrThreadScope {
 public:
  MpfrThreadScope();
  ~MpfrThreadScope();
  MpfrThreadScope(const MpfrThreadScope&) = delete;
  MpfrThreadScope& operator=(const MpfrThreadScope&) = delete;

 private:
  int exceptions_;    // std::uncaught_exceptions() on entry
  bool freeOnExit_;  // the thread could not be registered
};

}  // namespace object

#endif  // ORVEK_OBJECT_MPFR_THREAD_H_
