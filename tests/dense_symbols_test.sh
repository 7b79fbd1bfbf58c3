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
  # Mangled names: every shared symbol's outermost namespace is the level's
  # Eigen (guard variables and function-local statics included, _ZGVZN...,
  # _ZZN...), or the symbol is the level's table (also under the address
  # sanitizer's __odr_asan. prefix). DW.ref.* are the unwinder's references
  # to the personality routine and exception types: data, never code.
  ns="Eigen_$level"
  foreign=$(nm --defined-only "$obj" | awk '$2 ~ /^[A-Zu]$/ { print $3 }' |
    grep -v "^_Z[A-Z]*${#ns}$ns" | grep -v "_ZN8veduveze5dense${#table}${table}E\$" | grep -v '^DW\.ref\.' || true)
  if [ -n "$foreign" ]; then
    echo "$obj shares symbols outside $ns:"; echo "$foreign" | c++filt; exit 1
  fi
  # (grep -q would stop reading early and fail nm under pipefail.)
  if [ "$(nm -C --defined-only "$obj" | grep -c "Eigen_$level::internal::")" = 0 ]; then
    echo "$obj holds no Eigen code of its own"; exit 1
  fi
done
if [ "$checked" != 3 ]; then
  echo "expected the three level units, found $checked"; exit 1
fi
echo "dense kernels: three levels, each in its own namespace"
