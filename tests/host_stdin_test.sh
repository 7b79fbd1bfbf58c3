#!/bin/sh
# orvek-host reading its script from standard input: input that cannot be
# read is "cannot read <stdin>: reason" on standard error and status 1, never
# an empty script; what ran before a failed read keeps its output, and the
# statement the failure cut short does not run. Empty input is an empty script.
# A line longer than the memory left is that line's out of memory; LIMITS=0
# (the sanitizer builds, which cannot run under an address-space limit)
# leaves that case out.
host=$1
limits=${2:-1}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
: > "$work/empty"
mkfifo "$work/fifo" || exit 1

run() {
  case $1 in
    directory) "$host" < "$work" ;;
    closed) "$host" <&- ;;
    null) "$host" < /dev/null ;;
    empty) "$host" < "$work/empty" ;;
    nonblocking)
      # A pipe holding one whole statement and the start of another, still
      # open for writing and set non-blocking: the second read fails.
      exec 3<>"$work/fifo"
      printf '"first"\n[1,\n' >&3
      { dd iflag=nonblock count=0 2>/dev/null; "$host"; } <&3
      status=$?
      exec 3>&-
      return $status ;;
    longline)
      # 300 MB in one line, with 400 MB of address space: getline fails.
      { echo 'sum(ones(2))'; head -c 300000000 /dev/zero | tr '\0' a; printf '\nsum(ones(3))\n'; } |
        (ulimit -v 400000 && exec "$host") ;;
  esac
}

fail=0
# name|status|stdout|stderr
while IFS='|' read -r name expect_status expect_out expect_err; do
  if [ "$name" = longline ] && [ "$limits" = 0 ]; then continue; fi
  run "$name" > "$work/out" 2> "$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  if [ "$status" -ne "$expect_status" ] || [ "$out" != "$expect_out" ] || [ "$err" != "$expect_err" ]; then
    echo "$name: status $status, stdout '$out', stderr '$err'"
    echo "$name: expected status $expect_status, stdout '$expect_out', stderr '$expect_err'"
    fail=1
  fi
done <<'CASES'
directory|1||orvek-host: cannot read <stdin>: Is a directory
closed|1||orvek-host: cannot read <stdin>: Bad file descriptor
nonblocking|1|first|orvek-host: cannot read <stdin>: Resource temporarily unavailable
null|0||
empty|0||
longline|1|2|<stdin>:2: out of memory
CASES
exit $fail
