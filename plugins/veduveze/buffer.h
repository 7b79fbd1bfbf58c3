// The one allocation helper behind every array's elements.
#ifndef VEDUVEZE_BUFFER_H_
#define VEDUVEZE_BUFFER_H_

#include <cstdint>

namespace veduveze {

// kSparse is zeroed like kZero, for a result of which only a few elements
// are ever written, at least kSparseBytes apart (a large diagonal): its large
// runs stay on small pages, so that each write commits 4 KB rather than a
// 2 MB huge page.
enum class Init { kUninit, kZero, kSparse };

// From this spacing, faulting a 4 KB page per write costs less than zeroing
// the huge pages around the writes; closer writes touch most small pages
// anyway and are faster on huge pages.
constexpr int64_t kSparseBytes = int64_t{16} << 10;

// An owned run of doubles. Small runs are ordinary heap memory; large ones
// are 2 MB-aligned and advised for transparent huge pages, since page faults
// on 4 KB pages cost more than the arithmetic on a fresh large result that is
// written whole.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_), mapped_(o.mapped_), sparse_(o.sparse_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  // False (and an empty buffer) when n doubles cannot be had.
  static bool allocate(int64_t n, Init init, Buffer* out);

  double* data() { return p_; }
  const double* data() const { return p_; }
  int64_t size() const { return n_; }
  double& operator[](int64_t i) { return p_[i]; }
  double operator[](int64_t i) const { return p_[i]; }

 private:
  void release();
  double* p_ = nullptr;
  int64_t n_ = 0;
  bool mapped_ = false;
  bool sparse_ = false;  // a mapping kept off huge pages (Init::kSparse)
};

}  // namespace veduveze

#endif  // VEDUVEZE_BUFFER_H_
