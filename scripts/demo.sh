#!/usr/bin/env bash
# Installs what is missing, builds, and runs the suite on a built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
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
