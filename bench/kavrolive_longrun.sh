#!/usr/bin/env bash
# Long run of kavrolive over a simulated station recording: kavrosim writes
# MINUTES of 12 kHz audio with one frame every two minutes (protocol drawn
# from OPERA, KVS, KVL and PI4 by a seeded generator, -18 dB in 2500 Hz), and
# `kavrolive -i FILE -F -p all,pi4` decodes it while its resident memory, open
# files and threads are sampled. Passes when every frame is printed exactly
# once (protocol, text, start within 1 s), no other spot is printed, the
# median resident memory of the second half of the run stays within 4 MB or
# 15 % (the larger) of that of the first half (after the first third of the
# samples, the start-up), and the open files and threads of the second half
# never exceed those of the first: the file is read period by period, so the
# decoders' working set of about 40 MB is most of it. Runs of 3 hours or
# more also compare the first and the last hour of the recording: medians
# within 5 %.
#
# A station's day (--day): a second frame of another protocol on another
# frequency overlapping every third one, static crashes (--crashes N per
# second, kavrosim's), and a bad sample (NaN, infinite, 1e30, 100.0) inside
# every tenth frame, the file then copied to 32-bit float by wav_glitch
# (built with the tests): every frame must still be printed once.
#
# usage: bench/kavrolive_longrun.sh [--minutes N] [--dir DIR] [--build DIR]
#        [--seed N] [--snr DB] [--every S] [--day] [--crashes N]
# defaults: 120 minutes, DIR longrun, build directory build, seed 1, -18 dB,
# a sample every 10 s; --day: 1 crash a second at 20 dB.
# Exit status 0 passed, 1 failed, 2 usage.
set -euo pipefail

minutes=120
dir=longrun
build=build
seed=1
snr=-18
every=10
day=0
crashes=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --snr) snr=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --day) day=1; shift ;;
    --crashes) crashes=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--dir DIR] [--build DIR] [--seed N] [--snr DB] [--every S] [--day] [--crashes N]" >&2; exit 2 ;;
  esac
done
[ "$day" -eq 1 ] && [ -z "$crashes" ] && crashes=1
live=$build/apps/kavrolive
sim=$build/sim/kavrosim
glitch=$build/tests/apps/wav_glitch
tools=("$live" "$sim")
[ "$day" -eq 1 ] && tools+=("$glitch")
for p in "${tools[@]}"; do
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
glitches=()
kinds=(nan inf big hundred)
: >"$expected"
# frame PREFIX K START PROTO OFFSET: the signal options and expected line of
# one frame (callsign PREFIX and three letters from K).
frame() {
  local call="$1${letters:$(($2 / 676 % 26)):1}${letters:$(($2 / 26 % 26)):1}${letters:$(($2 % 26)):1}"
  case $4 in
    0) args+=(--call "$call" --proto opera --freq $((1500 + $5)))
       echo "OPERA|$call|$3" >>"$expected" ;;
    1) args+=(--call "$call" --proto kvs --freq $((1500 + $5)))
       echo "KAVRO S|$call|$3" >>"$expected" ;;
    2) args+=(--call "$call" --proto kvl --locator JO65 --freq $((1500 + $5)))
       echo "KAVRO L|$call JO65|$3" >>"$expected" ;;
    3) args+=(--message "$call" --proto pi4 --freq $((800 + $5)))
       echo "PI4|$call|$3" >>"$expected" ;;
  esac
  args+=(--start "$3" --snr "$snr")
}
k=0
frames=0
while :; do
  start=$((5 + 120 * k))
  [ $((start + 42 + 10)) -le $seconds ] || break
  draw; proto=$((r % 4))
  draw; offset=$((r % 201 - 100))
  frame K1 "$k" "$start" "$proto" "$offset"
  frames=$((frames + 1))
  if [ "$day" -eq 1 ] && [ $((k % 3)) -eq 1 ]; then
    # 8 s later, the next protocol, 90 Hz away.
    if [ "$offset" -gt 0 ]; then other=$((offset - 90)); else other=$((offset + 90)); fi
    frame K2 "$k" $((start + 8)) $(((proto + 1) % 4)) "$other"
    frames=$((frames + 1))
  fi
  if [ "$day" -eq 1 ] && [ $((k % 10)) -eq 5 ]; then
    glitches+=("$((start + 11)).25:${kinds[$((k / 10 % 4))]}")
  fi
  k=$((k + 1))
done
echo "kavrolive_longrun: $minutes min, $frames frames at $snr dB, seed $seed, $(nproc) cores${crashes:+, $crashes crash(es)/s}${glitches:+, ${#glitches[@]} bad samples}"
simargs=()
[ -n "$crashes" ] && simargs+=(--crashes "$crashes" --crash-db 20)
"$sim" -o "$wav" -t "$seconds" --seed "$seed" "${simargs[@]}" "${args[@]}" 2>"$dir/kavrosim.err" \
  || { cat "$dir/kavrosim.err" >&2; exit 1; }
head -n 1 "$dir/kavrosim.err" | cut -c 1-160
if [ "$day" -eq 1 ]; then
  "$glitch" "$wav" "$dir/station-float.wav" "${glitches[@]}" || exit 1
  mv "$dir/station-float.wav" "$wav"
fi

# The run, its resident memory sampled every $every s.
t0=$(date +%s)
"$live" -i "$wav" -F -T 000000 -p all,pi4 -v >"$dir/spots.txt" 2>"$dir/kavrolive.err" &
pid=$!
: >"$dir/memory.txt"
while kill -0 "$pid" 2>/dev/null; do
  # time, resident kB, threads, open files
  sample=$(awk '/^VmRSS:/ { r = $2 } /^Threads:/ { t = $2 } END { if (r) print r, t }' \
    "/proc/$pid/status" 2>/dev/null || true)
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  [ -n "$sample" ] && echo "$(( $(date +%s) - t0 )) $sample $fds" >>"$dir/memory.txt"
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

# Memory, threads and open files: flat through the run. The medians of the
# two halves after the start-up (the first third of the samples) are compared
# (a pass that allocates for a moment is no growth); the largest samples are
# shown. A leak of a few kB per pass would add tens of MB over the run. The
# threads and open files of the second half never exceed those of the first.
# Runs of 3 hours or more: the first and the last hour of the recording
# (their shares of the samples) have medians within 5 %.
awk -v minutes="$minutes" '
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
  { t[NR] = $1; r[NR] = $2; th[NR] = $3; fd[NR] = $4 }
  END {
    if (NR < 4) { print "memory: too few samples (" NR ")"; exit 0 }
    # The first third is the start-up (libraries loaded, the first pass
    # allocating; slow on a loaded machine) and is left out; the rest is
    # split in halves.
    w = int(NR / 3) + 1
    if (w < 2) w = 2
    h = int((w + NR) / 2)
    for (i = w; i <= h; i++) {
      if (r[i] > first) first = r[i]
      if (th[i] > th1) th1 = th[i]
      if (fd[i] > fd1) fd1 = fd[i]
    }
    for (i = h + 1; i <= NR; i++) {
      if (r[i] > second) second = r[i]
      if (th[i] > th2) th2 = th[i]
      if (fd[i] > fd2) fd2 = fd[i]
    }
    m1 = median(w, h)
    m2 = median(h + 1, NR)
    step = int((NR + 9) / 10)
    printf "memory (s: kB):"
    for (i = 1; i <= NR; i += step) printf " %d: %d", t[i], r[i]
    printf " %d: %d\n", t[NR], r[NR]
    printf "memory: after the start-up, median of the first half %d kB, of the second half %d kB (largest %d, %d kB)\n",
           m1, m2, first, second
    printf "threads: at most %d, then %d; open files: at most %d, then %d\n", th1, th2, fd1, fd2
    limit = m1 * 0.15 > 4096 ? m1 * 0.15 : 4096
    bad = (m2 - m1 > limit) || th2 > th1 || fd2 > fd1
    if (minutes >= 180) {
      hour = int(NR * 60 / minutes)
      if (hour < 1) hour = 1
      a = median(2, hour + 1); b = median(NR - hour + 1, NR)
      printf "memory: median of the first hour %d kB, of the last hour %d kB (%+.1f %%)\n", a, b, 100 * (b - a) / a
      if (b > a * 1.05 || b < a * 0.95) bad = 1
    }
    exit bad
  }' "$dir/memory.txt" || { echo "memory, threads or open files grew" >&2; status=1; }
exit "$status"
