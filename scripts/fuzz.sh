#!/usr/bin/env bash
# The fuzzers of every parser of outside input, from the seed corpora of
# tests/fuzz/corpus, one per core at a time.
#   FUZZ_SECONDS  the wall time of the whole run (300 s; each fuzzer gets its
#                 share, 20 to 120 s, or FUZZ_EACH seconds when set)
#   FUZZ_SEED     fixed (CI: the same inputs on every run of one tree, a
#                 slower machine trying a part of them) or random (explore)
#   arguments     fuzzers to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# clang is only needed here; a machine without it skips this step, saying so.
scripts/setup.sh clang || true
if command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  fuzzers=(fuzz_wav_read fuzz_iq_read fuzz_iq_blocks fuzz_audio_read fuzz_known fuzz_set_known
    fuzz_live_args fuzz_option_values fuzz_settings fuzz_decode_settings)
  [ "$#" -gt 0 ] && fuzzers=("$@")
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV_BUILD_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
  cmake --build build-fuzz --parallel "$jobs" --target "${fuzzers[@]}"
  fz=build-fuzz/fuzz-run
  rm -rf "$fz" && mkdir -p "$fz/artifacts"
  # One fuzzer per core at a time, each for the same share of the stage's
  # wall time (FUZZ_SECONDS, 300 s): 60 s each on two cores, at most 120 s.
  per=$(( ${FUZZ_SECONDS:-300} * jobs / ${#fuzzers[@]} ))
  per=$(( per > 120 ? 120 : per < 20 ? 20 : per ))
  per=${FUZZ_EACH:-$per}
  echo "${#fuzzers[@]} fuzzers, $jobs at a time, $per s each"
  # fuzz_one TARGET SEED: runs it from a copy of its seed corpus (the tree's
  # stays as it is). With FUZZ_SEED=fixed a run repeats what an earlier one on
  # the same tree tried, and a slower machine tries a part of it, so CI passes
  # or fails alike everywhere; FUZZ_SEED=random explores new inputs.
  # -timeout catches a hang on one input, and a crash, leak, hang
  # or failed check stops the run with a non-zero status and leaves the input
  # in artifacts/ (the log names the check that failed).
  fuzz_one() {
    local t=$1 seed=$2
    mkdir -p "$fz/corpus-$t"
    if build-fuzz/tests/fuzz/$t -seed="$seed" -max_total_time="$per" -timeout=10 -print_final_stats=1 \
         -artifact_prefix="$fz/artifacts/$t-" "$fz/corpus-$t" "tests/fuzz/corpus/$t" \
         >"$fz/$t.log" 2>&1; then
      echo ok >"$fz/$t.status"
    else
      echo failed >"$fz/$t.status"
    fi
  }
  for t in "${fuzzers[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    # A fixed seed is the target's own (from its name), never 0 (libFuzzer's "random").
    seed=$(( $(printf %s "$t" | cksum | cut -d' ' -f1) % 2147483646 + 1 ))
    [ "${FUZZ_SEED:-random}" = fixed ] || seed=$(( (RANDOM << 15 | RANDOM) + 1 ))
    fuzz_one "$t" "$seed" &
  done
  wait
  failed=0
  for t in "${fuzzers[@]}"; do
    if [ "$(cat "$fz/$t.status")" != ok ]; then
      tail -n 60 "$fz/$t.log"
      echo "$t: failed; the input is in $fz/artifacts/" >&2
      failed=1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$fz/$t.log" |
      sed "s/^/$t: /" || true
  done
  [ "$failed" -eq 0 ]
else
  echo "== Fuzzers skipped: clang/clang++ not found and scripts/setup.sh could not install the clang package =="
fi
