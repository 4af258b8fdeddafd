#!/usr/bin/env bash
# The JACK teardown race, reproduced: capture and playback streams created
# and destroyed in a loop through libkvcore on a private JACK server
# (bench/jack_teardown.cpp), the outputs wired to the inputs every tenth
# cycle. Before the streams were closed one at a time with libjack's
# notifications settled, it crashed within about 1500 cycles here. A crash
# prints the stacks of every thread (tests/audio/jack_server.cpp).
#
# usage: bench/jack_teardown.sh [--cycles N] [--build DIR] [--dir DIR]
# defaults: 3000 cycles, build directory build, scratch folder jack_teardown.
# Exit status 0 when every cycle ran, 1 on a crash or failure, 2 usage.
set -euo pipefail

cycles=3000
build=build
dir=jack_teardown
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) cycles=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--cycles N] [--build DIR] [--dir DIR]" >&2; exit 2 ;;
  esac
done
prog=$(cd "$build" && pwd)/bench/jack_teardown
[ -x "$prog" ] || { echo "$0: $prog not built" >&2; exit 2; }
mkdir -p "$dir"
cd "$dir"
start=$(date +%s)
status=0
# PortAudio's ALSA probing talks on standard error at every start: kept out.
"$prog" "$cycles" 2> >(grep -v '^ALSA lib' >&2) || status=$?
echo "jack_teardown: $cycles cycles asked, status $status, $(( $(date +%s) - start )) s"
[ "$status" -eq 0 ]
