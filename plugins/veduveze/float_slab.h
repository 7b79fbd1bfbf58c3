// Host Floats made in bulk, for the long lists of "to_list" and "str".
//
// A Float made one by one is a heap block of its own; a million of them are
// a million mallocs and frees, and the heap grows by the lot and is trimmed
// back on every call, each time paying a page fault per page. Here Floats are
// built in place in slabs of kSlabFloats, and each host value holding one
// shares the ownership of its slab (an aliasing shared_ptr): a slab lives
// while any of its Floats is held, and then goes back to a pool of slabs that
// keeps its pages for the next list.
#ifndef VEDUVEZE_FLOAT_SLAB_H_
#define VEDUVEZE_FLOAT_SLAB_H_

#include <cstdint>
#include <memory>

#include "object/object.h"

namespace veduveze {

class FloatMaker {
 public:
  FloatMaker() = default;
  FloatMaker(const FloatMaker&) = delete;
  FloatMaker& operator=(const FloatMaker&) = delete;

  // A new Float holding v.
  object::ObjectPtr make(double v);

  struct Slab;

 private:
  std::shared_ptr<Slab> slab_;
};

}  // namespace veduveze

#endif  // VEDUVEZE_FLOAT_SLAB_H_
