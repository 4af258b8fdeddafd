#!/usr/bin/env bash
# Runs the golden corpus: for each case of corpus.txt, makes the recording with
# kavrosim, runs classicd or kavrolive on it and compares the spot lines it
# prints, whole lines byte for byte, with expected/<name>.txt. Prints per case
# every missed line (expected, not printed) and every extra line (printed, not
# expected), or that the lines came in another order.
#
# usage: run.sh [--update] [--threads N] DIR...
#   DIRs: where kavrosim, classicd and kavrolive are (build/apps build/sim).
#   --update: writes the lines the programs print now to expected/ instead of
#     comparing; review the diff before committing it. From the top of the
#     tree: tests/golden/run.sh --update build/apps build/sim
#   --threads N: runs classicd with -n N and kavrolive with -n -N N (the
#     expected lines are the same for every thread count).
# kavrolive dates its lines today (-T sets the time of day only): today's UTC
# date is written YYYY-MM-DD before the lines are compared.
# Exit status 0 when every case matches, 1 otherwise, 2 usage.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() { echo "usage: $0 [--update] [--threads N] DIR..." >&2; exit 2; }
update=0
threads=""
while [ $# -gt 0 ]; do
  case "$1" in
    --update) update=1; shift ;;
    --threads)
      [ $# -ge 2 ] || usage
      threads=$2
      shift 2
      ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
[ -z "$threads" ] || [[ $threads =~ ^[0-9]+$ ]] || usage

# Each program from the given folders only, never one elsewhere on PATH.
find_prog() {
  local prog=$1 d
  shift
  for d in "$@"; do
    [ -x "$d/$prog" ] && { realpath "$d/$prog"; return 0; }
  done
  echo "$0: $prog not found in $*" >&2
  return 1
}
declare -A path
for p in kavrosim classicd kavrolive; do
  path[$p]=$(find_prog "$p" "$@") || exit 2
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C
cases=0
failed=0
declare -A seen
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  name=${line%% | *}
  rest=${line#* | }
  sim=${rest%% | *}
  cmd=${rest#* | }
  read -r -a sim_args <<<"$sim"
  read -r -a cmd_args <<<"${cmd//\{wav\}/$name.wav}"
  prog=${cmd_args[0]}
  if [ -z "$name" ] || [ "$sim" = "$rest" ] || [ -z "${path[$prog]:-}" ] || [ -n "${seen[$name]:-}" ]; then
    echo "$0: bad corpus line: $line" >&2
    exit 2
  fi
  seen[$name]=1
  cases=$((cases + 1))
  if [ -n "$threads" ]; then
    case "$prog" in
      classicd) cmd_args+=(-n "$threads") ;;
      kavrolive) cmd_args+=(-n -N "$threads") ;;
    esac
  fi
  expected="$here/expected/$name.txt"
  actual="$work/$name.out"
  if ! "${path[kavrosim]}" -o "$work/$name.wav" "${sim_args[@]}" 2>"$work/$name.sim" </dev/null; then
    echo "FAIL $name: kavrosim failed"
    cat "$work/$name.sim"
    failed=$((failed + 1))
    continue
  fi
  day0=$(date -u +%F)
  (cd "$work" && "${path[$prog]}" "${cmd_args[@]:1}" >"$name.raw" 2>"$name.err" </dev/null)
  status=$?
  day1=$(date -u +%F)
  # A day that ends during the run: either date.
  sed -e "s/^$day0 /YYYY-MM-DD /" -e "s/^$day1 /YYYY-MM-DD /" "$work/$name.raw" >"$actual"
  rm -f "$work/$name.wav"
  problems=""
  # 0 with spots, or 1 for classicd's "no spot"; anything else is a failure.
  if [ $status -gt 1 ]; then
    problems+="  exit status $status:"$'\n'$(tail -n 5 "$work/$name.err" | sed 's/^/    /')$'\n'
  fi
  if [[ " ${sim_args[*]} " == *" --noise-only "* ]] && [ -s "$actual" ]; then
    problems+="  spots on a noise-only recording"$'\n'
  fi
  if [ $update = 1 ]; then
    if [ -n "$problems" ]; then
      printf 'FAIL %s (not updated)\n%s' "$name" "$problems"
      failed=$((failed + 1))
    else
      mkdir -p "$here/expected"
      cp "$actual" "$expected"
      echo "updated $name (spot lines: $(wc -l <"$actual"))"
    fi
    continue
  fi
  [ -f "$expected" ] || { problems+="  no expected/$name.txt"$'\n'; : >"$work/none"; expected="$work/none"; }
  while IFS= read -r l; do problems+="  missed: $l"$'\n'; done \
    < <(comm -23 <(sort "$expected") <(sort "$actual"))
  while IFS= read -r l; do problems+="  extra:  $l"$'\n'; done \
    < <(comm -13 <(sort "$expected") <(sort "$actual"))
  if [ -z "$problems" ] && ! cmp -s "$expected" "$actual"; then
    problems+="  the same lines in another order:"$'\n'$(sed 's/^/    /' "$actual")$'\n'
  fi
  if [ -n "$problems" ]; then
    printf 'FAIL %s: %s\n%s' "$name" "${cmd_args[*]}" "$problems"
    failed=$((failed + 1))
  else
    echo "ok   $name (spot lines: $(wc -l <"$actual"))"
  fi
done <"$here/corpus.txt"

[ $cases -gt 0 ] || { echo "$0: no case in corpus.txt" >&2; exit 2; }
if [ $failed -gt 0 ]; then
  echo "$failed of $cases cases failed"
  exit 1
fi
if [ $update = 1 ]; then echo "$cases cases written to expected/"; else echo "all $cases cases match"; fi
