#!/usr/bin/env bash
# Configures and builds the tree into build/ (or $BUILD_DIR). On a terminal
# the configure and build steps show their progress as they go (Ninja's
# [n/total] line); in a log (CI, a pipe) a one-line note and the last lines,
# or the whole output when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
TAIL_LINES=${TAIL_LINES:-3}

# step NOTE COMMAND...: COMMAND's output on a terminal as it comes; elsewhere
# NOTE, then the last lines (all of them when it fails).
step() {
  local note=$1
  shift
  if [ -t 1 ]; then
    echo "build.sh: $note"
    "$@"
    return
  fi
  local log
  log=$(mktemp)
  echo "build.sh: $note"
  if "$@" >"$log" 2>&1; then
    tail -n "$TAIL_LINES" "$log"
    rm -f "$log"
  else
    local st=$?
    cat "$log"
    rm -f "$log"
    return $st
  fi
}

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  step "configuring $BUILD_DIR (a minute or two the first time)..." \
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
step "building $BUILD_DIR..." cmake --build "$BUILD_DIR" --parallel "$(nproc)"
