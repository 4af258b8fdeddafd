#!/usr/bin/env bash
# Runs the examples of a guide and compares what they print with what the guide
# shows. Every fenced block tagged `console` is a transcript: lines starting
# with "$ " are commands, run in order with bash in one scratch folder (files
# made by one block are there for the next), each followed by what it prints
# on standard output and standard error together. Blocks with another tag are
# not run. Dates (YYYY-MM-DD) are compared as dates, whatever the day.
#
# usage: check_guide.sh GUIDE.md DIR...   (DIRs: where the programs are)
# Exit status 0 when every transcript matches, 1 otherwise (with a diff), 2 usage.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 GUIDE.md DIR..." >&2; exit 2; }
guide=$(realpath "$1"); shift
for d in "$@"; do PATH="$(realpath "$d"):$PATH"; done
export PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"

# One file per console block: blocks/N holds the transcript as written.
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
  /^```console[ \t]*$/ { n++; f = sprintf("%s/%03d", dir, n); inblock = 1; printf "" > f; next }
  /^```/ && inblock { inblock = 0; close(f); next }
  inblock { print >> f }
' "$guide"

dates() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}/YYYY-MM-DD/g'; }
status=0
for block in "$work"/blocks/*; do
  [ -e "$block" ] || break
  actual="$work/actual"
  : >"$actual"
  while IFS= read -r line; do
    case "$line" in
      '$ '*)
        printf '%s\n' "$line" >>"$actual"
        (cd "$work/run" && bash -c "${line#\$ }" </dev/null >>"$actual" 2>&1) || true
        ;;
    esac
  done <"$block"
  if ! diff -u <(dates <"$block") <(dates <"$actual") >"$work/diff"; then
    echo "guide block $(basename "$block") differs (- guide, + programs):"
    cat "$work/diff"
    status=1
  fi
done
exit $status
