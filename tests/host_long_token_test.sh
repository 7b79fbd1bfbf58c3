#!/bin/sh
# A host error that quotes a token of the script quotes at most its first 40
# bytes and "...": a line of a million digits must not make a megabyte
# message. One line on standard error, at the token's line, status 1; output
# before it stays and nothing after it runs.
host=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

rep() { head -c "$2" /dev/zero | tr '\0' "$1"; }
ones=$(rep 1 1000000)
as=$(rep a 1000000)
ones40=$(rep 1 40)
a40=$(rep a 40)

fail=0
# check NAME LINE MESSAGE: a script whose second line is LINE fails with
# MESSAGE, read from a file and from standard input.
check() {
  printf '"before"\n%s\n"not reached"\n' "$2" > "$1.ov"
  printf 'before\n' > expected.out
  for how in file stdin; do
    if [ "$how" = file ]; then
      "$host" "$1.ov" > out 2> err
      status=$?
      printf '%s:2: %s\n' "$1.ov" "$3" > expected.err
    else
      "$host" < "$1.ov" > out 2> err
      status=$?
      printf '<stdin>:2: %s\n' "$3" > expected.err
    fi
    if [ "$status" -ne 1 ] || ! cmp -s out expected.out || ! cmp -s err expected.err; then
      echo "$1 ($how): status $status, stdout and stderr begin:"
      head -c 300 out; head -c 300 err; echo
      echo "expected status 1, stdout 'before', stderr: $(cat expected.err)"
      fail=1
    fi
  done
}

check digits "$ones" "integer literal out of range: $ones40..."
check negative "-$ones" "integer literal out of range: -$(rep 1 39)..."
check malformed "${ones}x" "syntax error: malformed number \"$ones40...\""
check variable "$as" "unknown variable '$a40...'"
check function "x = ${as}()" "unknown function '$a40...'"
check unexpected "1 $as" "syntax error: unexpected '$a40...'"
# The boundary: 40 bytes are quoted whole, 41 are cut.
check whole "$a40" "unknown variable '$a40'"
check cut "${a40}b" "unknown variable '$a40...'"
exit $fail
