// Released mappings kept for the next buffers.
#ifndef VEDUVEZE_BLOCK_CACHE_H_
#define VEDUVEZE_BLOCK_CACHE_H_

#include <cstddef>
#include <mutex>

namespace veduveze {

// A bounded set of released mappings, each handed to a later request that
// it fits closest, the newest first among equals (its pages are the
// likeliest to still be in the caches). A release past the bound pushes
// out the oldest blocks: a run that has moved on to other sizes does not
// keep its old ones.
//
// Constant-initialised and trivially destructible, to live in static
// storage: no guard a fork could catch half taken, nothing allocated on
// first use (which may be a release that must not fail for want of
// memory), never destroyed (buffers may be released during exit). Its one
// mutex is held across a fork (holdAcrossFork): the child inherits whole
// slots, whose mappings are its own copies.
class BlockCache {
 public:
  // The most blocks a cache can hold.
  static constexpr int kMaxSlots = 64;
  struct Block {
    double* p;
    size_t len;
  };

  constexpr BlockCache(int slots, size_t maxBytes) : slots_(slots), maxBytes_(maxBytes) {}

  // The shortest kept block of length len to most, or {nullptr, 0}.
  Block take(size_t len, size_t most);

  // Keeps the block, and moves the blocks that no longer fit (the oldest,
  // or this one when it alone is past the bound) to `out`, which has room
  // for kMaxSlots + 1. Returns their count; the caller unmaps them, outside
  // the lock.
  int keep(double* p, size_t len, Block* out);

  // Moves every kept block to `out` (room for kMaxSlots) and returns their
  // count: for a request that found no memory to try again without them.
  int drain(Block* out);

  size_t bytes();
  std::mutex& forkMutex() { return mu_; }

 private:
  std::mutex mu_;
  const int slots_;
  const size_t maxBytes_;
  // Oldest first.
  Block kept_[kMaxSlots] = {};
  int count_ = 0;
  size_t bytes_ = 0;
};

}  // namespace veduveze

#endif  // VEDUVEZE_BLOCK_CACHE_H_
