#!/usr/bin/env bash
# Each instruction-set level's dense kernels link only code of their own:
# every function or object that a level's unit defines for the linker to
# share (global, weak or unique symbols) is in that level's Eigen namespace,
# or is the level's table. One shared instantiation (an Eigen template, an
# inline function of the standard library built with the level's flags)
# would let the linker keep one level's copy for all of them.
# Arguments: the module's object files.
set -euo pipefail
checked=0
for obj in "$@"; do
  case "$obj" in
    */kernels_avx512.cc.o) level=avx512 table=kAvx512Kernels ;;
    */kernels_avx2.cc.o) level=avx2 table=kAvx2Kernels ;;
    */kernels_base.cc.o) level=base table=kBaseKernels ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  # DW.ref.* are the unwinder's references to the personality routine and
  # exception types, data the linker merges by name, never code.
  foreign=$(nm -C --defined-only "$obj" | awk '$2 ~ /^[A-Zu]$/ { $1 = ""; $2 = ""; print substr($0, 3) }' |
    grep -v "^\(guard variable for \)\?Eigen_$level::" | grep -v "^veduveze::dense::$table\$" | grep -v '^DW\.ref\.' || true)
  if [ -n "$foreign" ]; then
    echo "$obj shares symbols outside Eigen_$level:"; echo "$foreign"; exit 1
  fi
  if ! nm -C --defined-only "$obj" | grep -q "Eigen_$level::internal::gebp_kernel"; then
    echo "$obj holds no product kernel of its own"; exit 1
  fi
done
if [ "$checked" != 3 ]; then
  echo "expected the three level units, found $checked"; exit 1
fi
echo "dense kernels: three levels, each in its own namespace"
