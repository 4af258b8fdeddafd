#!/usr/bin/env bash
# kavrolive on an I/Q band: kavrosim writes MINUTES of 192 kHz I/Q with 12
# beacons across +-80 kHz, three of each protocol (OPERA, KVS, KVL, PI4),
# each sending a frame every minute at -16 dB in 2500 Hz, and
# `kavrolive -i FILE --iq -F -p all,pi4` decodes it (extra kavrolive options
# after --). Prints the wall and processor time and the frames printed once,
# missed, twice and extra. Passes when every frame is printed exactly once
# (protocol, text, start within 1 s, offset within 5 Hz) and nothing else.
#
# usage: bench/kavrolive_iq.sh [--minutes N] [--dir DIR] [--build DIR] [-- OPTIONS]
# defaults: 5 minutes, DIR iqband, build directory build. Run it under
# taskset to choose the cores. Exit status 0 passed, 1 failed, 2 usage.
set -euo pipefail

minutes=5
dir=iqband
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--minutes N] [--dir DIR] [--build DIR] [-- OPTIONS]" >&2; exit 2 ;;
  esac
done
live=$build/apps/kavrolive
sim=$build/sim/kavrosim
for p in "$live" "$sim"; do
  [ -x "$p" ] || { echo "$0: $p not built" >&2; exit 2; }
done
mkdir -p "$dir"
seconds=$((minutes * 60))

# The frames: beacon k on -77000 + 14000 k (+ a few Hz), first frame 1 + 7k
# mod 40 s, then every 60 s while the frame ends 2 s before the file does.
awk -v seconds="$seconds" 'BEGIN {
  split("opera kvs kvl pi4", proto, " ")
  split("DL1ABC G4JNT PA3FXB OK1RR F5XYZ SM5ABC EA3QQ ON4KST HB9XYZ OE1ABC SP2AB LA3ZZ", call, " ")
  len["opera"] = 30.6; len["kvs"] = 30.6; len["kvl"] = 41.1; len["pi4"] = 24.4
  for (k = 0; k < 12; ++k) {
    p = proto[k % 4 + 1]; f = -77000 + k * 14000 + (k * 37) % 500
    for (t = 1 + (k * 7) % 40; t + len[p] <= seconds - 2; t += 60)
      printf "%s %s %d %d %s\n", p, call[k + 1], f, t, (p == "kvl" ? sprintf("JN%02d", k + 10) : "")
  }
}' >"$dir/frames"
args=()
while read -r p c f t loc; do
  case "$p" in
    pi4) args+=(--message "$c" -p pi4) ;;
    kvl) args+=(--call "$c" -p kvl -l "$loc") ;;
    *) args+=(--call "$c" -p "$p") ;;
  esac
  args+=(--freq "$f" --start "$t")
done <"$dir/frames"
"$sim" -o "$dir/band.wav" -r 192000 --iq -t "$seconds" --snr -16 --seed 12 "${args[@]}" 2>/dev/null

start=$(date +%s.%N)
/usr/bin/time -f "%U %S %M" -o "$dir/time" "$live" -i "$dir/band.wav" --iq -F -p all,pi4 \
  -T 000000 -v "$@" >"$dir/spots" 2>"$dir/err"
end=$(date +%s.%N)
read -r user sys rss <"$dir/time"
tail -n 1 "$dir/err"
awk -v wall="$(echo "$end - $start" | bc)" -v user="$user" -v sys="$sys" -v rss="$rss" '
  BEGIN { name["opera"] = "OPERA"; name["kvs"] = "KAVRO S"; name["kvl"] = "KAVRO L"; name["pi4"] = "PI4" }
  FNR == NR { n++; fp[n] = $1; fc[n] = $2; ff[n] = $3; ft[n] = $4; next }
  / : / {
    split($2, hms, ":"); t = hms[2] * 60 + hms[3]
    head = substr($0, 1, index($0, " : ") - 1); tail = substr($0, index($0, " : ") + 3)
    split(tail, words, " "); m++; lt[m] = t; lf[m] = $4; lc[m] = words[1]
    sub(/^[^ ]+ [^ ]+ +[^ ]+ +[^ ]+  /, "", head); ln[m] = head
  }
  END {
    for (i = 1; i <= n; ++i) {
      hits = 0
      for (j = 1; j <= m; ++j)
        if (ln[j] == name[fp[i]] && lc[j] == fc[i] && (lt[j] - ft[i])^2 < 1 && (lf[j] - ff[i])^2 < 25) {
          ++hits; used[j] = 1
        }
      if (hits == 0) ++missed; else if (hits > 1) ++twice; else ++once
    }
    for (j = 1; j <= m; ++j) if (!(j in used)) ++extra
    printf "frames %d: once %d, missed %d, twice or more %d; extra spots %d\n", n, once, missed, twice, extra
    printf "wall %.1f s, user %.1f s, system %.1f s, peak resident %.0f MB\n", wall, user, sys, rss / 1024
    exit (once == n && extra == 0) ? 0 : 1
  }' "$dir/frames" "$dir/spots"
