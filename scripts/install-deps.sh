#!/usr/bin/env bash
# Installs the Debian packages that the named groups need; with no group, all
# of them: what building, testing and running the demo need.
#
#   scripts/install-deps.sh [group ...]
#
# Idempotent: packages already present are left as they are.
set -euo pipefail

# Every package, once, in the group of what needs it.
declare -A groups=(
  # Building the programs, the library and the packages' contents (release or debug).
  [build]="build-essential cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
           libasio-dev nlohmann-json3-dev libsqlite3-dev libcpp-httplib-dev liburing-dev libboost-dev"
  # Making the Debian packages (shared-library dependencies, the server's manual page).
  [package]="dpkg-dev file help2man"
  # Cross-building PomraClient.dll for Windows and its import libraries.
  [windows]="g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix llvm"
  # The tests and benchmarks: the test frameworks, the sanitizer and fuzz builds (clang),
  # a display for the window, the locale and fonts the window is checked in, the panel in
  # a browser, the Python package's tests, the packages as installed, the DLL under Wine.
  [test]="libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
          xvfb xauth x11-apps imagemagick locales fonts-dejavu-core fonts-liberation netcat-openbsd
          chromium chromium-driver python3-selenium
          python3-pytest python3-jsonschema python3-setuptools python3-wheel python3-pip
          lintian systemd unzip wine64"
)
group_order=(build package windows test)

if (($# == 0)); then set -- "${group_order[@]}"; fi
packages=()
for group in "$@"; do
  [[ -v "groups[$group]" ]] || { echo "install-deps.sh: no group $group (groups: ${group_order[*]})" >&2; exit 2; }
  read -ra listed <<<"$(echo ${groups[$group]})"
  packages+=("${listed[@]}")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    echo "Installing Debian packages with sudo: ${missing[*]}"
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
