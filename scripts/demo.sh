#!/usr/bin/env bash
# Installs what is missing, builds, and runs the suite on a built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The build's progress stays in sight (a note and its last lines in a log).
scripts/build.sh
B=${BUILD_DIR:-build}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

echo "== demo: a simulated OPERA recording =="
# 45 s at 12 kHz: one Op05 frame of Q6ABC at -20 dB (2500 Hz, frame average),
# 1500 Hz drifting 0.02 Hz/s, starting 2 s into the file, in seeded noise.
"$B/sim/kavrosim" -o "$OUT/opera.wav" -t 45 --call Q6ABC --snr -20 --start 2 --drift 0.02 --seed 1 2>&1
echo "file: opera.wav, $(stat -c %s "$OUT/opera.wav") bytes (44-byte header + 45 s x 12000 x 2)"

echo "== demo: kavroenc writes a KVL frame as audio =="
# Callsign and locator -> 321 chips, keyed at 1500 Hz with 5 ms ramps, 48 kHz.
"$B/apps/kavroenc" -w "$OUT/kvl.wav" DL1ABC JO62

echo "== demo: classicd decodes two OPERA beacons =="
# DL1ABC at -20 dB (1470 Hz, from 2 s) is found blind; PA3FXB at -25.5 dB
# (1540 Hz, from 7 s) lies below the blind threshold (50 % near -24.6 dB) and
# is found only by the deep search for the listed callsigns, marked " *".
"$B/sim/kavrosim" -o "$OUT/two.wav" -t 45 --seed 1 \
    --call DL1ABC --snr -20 --freq 1470 --start 2 \
    --call PA3FXB --snr -25.5 --freq 1540 --start 7 2>/dev/null
echo "-- blind: classicd two.wav"
"$B/apps/classicd" "$OUT/two.wav"
echo "-- with known callsigns: classicd -c DL1ABC,PA3FXB two.wav"
"$B/apps/classicd" -c DL1ABC,PA3FXB "$OUT/two.wav"
# Q6ABC of the first recording is no ITU prefix: -P keeps it.
echo "-- classicd -P opera.wav"
"$B/apps/classicd" -P "$OUT/opera.wav"

echo "== demo: JSON spots and a waterfall picture =="
# The same recording: one JSON object per spot, and the band 1500 +/- 200 Hz
# over the 45 s as a PNG with both frames boxed and labelled. The picture
# stays in the build folder.
mkdir -p "$B/demo"
echo "-- classicd -j -c DL1ABC,PA3FXB -W $B/demo/waterfall.png two.wav"
"$B/apps/classicd" -j -c DL1ABC,PA3FXB -W "$B/demo/waterfall.png" "$OUT/two.wav"
echo "waterfall written to $(cd "$B/demo" && pwd)/waterfall.png (1200 x 640 pixels)"
