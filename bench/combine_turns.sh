#!/bin/bash
# Beacons taking turns on one frequency, through classicd with combining on
# (and off, for the single frames), 4 frames each at -24 to -27 dB:
#   pair:  two OPERA beacons, one frame every 61.184 s each, the second 30.592 s
#          after the first;
#   three: three OPERA beacons, one frame every 91.776 s each, 30.592 s apart;
#   mixed: an OPERA and a KVS beacon alternating as the pair does.
# The callsigns of each recording come from a pool that holds near twins
# (DL1ABC/DL1ABD, PA3FWM/PA3FXB), the carrier from 1450-1550 Hz (the same for
# all the beacons of a recording). A false spot is one whose callsign was not
# sent (mixed: any spot but the OPERA callsign, for classicd decodes OPERA
# only); each one's kavrosim command goes to standard error. Recordings from
# kavrosim with seeds 500.. (pair), 900.. (three) and 700.. (mixed).
#
# usage: bench/combine_turns.sh [recordings (20)] [--build DIR (build)]
#                               [--kinds LIST (pair,three,mixed)]
set -uo pipefail
n=20
build=build
kinds=pair,three,mixed
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    *) n=$1; shift ;;
  esac
done
K=$(realpath "$build/sim/kavrosim")
C=$(realpath "$build/apps/classicd")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
pool=(DL1ABC PA3FWM DL1ABD G4JNT PA3FXB OZ7IT SM6XYZ K1ABC F5XYZ OK1DEF JA1XYZ ON4ABC I2XYZ VK2AB)
frame=30.592

# others OUT CALL...: the lines of OUT of none of the CALLs.
others() {
  local out=$1
  shift
  local pat
  pat=$(printf ' %s\\b\\|' "$@")
  grep -v "${pat%\\|}" <<<"$out"
}

# false_of OUT CALL...: the lines of OUT, and of them those of none of the CALLs.
false_of() {
  grep -c . <<<"$1" | tr -d '\n'
  printf ' '
  others "$@" | grep -c .
}

for kind in ${kinds//,/ }; do
  case $kind in
    pair) beacons=2 seed0=500 ;;
    three) beacons=3 seed0=900 ;;
    mixed) beacons=2 seed0=700 ;;
    *) echo "combine_turns.sh: unknown kind $kind" >&2; exit 2 ;;
  esac
  period=$(awk -v b=$beacons -v f=$frame 'BEGIN { printf "%.3f", b * f }')
  spots=0 comb=0 bad=0 bad_comb=0 single=0 bad_single=0
  for s in $(seq 1 "$n"); do
    seed=$((seed0 + s))
    snr=$((-24 - s % 4))
    freq=$((1450 + (s * 37) % 101))
    args=(-o t.wav -t $(awk -v p="$period" 'BEGIN { printf "%d", 4 * p + 5 }') --snr $snr
          --freq $freq --seed $seed)
    calls=()
    for b in $(seq 0 $((beacons - 1))); do
      # Steps of 1-5 through the pool of 14: three distinct callsigns.
      c=${pool[$(((s * 7 + b * (1 + s % 5)) % ${#pool[@]}))]}
      calls+=("$c")
      args+=(--call "$c" --start $(awk -v b=$b -v f=$frame 'BEGIN { printf "%.3f", 1 + b * f }')
             --repeat 4 --period "$period")
      [ "$kind" = mixed ] && [ $b = 1 ] && args+=(-p kvs)
    done
    "$K" "${args[@]}" 2>/dev/null
    ok=("${calls[@]}")
    [ "$kind" = mixed ] && ok=("${calls[0]}")
    out=$("$C" -T 120000 t.wav 2>/dev/null)
    read -r all wrong <<<"$(false_of "$out" "${ok[@]}")"
    read -r call wrong_comb <<<"$(false_of "$(grep ' N=' <<<"$out")" "${ok[@]}")"
    spots=$((spots + all)) comb=$((comb + call)) bad=$((bad + wrong))
    bad_comb=$((bad_comb + wrong_comb))
    if [ "$wrong" != 0 ]; then
      echo "false spot ($kind): kavrosim ${args[*]}" >&2
      others "$out" "${ok[@]}" >&2
    fi
    one=$("$C" -T 120000 --no-combine t.wav 2>/dev/null)
    read -r all wrong <<<"$(false_of "$one" "${ok[@]}")"
    single=$((single + all)) bad_single=$((bad_single + wrong))
  done
  echo "$kind: $n recordings, spots $spots (combined $comb), false $bad (combined $bad_comb); --no-combine spots $single, false $bad_single"
done
