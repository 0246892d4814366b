#!/usr/bin/env bash
# Builds the Debian packages pomra-demo, pomra-client-library,
# pomra-client-library-dev, pomra-server and python3-pomra
# from a release build of their own (build/package, no tests or benchmarks) and
# prints where they are.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

rm -f build/package/packages/*.deb
cmake --workflow --preset package
ls -1 "$(pwd)"/build/package/packages/*.deb
