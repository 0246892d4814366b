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
          lintian systemd unzip wine64 nodejs"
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
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
if ((${#missing[@]})); then
  ((${#sudo_cmd[@]} == 0)) || echo "Installing Debian packages with sudo: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The npm packages the tests use (an OpenRPC validator that is not ours), at the versions
# tests/openrpc-check/package-lock.json pins, into the folder the build's POMRA_NPM_TOOLS
# names by default; installed again only when the lock changed.
for group in "$@"; do
  [[ $group == test ]] || continue
  if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq npm
  fi
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  tools=${POMRA_NPM_TOOLS:-$HOME/.cache/pomra/openrpc-check}
  mkdir -p "$tools"
  if ! cmp -s "$here/tests/openrpc-check/package-lock.json" "$tools/package-lock.json" || [[ ! -d $tools/node_modules ]]; then
    cp "$here/tests/openrpc-check/package.json" "$here/tests/openrpc-check/package-lock.json" "$tools/"
    (cd "$tools" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
done
