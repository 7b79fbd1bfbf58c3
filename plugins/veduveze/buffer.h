// The one allocation helper behind every array's elements.
#ifndef VEDUVEZE_BUFFER_H_
#define VEDUVEZE_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace veduveze {

// kZero's large runs are zeroed lazily by the kernel, page by page as they
// are first touched: most of a large zeros() result is not touched before
// an _into call writes it. kTouched is zeroed too, for a result nearly all
// of whose pages are written at once (a diagonal on close rows): a kept
// warm mapping zeroed in parallel costs less than faulting fresh pages.
// kSparse is zeroed like kZero, for a result of which only a few elements
// are ever written, at least kSparseBytes apart (a large diagonal): its large
// runs stay on small pages, so that each write commits 4 KB rather than a
// 2 MB huge page.
enum class Init { kUninit, kZero, kTouched, kSparse };

// From this spacing, faulting a 4 KB page per write costs less than zeroing
// the huge pages around the writes; closer writes touch most small pages
// anyway and are faster on huge pages.
constexpr int64_t kSparseBytes = int64_t{16} << 10;

// An owned run of doubles. Small runs are ordinary heap memory. Mid-size
// ones (64 KB to 4 MB) are mappings of the module's own, kept warm once
// released (at most 32 MB of them) whatever the C allocator's tuning. Large
// ones are 2 MB-aligned and advised for transparent huge pages, since page
// faults on 4 KB pages cost more than the arithmetic on a fresh large
// result that is written whole; a few released ones are kept too (at most
// 256 MB).
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_), len_(o.len_), source_(o.source_), sparse_(o.sparse_) {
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
  enum class Source : uint8_t { kHeap, kWarm, kMapped };
  void release();
  double* p_ = nullptr;
  int64_t n_ = 0;
  size_t len_ = 0;  // the mapping's length, when it is one
  Source source_ = Source::kHeap;
  bool sparse_ = false;  // a mapping kept off huge pages (Init::kSparse)
};

}  // namespace veduveze

#endif  // VEDUVEZE_BUFFER_H_
