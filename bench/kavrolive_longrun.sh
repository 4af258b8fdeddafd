#!/usr/bin/env bash
# Long run of kavrolive over a simulated station recording: kavrosim writes
# MINUTES of 12 kHz audio with one frame every two minutes (protocol drawn
# from OPERA, KVS, KVL and PI4 by a seeded generator, -18 dB in 2500 Hz), and
# `kavrolive -i FILE -F -p all,pi4` decodes it while its resident memory is
# sampled. Passes when every frame is printed exactly once (protocol, text,
# start within 1 s), no other spot is printed, and the median resident memory
# of the second half of the run stays within 4 MB or 15 % (the larger) of that
# of the first half (after the first sample): the file is read period by
# period, so the decoders' working set of about 40 MB is most of it.
#
# usage: bench/kavrolive_longrun.sh [--minutes N] [--dir DIR] [--build DIR]
#        [--seed N] [--snr DB] [--every S]
# defaults: 120 minutes, DIR longrun, build directory build, seed 1, -18 dB,
# a memory sample every 10 s. Exit status 0 passed, 1 failed, 2 usage.
set -euo pipefail

minutes=120
dir=longrun
build=build
seed=1
snr=-18
every=10
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --snr) snr=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--dir DIR] [--build DIR] [--seed N] [--snr DB] [--every S]" >&2; exit 2 ;;
  esac
done
live=$build/apps/kavrolive
sim=$build/sim/kavrosim
for p in "$live" "$sim"; do
  [ -x "$p" ] || { echo "$0: $p not built" >&2; exit 2; }
done
mkdir -p "$dir"
wav=$dir/station.wav
expected=$dir/expected.txt
seconds=$((minutes * 60))

# The frames: one every 120 s from 5 s on, each ending at least 10 s before
# the end of the file. Callsigns K1AAA, K1AAB, ... (the PI4 message is the
# callsign); carriers spread over the search bands. A 31-bit LCG from the
# seed picks the protocol and the frequency offset.
state=$seed
draw() { state=$(( (state * 1103515245 + 12345) % 2147483648 )); r=$(( state / 65536 )); }
letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ
args=()
: >"$expected"
k=0
while :; do
  start=$((5 + 120 * k))
  [ $((start + 42 + 10)) -le $seconds ] || break
  call="K1${letters:$((k / 676 % 26)):1}${letters:$((k / 26 % 26)):1}${letters:$((k % 26)):1}"
  draw; proto=$((r % 4))
  draw; offset=$((r % 201 - 100))
  case $proto in
    0) args+=(--call "$call" --proto opera --freq $((1500 + offset)))
       echo "OPERA|$call|$start" >>"$expected" ;;
    1) args+=(--call "$call" --proto kvs --freq $((1500 + offset)))
       echo "KAVRO S|$call|$start" >>"$expected" ;;
    2) args+=(--call "$call" --proto kvl --locator JO65 --freq $((1500 + offset)))
       echo "KAVRO L|$call JO65|$start" >>"$expected" ;;
    3) args+=(--message "$call" --proto pi4 --freq $((800 + offset)))
       echo "PI4|$call|$start" >>"$expected" ;;
  esac
  args+=(--start "$start" --snr "$snr")
  k=$((k + 1))
done
frames=$k
echo "kavrolive_longrun: $minutes min, $frames frames at $snr dB, seed $seed, $(nproc) cores"
"$sim" -o "$wav" -t "$seconds" --seed "$seed" "${args[@]}" 2>"$dir/kavrosim.err" \
  || { cat "$dir/kavrosim.err" >&2; exit 1; }
head -n 1 "$dir/kavrosim.err" | cut -c 1-160

# The run, its resident memory sampled every $every s.
t0=$(date +%s)
"$live" -i "$wav" -F -T 000000 -p all,pi4 -v >"$dir/spots.txt" 2>"$dir/kavrolive.err" &
pid=$!
: >"$dir/memory.txt"
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] && echo "$(( $(date +%s) - t0 )) $rss" >>"$dir/memory.txt"
  sleep "$every"
done
status=0
wait "$pid" || status=$?
t1=$(date +%s)
echo "kavrolive: exit $status after $((t1 - t0)) s; $(tail -n 1 "$dir/kavrolive.err")"
[ "$status" -eq 0 ] || { tail -n 20 "$dir/kavrolive.err" >&2; exit 1; }

# Matches spot lines to the expected frames: name|text|start (s of the day).
awk -v expected="$expected" '
  BEGIN {
    FS = "|"
    while ((getline line < expected) > 0) {
      split(line, f, "|"); n++; name[n] = f[1]; text[n] = f[2]; start[n] = f[3]; seen[n] = 0
    }
    FS = " "
  }
  /^      frame ended / { next }
  {
    split($2, hms, ":"); t = hms[1] * 3600 + hms[2] * 60 + hms[3]
    line = $0; at = index(line, " : ")
    what = substr(line, 37, at - 37); tail = substr(line, at + 3)
    hit = 0
    for (i = 1; i <= n; i++)
      if (name[i] == what && text[i] == tail && t - start[i] < 1 && start[i] - t < 1) { seen[i]++; hit = 1 }
    if (!hit) { extra++; print "extra: " line }
  }
  END {
    for (i = 1; i <= n; i++) {
      if (seen[i] == 0) { missed++; print "missed: " name[i] " " text[i] " at " start[i] " s" }
      if (seen[i] > 1) { twice++; print "printed " seen[i] " times: " name[i] " " text[i] " at " start[i] " s" }
    }
    printf "frames %d, printed once %d, missed %d, printed more than once %d, other spots %d\n",
           n, n - missed - twice, missed, twice, extra
    exit (missed + twice + extra > 0)
  }' "$dir/spots.txt" || status=1

# Memory: flat through the run. The medians of the two halves after the
# start-up (the first third of the samples) are compared (a
# pass that allocates for a moment is no growth); the largest samples are shown.
# A leak of a few kB per pass would add tens of MB over the run.
awk '
  function median(lo, hi,    n, i, j, v, a) {
    n = 0
    for (i = lo; i <= hi; i++) {
      v = r[i]
      for (j = n; j > 0 && a[j] > v; j--) a[j + 1] = a[j]
      a[j + 1] = v
      n++
    }
    return a[int((n + 1) / 2)]
  }
  { t[NR] = $1; r[NR] = $2 }
  END {
    if (NR < 4) { print "memory: too few samples (" NR ")"; exit 0 }
    # The first third is the start-up (libraries loaded, the first pass
    # allocating; slow on a loaded machine) and is left out; the rest is
    # split in halves.
    w = int(NR / 3) + 1
    if (w < 2) w = 2
    h = int((w + NR) / 2)
    for (i = w; i <= h; i++) if (r[i] > first) first = r[i]
    for (i = h + 1; i <= NR; i++) if (r[i] > second) second = r[i]
    m1 = median(w, h)
    m2 = median(h + 1, NR)
    step = int((NR + 9) / 10)
    printf "memory (s: kB):"
    for (i = 1; i <= NR; i += step) printf " %d: %d", t[i], r[i]
    printf " %d: %d\n", t[NR], r[NR]
    printf "memory: after the start-up, median of the first half %d kB, of the second half %d kB (largest %d, %d kB)\n",
           m1, m2, first, second
    limit = m1 * 0.15 > 4096 ? m1 * 0.15 : 4096
    exit (m2 - m1 > limit)
  }' "$dir/memory.txt" || { echo "memory grew" >&2; status=1; }
exit "$status"
