#!/usr/bin/env bash
# Builds everything and runs every test: first the debug build, then the whole
# suite again under the address and undefined-behaviour sanitizers, then what a
# plain `cmake` user builds with the default generator (Make), then the
# Windows DLLs (under Wine, against the debug build's server), then the Debian
# packages and the Windows zips from their own release build, checked as
# installed, then each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
for preset in debug sanitize; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== default generator: the client library, its header and the Python package"
cmake -S . -B build/default -G "Unix Makefiles" -DPOMRA_BUILD_UI=OFF -DPOMRA_BUILD_TESTS=OFF -DPOMRA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/default -j "$jobs" --target PomraClient pomra_client_generated pomra_python

echo "=== Windows: PomraClient.dll for x86-64 and x86"
scripts/windows.sh test build/debug

echo "=== packages: build, unpack into a throw-away root and check"
tests/packaging/test-packages.sh

echo "=== fuzzers: each for a bounded time from its seed corpus"
scripts/fuzz.sh
