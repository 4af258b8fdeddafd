#!/usr/bin/env bash
# Writes docs/performance.md and its plots (docs/perf/*.png) from the sweep
# programs of bench/: decode rate against SNR for OPERA (blind and deep), KVS
# and KVL, and PI4 (blind and known messages), the 50 % points, false spots in
# noise, and speed ratios of the decoders, with the date and nproc.
#
#   scripts/perf_report.sh [recordings per step] [noise-only recordings]
#
# Defaults 8 and 20: a small sweep (minutes on two cores); the figures of
# docs/benchmarks.md come from runs of 40 per step and 1000 noise blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
per=${1:-8}
noise=${2:-20}
scripts/setup.sh  # gnuplot-nox draws the plots
B=${BUILD_DIR:-build}
[ -x "$B/bench/sensitivity" ] || scripts/build.sh >/dev/null
threads=${THREADS:-$(nproc)}  # THREADS=N: fewer on a shared machine
out=docs/performance.md
plots=docs/perf
mkdir -p "$plots"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "perf_report: OPERA sweep ($per per step, $noise noise runs, $threads threads)" >&2
"$B/bench/sensitivity" "$per" "$threads" "$noise" >"$work/opera.txt"
echo "perf_report: KAVRO sweep" >&2
"$B/bench/sensitivity_kavro" "$per" "$threads" "$noise" >"$work/kavro.txt"
echo "perf_report: PI4 sweep" >&2
"$B/bench/sweep_pi4" "$per" "$threads" "$noise" >"$work/pi4.txt"

# The rate rows of a sweep: "SNR rate% ..." -> "SNR rate rate ..." for gnuplot.
rows() { grep -E '^ *-?[0-9]+(\.[0-9]+)? +[0-9.]+%' "$1" | tr -d '%'; }
rows "$work/opera.txt" | awk '{ print $1, $2, $3 }' >"$work/opera.dat"       # SNR blind deep
rows "$work/kavro.txt" | awk '{ print $1, $2, $7 }' >"$work/kavro.dat"       # SNR KVS KVL
rows "$work/pi4.txt" | awk '{ print $1, $2, $3 }' >"$work/pi4.dat"           # SNR blind known

plot() {  # plot NAME TITLE DATA LABEL2 LABEL3
  gnuplot <<GP
set terminal pngcairo size 800,480
set output "$plots/$1.png"
set title "$2"
set xlabel "SNR, dB in 2500 Hz"
set ylabel "frames decoded, %"
set yrange [0:105]
set grid
set key bottom right
plot "$3" using 1:2 with linespoints lw 2 title "$4", \
     "$3" using 1:3 with linespoints lw 2 title "$5", \
     50 with lines dt 2 lc rgb "gray" notitle
GP
}
plot opera "OPERA Op05, 45 s recordings" "$work/opera.dat" "blind" "deep (known callsigns)"
plot kavro "KAVRO, 45 s recordings" "$work/kavro.dat" "KVS" "KVL"
plot pi4 "PI4, 45 s recordings" "$work/pi4.dat" "blind" "known messages"

# Speed: one decode of 45 s of 12 kHz audio, mean of 5 runs, and the
# ratio to real time.
"$B/sim/kavrosim" -o "$work/speed.wav" -t 45 --call DL1ABC --snr -18 --start 3 2>/dev/null
known=$(printf 'K%dAB,' $(seq 1 255))DL1ABC
time_of() {  # time_of ARGS...: mean seconds of 5 runs
  local t0 t1
  t0=$(date +%s.%N)
  for _ in 1 2 3 4 5; do "$@" >/dev/null 2>&1 || true; done
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 5 }'
}
t_blind=$(time_of "$B/apps/classicd" "$work/speed.wav")
t_deep=$(time_of "$B/apps/classicd" -c "$known" "$work/speed.wav")
t_live=$(time_of "$B/apps/kavrolive" -i "$work/speed.wav" -F -p all,pi4)

line() { grep -E "$2" "$1" | head -n 1; }
{
  echo "# Performance"
  echo
  echo "Made by \`scripts/perf_report.sh $per $noise\` on $(date -u "+%Y-%m-%d %H:%M UTC"), \`nproc\` = $(nproc)"
  echo "(the sweeps ran on $threads threads). A small sweep: $per recordings per SNR step and $noise"
  awk -v n="$per" 'BEGIN { printf "noise-only recordings per protocol, so a rate near 50 %% is known to about +-%.0f %% (one\n", 50 / sqrt(n) }'
  echo "standard deviation); the 50 % points are interpolated between the 1 dB steps. \`docs/benchmarks.md\`"
  echo "has the larger runs. SNR in dB referred to 2500 Hz, average power over the frame; every"
  echo "recording is made by the simulator with fixed seeds."
  echo
  echo "## OPERA (Op05, \`bench/sensitivity\`)"
  echo
  echo "![OPERA decode rate](perf/opera.png)"
  echo
  echo "| SNR dB | blind % | deep % |"
  echo "|---|---|---|"
  awk '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$work/opera.dat"
  echo
  echo "- $(line "$work/opera.txt" '^50 % threshold')"
  echo "- $(line "$work/opera.txt" '^Noise only')"
  echo
  echo "## KAVRO (\`bench/sensitivity_kavro\`)"
  echo
  echo "![KAVRO decode rate](perf/kavro.png)"
  echo
  echo "| SNR dB | KVS % | KVL % |"
  echo "|---|---|---|"
  awk '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$work/kavro.dat"
  echo
  echo "- $(line "$work/kavro.txt" '^50 % threshold')"
  echo "- $(line "$work/kavro.txt" '^Noise only')"
  echo "- $(line "$work/kavro.txt" '^mean decode')"
  echo
  echo "## PI4 (\`bench/sweep_pi4\`)"
  echo
  echo "![PI4 decode rate](perf/pi4.png)"
  echo
  echo "| SNR dB | blind % | known % |"
  echo "|---|---|---|"
  awk '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$work/pi4.dat"
  echo
  echo "- $(line "$work/pi4.txt" '^50 % threshold')"
  echo "- $(line "$work/pi4.txt" '^Noise only')"
  echo
  echo "## Speed (45 s of 12 kHz audio, mean of 5 runs, one process at a time)"
  echo
  echo "| run | s | times real time |"
  echo "|---|---|---|"
  for row in "classicd, blind:$t_blind" "classicd, 256 known callsigns:$t_deep" \
             "kavrolive -i -F, all protocols and PI4 (passes every 3 s over the file):$t_live"; do
    t=${row##*:}
    awk -v n="${row%:*}" -v t="$t" 'BEGIN { printf "| %s | %.2f | %.0f |\n", n, t, 45 / t }'
  done
  awk -v a="$t_blind" -v b="$t_deep" 'BEGIN { printf "\nThe deep search for 256 callsigns costs %.1f times a blind decode.\n", b / a }'
} >"$out"
echo "perf_report: wrote $out and $plots/{opera,kavro,pi4}.png" >&2
