/*
 * Hands out, keeps and empties blocks under one mutex. kept_ stays oldest first: take scans from
 * the newest end, keep evicts from the front, and each removal shifts later slots down to hold
 * that order, while bytes_ stays the sum of the kept lengths.
 */
#include "plugins/veduveze/block_cache.h"

#include <type_traits>

namespace veduveze {

static_assert(std::is_trivially_destructible_v<BlockCache>);

BlockCache::Block BlockCache::take(size_t len, size_t most) {
  std::lock_guard<std::mutex> lock(mu_);
  int best = -1;
  for (int i = count_ - 1; i >= 0; i--) {
    size_t l = kept_[i].len;
    // The strict < keeps the first found, the newest, among equal lengths.
    if (l >= len && l <= most && (best < 0 || l < kept_[best].len)) best = i;
  }
  if (best < 0) return {nullptr, 0};
  Block b = kept_[best];
  bytes_ -= b.len;
  for (int j = best; j + 1 < count_; j++) kept_[j] = kept_[j + 1];
  count_--;
  return b;
}

int BlockCache::keep(double* p, size_t len, Block* out) {
  if (len > maxBytes_ || slots_ == 0) {
    out[0] = {p, len};
    return 1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  int drop = 0;
  size_t freed = 0;
  // Ends by drop == count_ at the latest: with len <= maxBytes_ and slots_ > 0, both tests then
  // fail.
  while (count_ - drop == slots_ || bytes_ - freed + len > maxBytes_) {
    out[drop] = kept_[drop];
    freed += kept_[drop].len;
    drop++;
  }
  for (int j = drop; j < count_; j++) kept_[j - drop] = kept_[j];
  count_ -= drop;
  bytes_ -= freed;
  kept_[count_++] = {p, len};
  bytes_ += len;
  return drop;
}

int BlockCache::drain(Block* out) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = count_;
  for (int i = 0; i < n; i++) out[i] = kept_[i];
  count_ = 0;
  bytes_ = 0;
  return n;
}

size_t BlockCache::bytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

}  // namespace veduveze
