#!/bin/sh
# check_symbols.sh LIBRARY PREFIX: the library's dynamic symbol table defines
# only names that start with PREFIX, and at least one of them.
set -eu
names=$(nm -D --defined-only "$1" | awk '{print $NF}')
ours=$(printf '%s\n' "$names" | grep -c "^$2" || true)
other=$(printf '%s\n' "$names" | grep -v "^$2" | grep -v '^$' || true)
if [ -n "$other" ]; then
  echo "$1 exports names outside $2*:" >&2
  printf '  %s\n' $other >&2
  exit 1
fi
[ "$ours" -gt 0 ] || { echo "$1 exports no $2* name" >&2; exit 1; }
echo "$1: $ours names, all $2*"
