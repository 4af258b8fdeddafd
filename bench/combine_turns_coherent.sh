#!/bin/bash
# The turn-taking scenes with phase-stable beacons for the coherent
# combination (--coherent); combine_turns.sh holds the wider set of scenes.
# Two OPERA beacons taking turns on 1500 Hz (DL1ABC and PA3FWM, 4 frames each,
# one every 61.184 s, -24 to -27 dB), and an OPERA and a KVS beacon
# alternating the same way (DL1ABC, G4JNT), through classicd with combining on
# and off: combined spots, combined spots of a third callsign, and spots of
# other callsigns. Recordings from kavrosim with seeds 501.. and 701...
#
# --coherent: each beacon phase-stable (kavrosim --coherent), -34 to -37 dB,
# and classicd with 16 known callsigns (both among them), -H and
# --combine-coherent.
#
# usage: bench/combine_turns_coherent.sh [recordings (20)] [--build DIR (build)] [--coherent]
set -uo pipefail
n=20
build=build
coh=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --coherent) coh=1; shift ;;
    *) n=$1; shift ;;
  esac
done
kopt=()
copt=()
if [ "$coh" = 1 ]; then
  kopt=(--coherent)
  copt=(-H -c DL1ABC,PA3FWM,G4JNT,K1JT,W1AW,F5XYZ,ON4KST,SM5BSZ,OH2AQ,EA1ABC,I2ABC,HB9ABC,OK1ABC,SP1ABC,LA1ABC,OZ1ABC
    --combine-coherent)
fi
K=$(realpath "$build/sim/kavrosim")
C=$(realpath "$build/apps/classicd")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
third=0 comb=0 other_single=0 alt_bad=0 alt_comb=0
for s in $(seq 1 "$n"); do
  snr=$((-24 - 10 * coh - s % 4))
  "$K" -o t.wav -t 250 "${kopt[@]}" --snr $snr --call DL1ABC --repeat 4 --period 61.184 \
    --call PA3FWM --start 31.592 --repeat 4 --period 61.184 --seed $((500 + s)) 2>/dev/null
  out=$("$C" -T 120000 "${copt[@]}" t.wav 2>/dev/null)
  single=$("$C" -T 120000 "${copt[@]}" --no-combine t.wav 2>/dev/null)
  third=$((third + $(grep 'N=' <<<"$out" | grep -vc 'DL1ABC\|PA3FWM')))
  comb=$((comb + $(grep -c 'N=' <<<"$out")))
  other_single=$((other_single + $(grep -c . <<<"$single") - $(grep -c 'DL1ABC\|PA3FWM' <<<"$single")))
  "$K" -o m.wav -t 250 "${kopt[@]}" --snr $snr --call DL1ABC --repeat 4 --period 61.184 \
    --call G4JNT -p kvs --start 31.592 --repeat 4 --period 61.184 --seed $((700 + s)) 2>/dev/null
  out=$("$C" -T 120000 "${copt[@]}" m.wav 2>/dev/null)
  alt_bad=$((alt_bad + $(grep -c . <<<"$out") - $(grep -c 'DL1ABC' <<<"$out")))
  alt_comb=$((alt_comb + $(grep -c 'N=' <<<"$out")))
done
echo "turn-taking: $n recordings, combined spots $comb, combined third callsign $third, other callsigns of single frames (--no-combine) $other_single"
echo "OPERA/KVS alternating: $n recordings, classicd spots not DL1ABC $alt_bad, combined DL1ABC $alt_comb"
