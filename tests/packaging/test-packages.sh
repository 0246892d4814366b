#!/usr/bin/env bash
# Builds the Debian packages, unpacks them into a throw-away root and checks
# them as installed: each package's file list, the client library at its fixed
# path, the systemd unit, the installed server and the installed library
# serving a logon and a pump authorisation to each other, the C example built
# from the development package (with pkg-config, and with find_package) and run
# against the installed server, the Windows zips, and lintian.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_root=$(pwd)

scripts/package.sh
packages=$source_root/build/package/packages

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() {
  echo "FAILED: $1" >&2
  echo "packages: $passed passed, 1 failed"
  exit 1
}

# The one package of that name (of this machine's architecture or of all).
deb() {
  local found=("$packages/$1_"*.deb)
  [[ -f ${found[0]} ]] || fail "no package $1 in $packages"
  echo "${found[0]}"
}

# ---- What each package holds (files and links; folders follow from them)
expect_files() {
  local package=$1 expected actual
  expected=$(sort)
  actual=$(dpkg-deb -c "$(deb "$package")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
  diff <(echo "$expected") <(echo "$actual") >"$work/files.diff" ||
    fail "$package holds other files than expected (< expected, > packaged):
$(cat "$work/files.diff")"
  pass "$package holds the expected files"
}
expect_files pomra-client-library <<'LIST'
/PomraForecourt/PomraClient.dll
/usr/share/doc/pomra-client-library/README.md
/usr/share/doc/pomra-client-library/changelog.Debian.gz
/usr/share/doc/pomra-client-library/copyright
/usr/share/lintian/overrides/pomra-client-library
LIST
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_files pomra-client-library-dev <<LIST
/usr/include/pomra_client.h
/usr/lib/$multiarch/cmake/PomraClient/PomraClientConfig.cmake
/usr/lib/$multiarch/cmake/PomraClient/PomraClientConfigVersion.cmake
/usr/lib/$multiarch/pkgconfig/pomra-client.pc
/usr/share/doc/pomra-client-library-dev/PomraClient-reference.md
/usr/share/doc/pomra-client-library-dev/changelog.Debian.gz
/usr/share/doc/pomra-client-library-dev/copyright
/usr/share/doc/pomra-client-library-dev/examples/c/CMakeLists.txt
/usr/share/doc/pomra-client-library-dev/examples/c/Makefile
/usr/share/doc/pomra-client-library-dev/examples/c/pomra_example.c
/usr/share/man/man3/PomraClient.3.gz
LIST
expect_files python3-pomra <<'LIST'
/usr/lib/python3/dist-packages/pomra/__init__.py
/usr/lib/python3/dist-packages/pomra/forecourt.py
/usr/lib/python3/dist-packages/pomra/pomra_entry_points.json
/usr/share/doc/python3-pomra/README.md
/usr/share/doc/python3-pomra/changelog.Debian.gz
/usr/share/doc/python3-pomra/copyright
/usr/share/doc/python3-pomra/examples/pomra_example.py
LIST
[[ $(dpkg-deb -f "$(deb python3-pomra)" Architecture) == all ]] || fail "python3-pomra is not Architecture: all"
pass "python3-pomra is for every architecture"
expect_files pomra-server <<'LIST'
/usr/bin/pomra-replay
/usr/bin/pomra-server
/usr/lib/systemd/system/pomra-server.service
/usr/lib/sysusers.d/pomra-server.conf
/usr/share/doc/pomra-server/CODES.md
/usr/share/doc/pomra-server/PROTOCOL.md
/usr/share/doc/pomra-server/README.md
/usr/share/doc/pomra-server/changelog.Debian.gz
/usr/share/doc/pomra-server/copyright
/usr/share/doc/pomra-server/examples/small.json
/usr/share/doc/pomra-server/exams/README.md
/usr/share/doc/pomra-server/exams/attended-sale.json
/usr/share/doc/pomra-server/exams/card-sale.json
/usr/share/doc/pomra-server/exams/foreign-lock.json
/usr/share/doc/pomra-server/exams/lost-event.json
/usr/share/doc/pomra-server/exams/preset-sale.json
/usr/share/doc/pomra-server/exams/price-change.json
/usr/share/doc/pomra-server/exams/pump-error.json
/usr/share/doc/pomra-server/exams/pump-module-down.json
/usr/share/doc/pomra-server/exams/pump-offline.json
/usr/share/doc/pomra-server/exams/pump-preset-expired.json
/usr/share/doc/pomra-server/exams/pump-price-changing.json
/usr/share/doc/pomra-server/exams/pump-stopped.json
/usr/share/doc/pomra-server/exams/pump-time-limit.json
/usr/share/doc/pomra-server/exams/reconnect.json
/usr/share/doc/pomra-server/exams/server-restart.json
/usr/share/doc/pomra-server/exams/timeouts.json
/usr/share/doc/pomra-server/scenarios/README.md
/usr/share/doc/pomra-server/scenarios/dropped-client-lock.json
/usr/share/doc/pomra-server/scenarios/pump-faults.json
/usr/share/doc/pomra-server/scenarios/pump-offline-mid-delivery.json
/usr/share/doc/pomra-server/scenarios/refused-card.json
/usr/share/doc/pomra-server/scenarios/rush-hour.json
/usr/share/doc/pomra-server/scenarios/tank-runs-dry.json
/usr/share/man/man1/pomra-replay.1.gz
/usr/share/man/man1/pomra-server.1.gz
LIST
expect_files pomra-demo <<'LIST'
/usr/bin/pomra-demo
/usr/share/applications/pomra-demo.desktop
/usr/share/doc/pomra-demo/changelog.Debian.gz
/usr/share/doc/pomra-demo/copyright
/usr/share/icons/hicolor/32x32/apps/pomra-demo.png
/usr/share/man/man1/pomra-demo.1.gz
LIST

# ---- Dependencies that nothing computes from the binaries
library_version=$(dpkg-deb -f "$(deb pomra-client-library)" Version)
for package in pomra-demo pomra-client-library-dev python3-pomra; do
  depends=$(dpkg-deb -f "$(deb "$package")" Depends)
  [[ $depends == *"pomra-client-library (= $library_version)"* ]] ||
    fail "$package does not depend on this very pomra-client-library: $depends"
  pass "$package depends on this very pomra-client-library"
done

# ---- Installed into a throw-away root
root=$work/root
for package in pomra-client-library pomra-client-library-dev pomra-server pomra-demo python3-pomra; do dpkg-deb -x "$(deb "$package")" "$root"; done
library=$root/PomraForecourt/PomraClient.dll
file -L "$library" | grep -q 'ELF.*shared object' || fail "no client library at /PomraForecourt/PomraClient.dll: $(file "$library")"
pass "the client library is at /PomraForecourt/PomraClient.dll"

# ---- scripts/demo.sh and the library package, installed with dpkg into roots
# of their own (dependencies not there are forced). Whichever comes first, neither
# replaces the other's library, and a purge takes only the package's own file.
dpkg_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates"
  touch "$1/var/lib/dpkg/status" "$1/var/lib/dpkg/available"
}
in_root() {
  local where=$1
  shift
  dpkg --root="$where" --log=/dev/null --force-depends --force-not-root "$@" >"$work/dpkg.log" 2>&1 ||
    fail "dpkg $* in a throw-away root: $(cat "$work/dpkg.log")"
}
demo_library() {
  scripts/demo.sh --install-library "$work/demo-build.dll" --root "$1" >"$work/demo.log" 2>&1 ||
    fail "scripts/demo.sh could not install its library: $(cat "$work/demo.log")"
}
echo "this tree's build" >"$work/demo-build.dll"
demo_first=$work/demo-first
dpkg_root "$demo_first"
demo_library "$demo_first"
in_root "$demo_first" -i "$(deb pomra-client-library)"
cmp -s "$demo_first/PomraForecourt/PomraClient.dll" "$work/demo-build.dll" ||
  fail "installing the package replaced the library that scripts/demo.sh had put in place"
cmp -s "$demo_first/PomraForecourt/PomraClient.dll.packaged" "$library" ||
  fail "the package's library is not beside the demo's, at /PomraForecourt/PomraClient.dll.packaged"
demo_library "$demo_first"
cmp -s "$demo_first/PomraForecourt/PomraClient.dll" "$work/demo-build.dll" && grep -q diverted "$work/demo.log" ||
  fail "scripts/demo.sh run again did not keep its own diverted library: $(cat "$work/demo.log")"
in_root "$demo_first" --purge pomra-client-library
[[ -f $demo_first/PomraForecourt/PomraClient.dll && ! -e $demo_first/PomraForecourt/PomraClient.dll.packaged ]] ||
  fail "purging the package did not leave the demo's library alone: $(ls -A "$demo_first/PomraForecourt" 2>&1)"
pass "scripts/demo.sh's library and the package's live side by side, and a purge takes only the package's"

package_first=$work/package-first
dpkg_root "$package_first"
in_root "$package_first" -i "$(deb pomra-client-library)"
demo_library "$package_first"
cmp -s "$package_first/PomraForecourt/PomraClient.dll" "$library" &&
  grep -q "pomra-client-library $library_version is installed: the demo uses its" "$work/demo.log" ||
  fail "scripts/demo.sh did not take the installed package's library and say so: $(cat "$work/demo.log")"
in_root "$package_first" --purge pomra-client-library
[[ ! -e $package_first/PomraForecourt ]] || fail "purging the package left /PomraForecourt: $(ls -A "$package_first/PomraForecourt")"
pass "scripts/demo.sh uses the installed package's library and says so, and a purge removes the emptied folder"

# systemd-analyze checks the unit against this machine's systemd; the program
# it names must exist, so it looks at the one in the root.
unit=$root/usr/lib/systemd/system/pomra-server.service
mkdir "$work/unit"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/pomra-server.service"
systemd-analyze verify "$work/unit/pomra-server.service" || fail "systemd-analyze verify found fault with the unit"
pass "systemd-analyze verify accepts the unit"

# ---- The installed documents stand on their own: every relative link reaches
# an installed file, and no path names a folder of the source tree.
source_path='(`|\()(\.\./)?(interface|server|library|tests|testing|demo|scripts|python|packaging|build|windows|fuzz|bench|tools|docs)/'
for doc in "$root"/usr/share/doc/*/*.md; do
  if grep -nE "$source_path" "$doc" >"$work/doc.log"; then fail "$doc points into the source tree: $(cat "$work/doc.log")"; fi
done
/usr/bin/python3 tests/packaging/check_doc_links.py "$root"/usr/share/doc/*/*.md "$root"/usr/share/doc/*/*/*.md \
  >"$work/doc.log" || fail "an installed document links to what is not installed: $(cat "$work/doc.log")"
pass "the installed documents link only to installed files"

# ---- The server's manual page: each start-up line on a line of its own, the
# service with its files, the control methods and where to read on.
MANWIDTH=200 man -l "$root/usr/share/man/man1/pomra-server.1.gz" 2>/dev/null | col -b | sed 's/^ *//; s/ *$//' \
  >"$work/man.txt" || fail "man cannot read the server's manual page"
for line in 'pomra-server listening calls=<port> events=<port>' \
            'pomra-server panel http://<address>:<port>/#token=<control token>'; do
  grep -qxF "$line" "$work/man.txt" || fail "the manual page runs the start-up line into others: $line"
done
for section in SERVICE FILES 'SEE ALSO'; do
  grep -qx "$section" "$work/man.txt" || fail "the manual page has no $section section"
done
for text in pomra-server.service /var/lib/pomra-server/station.db /var/lib/pomra-server/control-token pomra-admin \
            sim.Authenticate sim.State /usr/share/doc/pomra-server/PROTOCOL.md; do
  grep -qF "$text" "$work/man.txt" || fail "the manual page does not name $text"
done
pass "the server's manual page has its start-up lines, service, files, control methods and see-also"

# The service's user and admin group, made in the root as the postinst makes them.
mkdir "$root/etc"
systemd-sysusers --root="$root" pomra-server.conf 2>"$work/sysusers.log" ||
  fail "systemd-sysusers could not make the service's user: $(cat "$work/sysusers.log")"
user=$(sed -n 's/^User=//p' "$unit")
admin_group=$(sed -n 's/^SupplementaryGroups=//p' "$unit")
IFS=: read -r _ _ uid _ _ _ shell < <(grep "^$user:" "$root/etc/passwd") || fail "no user $user"
((uid < 1000)) && [[ $shell == */nologin ]] || fail "$user is not a system user without a shell: $uid $shell"
grep -q "^$admin_group:" "$root/etc/group" || fail "no group $admin_group"
pass "the unit's user and admin group are made by systemd-sysusers"

# ---- The installed server, started with the unit's own command line (its
# state in a folder of the test's own, its token for the test's group, ports
# of the system's choosing, no traffic), and a client of the installed library
state=$work/state
mkdir "$state"
read -ra command <<<"$(sed -n "/^ExecStart=/{s|^ExecStart=||; s|/var/lib/pomra-server/|$state/|g; p}" "$unit")"
command[0]=$root${command[0]}
for i in "${!command[@]}"; do
  if [[ ${command[i]} == --control-token-group ]]; then command[i + 1]=$(id -gn); fi
done
command+=(--call-port 0 --events-port 0 --http-port 0 --traffic off)
mkfifo "$work/server.out"
g++ -std=c++20 -O1 -I interface -I interface/olestr tests/packaging/InstalledClient.cpp interface/olestr/olestr.cpp \
  -ldl -o "$work/installed-client"

# Starts the server, waits for its port line, lets the installed client log on
# and authorise pump 1, and stops it with SIGTERM as systemd does.
serve_once() {
  local when=$1 started
  "${command[@]}" >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  exec 3<"$work/server.out"
  read -r -t 30 started <&3 || fail "the installed server did not start $when: $(cat "$work/server.log")"
  [[ $started =~ calls=([0-9]+)\ events=([0-9]+) ]] || fail "unexpected first line from the server: $started"
  pass "the installed server starts $when with the unit's command line"
  "$work/installed-client" "$library" 127.0.0.1 "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" ||
    fail "the installed library and server did not serve a logon and an authorisation: $(cat "$work/server.log")"
  pass "the installed library and server serve a logon and a pump authorisation $when"
  kill -TERM "$server_pid"
  wait "$server_pid" || fail "the installed server did not stop cleanly on SIGTERM: $(cat "$work/server.log")"
  server_pid=
  exec 3<&-
}

serve_once "the first time"
[[ -e $state/station.db ]] || fail "the server keeps no state in $state/station.db"
[[ $(stat -c '%a %G' "$state/control-token") == "640 $(id -gn)" ]] ||
  fail "the control token is not for the owner and the admin group alone: $(stat -c '%A %U:%G' "$state/control-token")"
pass "the server keeps its state and a token for the admin group in its state folder"
token=$(cat "$state/control-token")

# A restart (Restart=on-failure, a reboot) carries on with the same state and token.
serve_once "again"
grep -q "state: carrying on from $state/station.db" "$work/server.log" ||
  fail "the restarted server did not carry on from its state file: $(cat "$work/server.log")"
[[ $(cat "$state/control-token") == "$token" ]] || fail "the restarted server changed its control token"
pass "the restarted server keeps its state file and control token"

# ---- Building on the development package in the root: pkg-config with the
# root as its sysroot gives the root's header and library folder (under
# pkgconf's rules and freedesktop's alike), while the RUNPATH stays the
# library's fixed folder; find_package finds the root's library through
# CMAKE_PREFIX_PATH. Each build of the example runs against the installed
# server, with the root's library first on the library path.
pkgconfig_dir=$root/usr/lib/$multiarch/pkgconfig
expected_flags="-I$root/usr/include -L$root/PomraForecourt -l:PomraClient.dll -Wl,-rpath,/PomraForecourt"
for rules in pkgconf freedesktop; do
  flags=$(if [[ $rules == freedesktop ]]; then export PKG_CONFIG_FDO_SYSROOT_RULES=1; fi
          PKG_CONFIG_LIBDIR=$pkgconfig_dir PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs pomra-client)
  [[ $(echo $flags) == "$expected_flags" ]] ||
    fail "pkg-config under $rules rules gives other flags for the root: $flags"
  pass "pkg-config under $rules rules gives the root's paths and the fixed RUNPATH"
done
examples=$root/usr/share/doc/pomra-client-library-dev/examples/c
# The runner starts the server through the tests' shared fixture (testing/python) and plays
# the station through the installed pomra package's forecourt helper.
run_example() {
  PYTHONPATH=$source_root/testing/python:$root/usr/lib/python3/dist-packages \
  POMRA_CLIENT_LIBRARY=$root/PomraForecourt/PomraClient.dll PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 tests/examples/run_example.py "$@" --source "$examples" --server "$root/usr/bin/pomra-server" \
    --runpath /PomraForecourt --library-dir "$root/PomraForecourt" >"$work/example.log" 2>&1
}
run_example --make "$pkgconfig_dir" --sysroot "$root" ||
  fail "the C example built with its Makefile from the root did not serve a delivery: $(cat "$work/example.log")"
pass "the C example, built with its Makefile and pkg-config from the root, serves a delivery with the installed server"
run_example --cmake "$root/usr" ||
  fail "the C example built with find_package from the root did not serve a delivery: $(cat "$work/example.log")"
pass "the C example, built with find_package from the root, serves a delivery with the installed server"

# The Python package, as installed, loads the root's library and answers a call.
PYTHONPATH=$root/usr/lib/python3/dist-packages POMRA_CLIENT_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 -c 'import pomra; print(pomra.Client().result_text(0))' >"$work/python.log" 2>&1 ||
  fail "the installed Python package does not load the library: $(cat "$work/python.log")"
pass "the installed Python package loads the installed library"

# ---- The Windows zips: their files, and in each a DLL of its architecture that
# exports the entry points of its .def (stdcall on x86) and needs only system DLLs
declare -A objdump=([x64]=x86_64-w64-mingw32-objdump [x86]=i686-w64-mingw32-objdump)
declare -A format=([x64]=pei-x86-64 [x86]=pei-i386)
for arch in x64 x86; do
  zip=("$packages"/PomraClient-*-windows-"$arch".zip)
  [[ -f ${zip[0]} ]] || fail "no Windows zip for $arch in $packages"
  name=$(basename "${zip[0]}" .zip)
  actual=$(unzip -Z1 "${zip[0]}" | grep -v '/$' | sort)
  expected=$(printf "$name/%s\n" README.md bin/PomraClient.dll include/pomra_client.h lib/PomraClient.def \
               lib/PomraClient.lib lib/libPomraClient.dll.a doc/PomraClient-reference.md doc/pomra_example.c | sort)
  [[ $actual == "$expected" ]] || fail "the $arch zip holds other files: $(diff <(echo "$expected") <(echo "$actual"))"
  unzip -q "${zip[0]}" -d "$work/windows"
  dll=$work/windows/$name/bin/PomraClient.dll
  "${objdump[$arch]}" -f "$dll" | grep -q "file format ${format[$arch]}" || fail "the $arch zip's DLL is not ${format[$arch]}"
  /usr/bin/python3 tests/windows/check_dll.py --objdump "${objdump[$arch]}" --def "$work/windows/$name/lib/PomraClient.def" \
    --arch "$arch" "$dll" >"$work/dll.log" 2>&1 || fail "the $arch zip's DLL: $(cat "$work/dll.log")"
  pass "the Windows $arch zip holds the DLL (${format[$arch]}, the .def's exports, system DLLs only) and its files"
done

# ---- lintian: no errors (its warnings are printed)
lintian --allow-root --fail-on error "$packages"/*.deb || fail "lintian found errors"
pass "lintian finds no errors"

echo "packages: $passed passed, 0 failed"
