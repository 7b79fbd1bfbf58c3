#include "plugins/veduveze/float_slab.h"

#include <mutex>
#include <new>
#include <vector>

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
  int used = 0;  // cells holding a constructed Float
};

namespace {

using Slab = FloatMaker::Slab;

class SlabPool {
 public:
  Slab* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Slab* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    return new (std::nothrow) Slab();
  }

  void give(Slab* s) {
    s->used = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kMaxSlabs) {
        // The reservation was made up front; push_back cannot allocate.
        free_.push_back(s);
        return;
      }
    }
    delete s;
  }

 private:
  static constexpr size_t kMaxSlabs = kPoolBytes / sizeof(Slab);
  std::mutex mu_;
  std::vector<Slab*> free_ = [] {
    std::vector<Slab*> v;
    v.reserve(kMaxSlabs);
    return v;
  }();
};

SlabPool& pool() {
  // Never destroyed: slabs may come back while the process exits.
  static SlabPool* p = new SlabPool();
  return *p;
}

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
