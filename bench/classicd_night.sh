#!/usr/bin/env bash
# A night of audio through classicd: kavrosim writes HOURS of 12 kHz audio
# with an OPERA Op05 frame every 10 minutes (seeded callsigns and carriers
# within 1500 +/- 150 Hz, -18 dB in 2500 Hz), and classicd decodes it in
# windows (its choice for long files) and, with --whole, at once as well.
# Prints one line per run: hours, path, wall time, peak resident memory,
# frames printed, frames expected, frames printed more than once, and
# spots that match no frame. Exit status 0 when every frame was printed
# exactly once and nothing else was, 1 otherwise, 2 usage.
#
# usage: bench/classicd_night.sh [--hours "1 4 12"] [--dir DIR] [--build DIR]
#        [--whole] [--iq] [--keep]
# --iq: 10 minutes of 192 kHz I/Q with 40 carriers 4 kHz apart instead, decoded
# with -i -t 90000 (the wideband scan).
set -euo pipefail

hours="1 4 12"
dir=night
build=build
whole=0
iq=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) hours=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --whole) whole=1; shift ;;
    --iq) iq=1; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--hours \"1 4 12\"] [--dir DIR] [--build DIR] [--whole] [--iq] [--keep]" >&2; exit 2 ;;
  esac
done
sim="$build/sim/kavrosim"
dec="$build/apps/classicd"
[ -x "$sim" ] && [ -x "$dec" ] || { echo "$0: build $sim and $dec first" >&2; exit 2; }
mkdir -p "$dir"
calls=(DL1ABC G4JNT PA3FXB K1ABC ON4KST F5XYZ SM6ABC OH2XYZ)
status=0

# run LABEL EXPECTED FILE ARGS...: one decode under /usr/bin/time.
run() {
  local label=$1 expected=$2 file=$3; shift 3
  local out="$dir/$label.out" tv="$dir/$label.time"
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$tv" "$dec" -T 000000 "$@" "$file" >"$out" 2>"$dir/$label.err" || true
  t1=$(date +%s.%N)
  local rss printed dup extra
  rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$tv")
  printed=$(wc -l <"$out")
  # Each expected frame "start call" once; anything else is extra.
  dup=0; extra=0
  local seen
  seen=$(awk '{printf "%.0f %s\n", $3, $NF}' "$out")
  while read -r start call; do
    local n
    n=$(echo "$seen" | awk -v s="$start" -v c="$call" '$2 == c && ($1 - s) * ($1 - s) <= 1 {k++} END {print k + 0}')
    [ "$n" -gt 1 ] && dup=$((dup + 1))
    [ "$n" -eq 0 ] && echo "missed: $start $call" >>"$dir/$label.missed"
  done <"$dir/$label.frames"
  extra=$(echo "$seen" | awk 'NR == FNR {want[$2 " " $1] = 1; next} {ok = 0; for (d = -1; d <= 1; d++) if (want[$2 " " $1 + d]) ok = 1; if (!ok) k++} END {print k + 0}' "$dir/$label.frames" -)
  printf "%-14s %8.1f s %8.0f MB  printed %4d  expected %4d  twice %d  extra %d\n" \
    "$label" "$(echo "$t1 - $t0" | bc)" "$(echo "$rss / 1024" | bc)" "$printed" "$expected" "$dup" "$extra"
  [ "$printed" -eq "$expected" ] && [ "$dup" -eq 0 ] && [ "$extra" -eq 0 ] || status=1
}

if [ "$iq" -eq 1 ]; then
  file="$dir/iq192k_10min.wav"
  args=(-o "$file" -r 192000 --iq -t 600 --seed 5 --snr -15)
  : >"$dir/iq.frames"
  for k in $(seq 0 39); do
    f=$(( -78000 + k * 4000 ))
    s=$(( 10 + (k * 37) % 540 ))
    c=${calls[$((k % 8))]}
    args+=(--call "$c" --freq "$f" --start "$s")
    echo "$s $c" >>"$dir/iq.frames"
  done
  [ -f "$file" ] || "$sim" "${args[@]}" 2>/dev/null
  cp "$dir/iq.frames" "$dir/iq_windows.frames"
  run iq_windows 40 "$file" -i -t 90000 -S 60
  if [ "$whole" -eq 1 ]; then
    cp "$dir/iq.frames" "$dir/iq_whole.frames"
    run iq_whole 40 "$file" -i -t 90000 -S 60 -b 0
  fi
  [ "$keep" -eq 1 ] || rm -f "$file"
  exit $status
fi

for h in $hours; do
  file="$dir/night_${h}h.wav"
  frames="$dir/${h}h.frames"
  args=(-o "$file" -t $((h * 3600)) --seed "$h" --snr -18)
  : >"$frames"
  n=$((h * 6))
  for k in $(seq 0 $((n - 1))); do
    s=$((k * 600 + 137 + (k * 53) % 300))
    f=$((1350 + (k * 71) % 300))
    c=${calls[$((k % 8))]}
    args+=(--call "$c" --freq "$f" --start "$s")
    echo "$s $c" >>"$frames"
  done
  [ -f "$file" ] || "$sim" "${args[@]}" 2>/dev/null
  cp "$frames" "$dir/${h}h_windows.frames"
  run "${h}h_windows" "$n" "$file"
  if [ "$whole" -eq 1 ]; then
    cp "$frames" "$dir/${h}h_whole.frames"
    run "${h}h_whole" "$n" "$file" -b 0
  fi
  [ "$keep" -eq 1 ] || rm -f "$file"
done
exit $status
