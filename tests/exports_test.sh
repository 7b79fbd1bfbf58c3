#!/usr/bin/env bash
# The module exports OrvekModule and nothing else of its own.
set -euo pipefail
syms=$(nm -D --defined-only "$1" | awk '{print $3}' | grep -v '^_\(init\|fini\|edata\|end\|_bss_start\)$' | grep -v '^__bss_start$' | grep -v '^_edata$' | grep -v '^_end$' || true)
if [ "$syms" != "OrvekModule" ]; then
  echo "unexpected exports:"; echo "$syms"; exit 1
fi
echo "exports: OrvekModule"
