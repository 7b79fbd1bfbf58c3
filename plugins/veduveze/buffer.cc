#include "plugins/veduveze/buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "plugins/veduveze/fork_lock.h"

namespace veduveze {

namespace {

// From 4 MB a buffer gets its own 2 MB-aligned mapping: the kernel hands out
// zeroed pages lazily (so kZero is free) and can back it with huge pages.
constexpr int64_t kMapBytes = int64_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr int64_t kMaxElements = INT64_MAX / static_cast<int64_t>(sizeof(double));

// With `huge` false the mapping is explicitly kept off huge pages, so that a
// system-wide "always" setting does not bring them back.
double* mapAligned(size_t bytes, bool huge) {
  size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (len < bytes || len + kHugePage < len) return nullptr;
  void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Trim the slack so the mapping starts on a huge-page boundary.
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  size_t head = aligned - start;
  size_t tail = kHugePage - head;
  if (head > 0) munmap(p, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
  madvise(reinterpret_cast<void*>(aligned), len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return reinterpret_cast<double*>(aligned);
}

size_t mappedLength(int64_t n) {
  size_t bytes = static_cast<size_t>(n) * sizeof(double);
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// A few released mappings are kept for the next result of the same length,
// as malloc keeps freed heap memory: a fresh mapping costs a page fault and
// a kernel zero-fill per page, more than the arithmetic that fills it. Only
// results that are overwritten whole take one (kUninit); zeroed requests
// still get fresh, kernel-zeroed pages.
class MappingCache {
 public:
  constexpr MappingCache() = default;

  double* take(size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    // Newest first: its pages are the likeliest to be warm.
    for (int i = count_ - 1; i >= 0; i--) {
      if (slots_[i].len == len) {
        double* p = slots_[i].p;
        cachedBytes_ -= len;
        for (int j = i; j + 1 < count_; j++) slots_[j] = slots_[j + 1];
        count_--;
        return p;
      }
    }
    return nullptr;
  }

  // False when the mapping should go back to the kernel instead.
  bool keep(double* p, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == kSlots || cachedBytes_ + len > kMaxBytes) return false;
    slots_[count_++] = {p, len};
    cachedBytes_ += len;
    return true;
  }

  // Held across a fork (holdAcrossFork): the child inherits whole slots,
  // whose mappings are its own copies.
  std::mutex& forkMutex() { return mu_; }

 private:
  static constexpr int kSlots = 8;
  static constexpr size_t kMaxBytes = size_t{256} << 20;
  struct Slot {
    double* p;
    size_t len;
  };
  std::mutex mu_;
  Slot slots_[kSlots] = {};
  int count_ = 0;
  size_t cachedBytes_ = 0;
};

// Constant-initialized and trivially destructible: no guard a fork could
// catch half taken, no allocation on first use (which may be a release that
// must not fail for want of memory), and never destroyed, since buffers may
// be released during exit.
static_assert(std::is_trivially_destructible_v<MappingCache>);
constinit MappingCache theMappingCache;

MappingCache& mappingCache() { return theMappingCache; }

// Registered when the module is loaded, before any buffer can be released.
__attribute__((constructor)) void lockMappingCacheAroundFork() { holdAcrossFork<theMappingCache>(); }

}  // namespace

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    n_ = o.n_;
    mapped_ = o.mapped_;
    sparse_ = o.sparse_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

void Buffer::release() {
  if (p_ != nullptr) {
    if (mapped_) {
      size_t len = mappedLength(n_);
      // A sparse mapping's advice would follow it to the next result, which
      // is written whole: it goes back to the kernel instead.
      if (sparse_ || !mappingCache().keep(p_, len)) munmap(p_, len);
    } else {
      std::free(p_);
    }
  }
  p_ = nullptr;
  n_ = 0;
  sparse_ = false;
}

bool Buffer::allocate(int64_t n, Init init, Buffer* out) {
  out->release();
  if (n < 0 || n > kMaxElements) return false;
  int64_t bytes = n * static_cast<int64_t>(sizeof(double));
  double* p;
  bool mapped = bytes >= kMapBytes;
  if (mapped) {
    p = init == Init::kUninit ? mappingCache().take(mappedLength(n)) : nullptr;
    if (p == nullptr) p = mapAligned(static_cast<size_t>(bytes), init != Init::kSparse);
  } else {
    // malloc(0) may return nullptr; an empty buffer still gets a real pointer.
    size_t sz = bytes > 0 ? static_cast<size_t>(bytes) : 1;
    p = static_cast<double*>(init == Init::kUninit ? std::malloc(sz) : std::calloc(sz, 1));
  }
  if (p == nullptr) return false;
  out->p_ = p;
  out->n_ = n;
  out->mapped_ = mapped;
  out->sparse_ = mapped && init == Init::kSparse;
  return true;
}

}  // namespace veduveze
