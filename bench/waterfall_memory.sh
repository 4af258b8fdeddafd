#!/usr/bin/env bash
# The waterfall of a long recording: kavrosim writes HOURS (default 2) of
# 12 kHz audio with three Op05 frames, and classicd decodes it with and
# without -W. Prints the wall time and peak resident memory of each run.
# Passes when the picture adds at most 20 MB to the windowed decode (the
# whole file as samples would be 8 bytes x 12000 x 3600 per hour).
#
# usage: bench/waterfall_memory.sh [--hours H] [--dir DIR] [--build DIR]
# Exit status 0 passed, 1 failed, 2 usage. The picture stays in DIR.
set -euo pipefail
hours=2
dir=waterfall_bench
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) hours=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--hours H] [--dir DIR] [--build DIR]" >&2; exit 2 ;;
  esac
done
mkdir -p "$dir"
seconds=$((hours * 3600))
wav=$dir/long.wav
"$build/sim/kavrosim" -o "$wav" -t "$seconds" --seed 7 --bext 2026-12-21T03:15:02 \
  --call DL1ABC --snr -20 --freq 1470 --start 600 \
  --call PA3FXB --snr -22 --freq 1530 --start $((seconds / 2)) \
  --call G4JNT --snr -20 --freq 1480 --start $((seconds / 2 + 10)) >/dev/null 2>&1
run() {  # label args...: "label wall-s peak-kB"
  local label=$1
  shift
  /usr/bin/time -f "$label %e s %M kB" "$build/apps/classicd" "$@" 2>&1 >/dev/null | tail -n 1
}
plain=$(run decode "$wav")
picture=$(run decode+picture -W "$dir/long.png" "$wav")
echo "$hours h: $plain"
echo "$hours h: $picture"
rm -f "$wav"
p=$(echo "$plain" | awk '{print $(NF-1)}')
w=$(echo "$picture" | awk '{print $(NF-1)}')
if [ "$w" -gt $((p + 20 * 1024)) ]; then
  echo "the picture adds $(((w - p) / 1024)) MB to the decode" >&2
  exit 1
fi
echo "picture: $dir/long.png, $(((w - p) / 1024)) MB over the decode"
