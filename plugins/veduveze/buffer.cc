#include "plugins/veduveze/buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "plugins/veduveze/block_cache.h"
#include "plugins/veduveze/fork_lock.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// From 64 KB a buffer is a mapping of the module's own rather than heap
// memory: whether the C allocator hands back warm memory or fresh pages
// depends on its tuning and on the history of the process (a heap top
// trimmed after each large free, a block mapped and unmapped per call),
// and a fresh page costs a fault and a zero-fill, more than the arithmetic
// that fills it. Released ones are kept warm for the next buffer of their
// size class.
constexpr int64_t kWarmBytes = int64_t{64} << 10;
// From 4 MB a buffer gets a 2 MB-aligned mapping: the kernel hands out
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

// A mid-size buffer's size class: its bytes rounded up to a quarter of
// their power of two (at most 25% more, and a whole number of pages from
// 64 KB), so that results of nearby lengths share blocks.
size_t warmLength(int64_t n) {
  size_t bytes = static_cast<size_t>(n) * sizeof(double);
  size_t step = (size_t{1} << (63 - __builtin_clzll(bytes))) / 4;
  return (bytes + step - 1) / step * step;
}

// Released mid-size blocks: at most 32 MB, enough for the temporaries and
// results of a few calls on matrices of up to 700 (4 MB each).
constinit BlockCache warmCache(64, size_t{32} << 20);

// A few released large mappings, kept for the next result of the same
// length that is overwritten whole (kUninit) or zeroed and then touched
// (kTouched); other zeroed requests get fresh, lazily zeroed pages.
constinit BlockCache mappingCache(8, size_t{256} << 20);

// Registered when the module is loaded, before any buffer can be released.
__attribute__((constructor)) void lockCachesAroundFork() {
  holdAcrossFork<warmCache>();
  holdAcrossFork<mappingCache>();
}

void unmapAll(const BlockCache::Block* blocks, int count) {
  for (int i = 0; i < count; i++) munmap(blocks[i].p, blocks[i].len);
}

void keepOrUnmap(BlockCache& cache, double* p, size_t len) {
  BlockCache::Block out[BlockCache::kMaxSlots + 1];
  unmapAll(out, cache.keep(p, len, out));
}

// Gives every kept block back to the kernel: for a mapping that failed, to
// be tried again.
void dropCaches() {
  BlockCache::Block out[BlockCache::kMaxSlots];
  unmapAll(out, warmCache.drain(out));
  unmapAll(out, mappingCache.drain(out));
}

double* mapWarm(size_t len) {
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<double*>(p);
}

// A reused block zeroed in parallel chunks: each worker touches its own
// pages, and warm memory zeroes faster than the kernel faults fresh pages.
void zeroFill(double* p, int64_t n) {
  parallelMap({n, 1, MapCost::kMemory, 8}, p, [p](int64_t lo, int64_t hi) {
    std::memset(p + lo, 0, static_cast<size_t>(hi - lo) * sizeof(double));
  });
}

}  // namespace

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    n_ = o.n_;
    len_ = o.len_;
    source_ = o.source_;
    sparse_ = o.sparse_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

void Buffer::release() {
  if (p_ != nullptr) {
    switch (source_) {
      case Source::kHeap:
        std::free(p_);
        break;
      case Source::kWarm:
        keepOrUnmap(warmCache, p_, len_);
        break;
      case Source::kMapped:
        // A sparse mapping's advice would follow it to the next result, which
        // is written whole: it goes back to the kernel instead.
        if (sparse_) {
          munmap(p_, len_);
        } else {
          keepOrUnmap(mappingCache, p_, len_);
        }
        break;
    }
  }
  p_ = nullptr;
  n_ = 0;
  len_ = 0;
  source_ = Source::kHeap;
  sparse_ = false;
}

bool Buffer::allocate(int64_t n, Init init, Buffer* out) {
  out->release();
  if (n < 0 || n > kMaxElements) return false;
  int64_t bytes = n * static_cast<int64_t>(sizeof(double));
  Source source = bytes >= kMapBytes ? Source::kMapped : (bytes >= kWarmBytes ? Source::kWarm : Source::kHeap);
  double* p = nullptr;
  size_t len = 0;
  switch (source) {
    case Source::kHeap: {
      // malloc(0) may return nullptr; an empty buffer still gets a real pointer.
      size_t sz = bytes > 0 ? static_cast<size_t>(bytes) : 1;
      p = static_cast<double*>(init == Init::kUninit ? std::malloc(sz) : std::calloc(sz, 1));
      break;
    }
    case Source::kWarm: {
      len = warmLength(n);
      // A kept block up to twice the length serves too: with results of
      // many sizes, far more of them then find one.
      BlockCache::Block b = warmCache.take(len, 2 * len);
      if (b.p != nullptr) {
        p = b.p;
        len = b.len;
        if (init != Init::kUninit) zeroFill(p, n);
        break;
      }
      p = mapWarm(len);
      if (p == nullptr) {
        dropCaches();
        p = mapWarm(len);
      }
      break;
    }
    case Source::kMapped: {
      len = mappedLength(n);
      if (init == Init::kUninit || init == Init::kTouched) p = mappingCache.take(len, len).p;
      if (p != nullptr) {
        if (init == Init::kTouched) zeroFill(p, n);
        break;
      }
      bool huge = init != Init::kSparse;
      p = mapAligned(static_cast<size_t>(bytes), huge);
      if (p == nullptr) {
        dropCaches();
        p = mapAligned(static_cast<size_t>(bytes), huge);
      }
      break;
    }
  }
  if (p == nullptr) return false;
  out->p_ = p;
  out->n_ = n;
  out->len_ = len;
  out->source_ = source;
  out->sparse_ = source == Source::kMapped && init == Init::kSparse;
  return true;
}

}  // namespace veduveze
