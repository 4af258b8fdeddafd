#!/usr/bin/env bash
# Installs what is missing, builds, and runs the suite on a built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
B=${BUILD_DIR:-build}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
echo "== demo: nothing to run yet =="
