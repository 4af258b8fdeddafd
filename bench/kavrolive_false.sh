#!/usr/bin/env bash
# False spots of kavrolive with combining on (`kavrolive -i FILE -F -p all,pi4`,
# keyed history and PI4 history at their defaults) on kavrosim recordings:
#   noise  10 minutes of noise only: every spot is false;
#   same   two or three beacons of one protocol (OPERA, KVS or PI4, by the
#          seed) taking turns on one frequency (+-1 Hz each), -30 to -20 dB,
#          drift up to +-0.002 Hz/s: OPERA and KVS frames back to back or up
#          to 3 s apart for 5 minutes, PI4 one frame a minute for 8 minutes;
#   mixed  an OPERA and a KVS beacon of different callsigns alternating the
#          same way.
# A spot of a callsign that was not sent ("third"), of a sent callsign in
# the other protocol ("cross") or dated away from that beacon's frames by
# more than 1.5 s ("misplaced") is counted and printed with the kavrosim
# command that wrote its recording. Recordings are written and decoded in
# parallel (xargs -P JOBS) on cores 2-14; a seed gives the same recording
# every time (callsigns, levels, times and frequencies drawn from it).
#
# usage: bench/kavrolive_false.sh [--noise N (40)] [--same N (20)]
#        [--mixed N (20)] [--first SEED (1)] [--jobs J (4)] [--build DIR]
# Exit status 0 no false spot, 1 some, 2 usage.
set -uo pipefail

if [ "${1:-}" = --one ]; then
  kind=$2 seed=$3
  # Drawn here, not in the command substitutions: a subshell reseeds RANDOM.
  RANDOM=$seed
  calls=(DL1ABC PA3FWM G4JNT OE3XYZ F5KVR SM6ABC I2QRP EA4DX ON7BK OK1TN HB9FX LA3YY)
  pick=$((RANDOM % ${#calls[@]}))
  r=$RANDOM
  t0=$(awk -v r=$r 'BEGIN{printf "%.3f", 0.5 + 4.5 * r / 32768}')
  args=()
  expect=()
  case $kind in
    noise)
      args=(-t 600 --noise-only) ;;
    same|mixed)
      if [ "$kind" = mixed ]; then
        protos=(opera kvs) nb=2
      else
        p=(opera kvs pi4)
        p=${p[$((seed % 3))]}
        nb=$((2 + seed % 2))
        protos=()
        for ((i = 0; i < nb; i++)); do protos+=("$p"); done
      fi
      if [ "${protos[0]}" = pi4 ]; then
        len=480 slot=60 frame=24.333 centre=800
      else
        r=$RANDOM
        len=300 slot=$(awk -v r=$r 'BEGIN{printf "%.3f", 30.592 + 3 * (r % 4) / 3}') frame=30.592
        centre=1500
      fi
      args=(-t $len)
      for ((i = 0; i < nb; i++)); do
        call=${calls[$(((pick + i) % ${#calls[@]}))]}
        snr=$((-30 + RANDOM % 11))
        r=$RANDOM
        freq=$(awk -v c=$centre -v r=$r 'BEGIN{printf "%.2f", c + 2 * (r / 32768 - 0.5)}')
        r=$RANDOM
        drift=$(awk -v r=$r 'BEGIN{printf "%.4f", 0.004 * (r / 32768 - 0.5)}')
        start=$(awk -v a="$t0" -v s="$slot" -v i=$i 'BEGIN{printf "%.3f", a + i * s}')
        period=$(awk -v s="$slot" -v n=$nb 'BEGIN{printf "%.3f", s * n}')
        rep=$(awk -v a="$start" -v p="$period" -v l=$len -v f=$frame \
          'BEGIN{print int((l - a - f) / p) + 1}')
        args+=(--call "$call" -p "${protos[$i]}" --snr $snr -f "$freq" --drift "$drift"
          --start "$start" --repeat "$rep" --period "$period")
        case ${protos[$i]} in opera) name=OPERA ;; kvs) name="KAVRO S" ;; pi4) name=PI4 ;; esac
        expect+=("$name|$call|$(awk -v a="$start" -v p="$period" -v n="$rep" \
          'BEGIN{for (k = 0; k < n; k++) printf "%s%.3f", k ? " " : "", a + k * p}')")
      done ;;
    *) echo "kavrolive_false.sh: unknown kind $kind" >&2; exit 2 ;;
  esac
  wav=$WORK/$kind-$seed.wav
  "$KAVROSIM" -o "$wav" --seed "$seed" "${args[@]}" 2>/dev/null || {
    echo "! $kind $seed: kavrosim failed: ${args[*]}"
    exit 0
  }
  out=$("$KAVROLIVE" -i "$wav" -F -T 120000 -p all,pi4 2>/dev/null)
  st=$?
  rm -f "$wav"
  if [ $st -ne 0 ]; then
    echo "! $kind $seed: kavrolive exit status $st"
    exit 0
  fi
  printf '%s\n' "${expect[@]}" "--" "$out" |
    awk -v kind="$kind" -v seed="$seed" -v cmd="kavrosim -o f.wav --seed $seed ${args[*]}" '
      BEGIN { sent = 1 }
      $0 == "--" { sent = 0; next }
      sent { split($0, f, "|"); proto[f[2]] = f[1]; starts[f[2]] = f[3]; next }
      NF == 0 { next }
      {
        spots++
        if ($NF ~ /^N=/) combined++
        split($0, lr, " : ")
        left = lr[1]; sub(/^[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +/, "", left)
        split(lr[2], r, " "); call = r[1]
        split($2, t, ":"); at = (t[1] - 12) * 3600 + t[2] * 60 + t[3]
        why = ""
        if (!(call in proto)) { third++; why = "third" }
        else if (proto[call] != left) { cross++; why = "cross" }
        else {
          n = split(starts[call], s, " "); near = 0
          for (k = 1; k <= n; k++) if (at - s[k] < 1.5 && s[k] - at < 1.5) near = 1
          if (!near) { misplaced++; why = "misplaced" }
        }
        if (why != "") bad = bad sprintf("! %s %s %s: %s | %s\n", kind, seed, why, $0, cmd)
      }
      END {
        printf "%s %s %d %d %d %d %d\n", kind, seed, spots, combined, third, cross, misplaced
        printf "%s", bad
      }'
  exit 0
fi

noise=40 same=20 mixed=20 first=1 jobs=4 build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --noise) noise=$2; shift 2 ;;
    --same) same=$2; shift 2 ;;
    --mixed) mixed=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--noise N] [--same N] [--mixed N] [--first SEED] [--jobs J] [--build DIR]" >&2
       exit 2 ;;
  esac
done
KAVROSIM=$(realpath "$build/sim/kavrosim")
KAVROLIVE=$(realpath "$build/apps/kavrolive")
WORK=$(mktemp -d)
export KAVROSIM KAVROLIVE WORK
trap 'rm -rf "$WORK"' EXIT
self=$(realpath "$0")
begin=$(date +%s)
{
  for ((s = first; s < first + noise; s++)); do echo "noise $s"; done
  for ((s = first; s < first + same; s++)); do echo "same $s"; done
  for ((s = first; s < first + mixed; s++)); do echo "mixed $s"; done
} | xargs -P "$jobs" -L 1 taskset -c 2-14 "$self" --one >"$WORK/results"
grep '^!' "$WORK/results"
failed=$(grep -c 'kavrolive exit status\|kavrosim failed' "$WORK/results")
[ "$failed" -eq 0 ] || echo "$failed recording(s) not decoded"
awk '!/^!/ {
       n[$1]++; spots[$1] += $3; comb[$1] += $4; third[$1] += $5; cross[$1] += $6; mis[$1] += $7
     }
     END {
       for (k in n) {
         printf "%-5s %4d recordings: %5d spots (%d combined), %d third callsign, %d other protocol, %d misplaced\n",
           k, n[k], spots[k], comb[k], third[k], cross[k], mis[k]
         bad += third[k] + cross[k] + mis[k]
       }
       exit bad > 0
     }' "$WORK/results"
status=$?
[ "$failed" -eq 0 ] || status=1
echo "$(($(date +%s) - begin)) s, $jobs jobs"
exit $status
