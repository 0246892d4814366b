#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each from its seed
# corpus in the tree for a bounded time: FUZZ_SECONDS each, default 60. A crash
# fails the run; libFuzzer prints the input that caused it, and writes it to
# build/fuzz/artifacts/ (run the fuzzer on that file to reproduce it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzzers
mkdir -p build/fuzz/artifacts
for manifest in build/fuzz/fuzz/*.corpus; do
  fuzzer=${manifest%.corpus}
  name=$(basename "$fuzzer")
  work=build/fuzz/corpus/$name  # what the run finds is kept here; the seeds stay as they are
  mkdir -p "$work"
  echo "=== fuzzing $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/artifacts/ "$work" "$(cat "$manifest")"
done
