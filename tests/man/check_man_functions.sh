#!/bin/sh
# check_man_functions.sh PAGE LIBRARY: the page describes (.BR name () under
# a .TP) exactly the functions that the shared library exports.
set -eu
page=$1
lib=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort -u >"$dir/exported"
awk 'tp && /^\.BR [a-z0-9_]+ \(\)$/ { print $2 } { tp = ($0 == ".TP") }' "$page" | sort -u >"$dir/described"
if ! cmp -s "$dir/exported" "$dir/described"; then
  echo "$page and $lib differ (< exported, > described):" >&2
  diff "$dir/exported" "$dir/described" >&2 || true
  exit 1
fi
echo "$(basename "$page"): all $(wc -l <"$dir/exported") exported functions described"
