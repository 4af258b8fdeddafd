#!/bin/sh
# check_man_options.sh [--other OPT]... PAGE PROGRAM [ARG...]: the options
# that the program's usage text names (the text it prints when run with
# ARG..., on standard output or standard error) are exactly those that the
# page's OPTIONS section describes (its .TP headings), short (-x) and long
# (--name) alike. --other OPT: the usage text names OPT as another program's
# option (kavrosim speaks of the decoders' -C).
set -eu
others=""
while [ "$1" = --other ]; do
  others="$others $2"
  shift 2
done
page=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The usage text; a usage error exits 2, -h exits 0.
"$@" >"$dir/usage" 2>&1 || true
# Options in the usage text: -x or --name after the start of a line, a blank,
# '[' or '(', and before a blank, ']', ')', ',', ':', '=' or the line end.
tr '[]()' '    ' <"$dir/usage" | tr ' ' '\n' |
  sed -n -e 's/^\(--[a-z][a-z-]*\)\([,:=].*\)\{0,1\}$/\1/p' \
         -e 's/^\(-[A-Za-z]\)\([,:].*\)\{0,1\}$/\1/p' | sort -u >"$dir/all_usage"
: >"$dir/others"
for o in $others; do echo "$o" >>"$dir/others"; done
grep -vxF -f "$dir/others" "$dir/all_usage" >"$dir/from_usage" || true
# Options of the page: the heading line after each .TP of the OPTIONS section
# (up to the next .SH), with groff's \- as '-'.
awk '/^\.SH /{ in_opts = ($0 ~ /^\.SH OPTIONS/) } in_opts && tp { print } { tp = ($0 == ".TP") }' "$page" |
  sed 's/\\-/-/g; s/\\f[BIRP]//g; s/"/ /g' | tr ' ,' '\n\n' |
  sed -n -e 's/^\(--[a-z][a-z-]*\)$/\1/p' -e 's/^\(-[A-Za-z]\)$/\1/p' | sort -u >"$dir/from_page"
if ! cmp -s "$dir/from_usage" "$dir/from_page"; then
  echo "$page and the usage text of $1 name different options (< usage, > page):" >&2
  diff "$dir/from_usage" "$dir/from_page" >&2 || true
  exit 1
fi
[ -s "$dir/from_page" ] || { echo "$page: no options found" >&2; exit 1; }
echo "$(basename "$page"): $(wc -l <"$dir/from_page") options, as in the usage text"
