#!/usr/bin/env bash
# Builds the Debian packages pomra-demo, pomra-client-library,
# pomra-client-library-dev, pomra-server and python3-pomra
# from a release build of their own (build/package, no tests or benchmarks),
# and the zips of PomraClient.dll for Windows (x64 and x86), and prints where
# they are.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only what building and packaging need: no test frameworks, browser or Wine.
scripts/install-deps.sh build package windows

rm -f build/package/packages/*.deb build/package/packages/*.zip
cmake --workflow --preset package
scripts/windows.sh zip build/package build/package/packages
ls -1 "$(pwd)"/build/package/packages/*.deb "$(pwd)"/build/package/packages/*.zip
