#!/usr/bin/env bash
# PomraClient.dll for Windows, x86-64 and x86, cross-built with mingw-w64 (the
# windows-x64 and windows-x86 presets). The C header, the module-definition
# files and the server the tests run against come from a Linux build of this
# tree, HOST_BUILD, whose targets are built first.
#
#   scripts/windows.sh test HOST_BUILD       build both and run their tests
#                                            (under Wine where it can run them)
#   scripts/windows.sh zip HOST_BUILD FOLDER build both zips into FOLDER
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 test HOST_BUILD | zip HOST_BUILD FOLDER" >&2
  exit 2
}
mode=${1:-}
[[ $mode == test && $# -eq 2 || $mode == zip && $# -eq 3 ]] || usage
host=$(realpath "$2")

# The zips need the cross-compilers; the tests need everything they run on (Wine, GoogleTest).
if [[ $mode == test ]]; then scripts/install-deps.sh; else scripts/install-deps.sh build windows; fi

jobs=$(nproc)
if [[ $mode == test ]]; then
  cmake --build "$host" -j "$jobs" --target pomra_client_generated pomra-server
else
  cmake --build "$host" -j "$jobs" --target pomra_client_generated
  mkdir -p "$3"
fi
for arch in x64 x86; do
  echo "=== windows-${arch}: configure and build"
  cmake --preset "windows-${arch}" -DPOMRA_HOST_BUILD_DIR="$host" >/dev/null
  if [[ $mode == test ]]; then
    cmake --build --preset "windows-${arch}" -j "$jobs"
    echo "=== windows-${arch}: tests"
    ctest --preset "windows-${arch}" -j "$jobs"
  else
    cmake --build --preset "windows-${arch}" -j "$jobs" --target pomra_windows_zip
    cp build/"windows-${arch}"/PomraClient-*-windows-"${arch}".zip "$3"/
  fi
done
