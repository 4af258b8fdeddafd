#!/usr/bin/env bash
# Runs the examples of a guide and compares what they print with what the guide
# shows. Every fenced block tagged `console` is a transcript: lines starting
# with "$ " are commands, run in order with bash in one scratch folder (files
# made by one block are there for the next), each followed by what it prints
# on standard output and standard error together. Blocks with another tag are
# not run, except that a block tagged `c NAME` (a file name) is written to
# NAME in the scratch folder, for the commands after it to compile. Dates
# (YYYY-MM-DD) are compared as dates, whatever the day.
#
# usage: check_guide.sh [--install BUILD] GUIDE.md DIR...
#   DIRs: where the programs are. --install: the build tree is installed into a
#   temporary prefix first, whose pkg-config files and libraries the commands use.
# Exit status 0 when every transcript matches, 1 otherwise (with a diff), 2 usage.
set -uo pipefail
install=""
if [ "${1:-}" = "--install" ]; then
  install=$(realpath "$2")
  shift 2
fi
[ $# -ge 2 ] || { echo "usage: $0 [--install BUILD] GUIDE.md DIR..." >&2; exit 2; }
guide=$(realpath "$1"); shift
for d in "$@"; do PATH="$(realpath "$d"):$PATH"; done
export PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"
if [ -n "$install" ]; then
  cmake --install "$install" --prefix "$work/prefix" >/dev/null || exit 1
  export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  export LD_LIBRARY_PATH="$work/prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi

# In document order: blocks/N.console holds a transcript as written, and
# blocks/N.file.NAME a file to write.
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
  /^```console[ \t]*$/ { n++; f = sprintf("%s/%03d.console", dir, n); inblock = 1; printf "" > f; next }
  /^```c [A-Za-z0-9_.-]+[ \t]*$/ { n++; f = sprintf("%s/%03d.file.%s", dir, n, $2); inblock = 1; printf "" > f; next }
  /^```/ && inblock { inblock = 0; close(f); next }
  inblock { print >> f }
' "$guide"

dates() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}/YYYY-MM-DD/g'; }
status=0
for block in "$work"/blocks/*; do
  [ -e "$block" ] || break
  case "$block" in
    *.file.*) cp "$block" "$work/run/${block##*.file.}"; continue ;;
  esac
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
