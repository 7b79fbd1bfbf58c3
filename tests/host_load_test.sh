#!/bin/sh
# orvek-host --plugin LIBRARY of each library whose OrvekModule is not code:
# "cannot load module" on standard error, nothing run, status 1 (no signal).
host=$1
shift
fail=0
for lib in "$@"; do
  err=$("$host" --plugin "$lib" -e '"ran"' 2>&1 >/dev/null)
  status=$?
  out=$("$host" --plugin "$lib" -e '"ran"' 2>/dev/null)
  expected="orvek-host: cannot load module \"$lib\": $lib: OrvekModule is not a function"
  if [ "$status" -ne 1 ] || [ -n "$out" ] || [ "$err" != "$expected" ]; then
    echo "$lib: status $status, stdout '$out', stderr '$err'"
    echo "expected status 1 and stderr '$expected'"
    fail=1
  fi
done
exit $fail
