#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the demo need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libasio-dev nlohmann-json3-dev libsqlite3-dev libcpp-httplib-dev liburing-dev libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-apps imagemagick locales fonts-dejavu-core fonts-liberation netcat-openbsd
  dpkg-dev file help2man lintian systemd
  chromium chromium-driver python3-selenium
  python3-pytest python3-jsonschema python3-setuptools python3-wheel python3-pip
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix llvm wine64 unzip
)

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
