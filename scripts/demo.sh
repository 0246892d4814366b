#!/usr/bin/env bash
# Opens the demo against the simulated forecourt.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The demo window is not built yet: only the client library, its binding and the build exist so far."
echo "Run scripts/test.sh to build everything and run the tests."
exit 1
