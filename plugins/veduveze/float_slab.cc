#include "plugins/veduveze/float_slab.h"

#include <mutex>
#include <new>
#include <type_traits>

#include "plugins/veduveze/fork_lock.h"

namespace veduveze {

namespace {

// 64 KB of Floats: below malloc's mapping threshold, and small enough that
// one Float a script keeps holds little memory with it.
constexpr int kSlabFloats = 4096;
// Released slabs kept for reuse, at most this many bytes' worth; beyond it
// they go back to the heap.
constexpr size_t kPoolBytes = size_t{64} << 20;

struct alignas(object::Float) Cell {
  unsigned char bytes[sizeof(object::Float)];
};

}  // namespace

struct FloatMaker::Slab {
  Cell cells[kSlabFloats];
  int used = 0;          // cells holding a constructed Float
  Slab* next = nullptr;  // the next free slab, while in the pool
};

namespace {

using Slab = FloatMaker::Slab;

class SlabPool {
 public:
  constexpr SlabPool() = default;

  Slab* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_ != nullptr) {
        Slab* s = free_;
        free_ = s->next;
        count_--;
        return s;
      }
    }
    return new (std::nothrow) Slab();
  }

  void give(Slab* s) {
    s->used = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ < kMaxSlabs) {
        s->next = free_;
        free_ = s;
        count_++;
        return;
      }
    }
    delete s;
  }

  // Held across a fork (holdAcrossFork): the child inherits a whole list
  // of free slabs.
  std::mutex& forkMutex() { return mu_; }

 private:
  static constexpr size_t kMaxSlabs = kPoolBytes / sizeof(Slab);
  std::mutex mu_;
  // A list through the slabs themselves: keeping one never allocates.
  Slab* free_ = nullptr;
  size_t count_ = 0;
};

// Constant-initialized and trivially destructible: no guard a fork could
// catch half taken, and never destroyed, since slabs may come back while the
// process exits.
static_assert(std::is_trivially_destructible_v<SlabPool>);
constinit SlabPool slabPool;

SlabPool& pool() { return slabPool; }

// Registered when the module is loaded, before any slab can be taken.
__attribute__((constructor)) void lockSlabPoolAroundFork() { holdAcrossFork<slabPool>(); }

// Runs when the last Float of a slab is let go, on whichever thread that is.
struct ReleaseSlab {
  void operator()(Slab* s) const {
    for (int i = 0; i < s->used; i++) std::launder(reinterpret_cast<object::Float*>(&s->cells[i]))->~Float();
    pool().give(s);
  }
};

}  // namespace

object::ObjectPtr FloatMaker::make(double v) {
  if (slab_ == nullptr || slab_->used == kSlabFloats) {
    slab_.reset();
    Slab* s = pool().take();
    if (s == nullptr) return std::make_shared<object::Float>(v);  // the heap decides
    slab_ = std::shared_ptr<Slab>(s, ReleaseSlab{});
  }
  auto* f = new (&slab_->cells[slab_->used]) object::Float(v);
  slab_->used++;
  return object::ObjectPtr(slab_, f);
}

}  // namespace veduveze
