// "clip": every element limited to [lo, hi], through mapArray.
#include "plugins/veduveze/elementwise.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ops.h"

namespace veduveze {

ObjectPtr fnClip(Args args) {
  if (args.size() != 3) return errf("clip expects (ndarray, lo, hi)");
  const ndarray* a = asArray(args[0]);
  double lo, hi;
  // All three are read before any is tested; no test that lo <= hi.
  bool numbers = asNumber(args[1], &lo);
  numbers = asNumber(args[2], &hi) && numbers;
  if (a == nullptr || !numbers) return errf("clip: want (ndarray, number, number)");
  return wrapOrError(mapArray(*a, ops::Clamp{lo, hi}));
}

}  // namespace veduveze
