#!/usr/bin/env bash
# Opens the demo against the simulated forecourt, in one step:
# installs what it needs, builds a release, installs PomraClient.dll at
# /PomraForecourt/ (unless the package pomra-client-library is installed, whose
# library it then uses), makes sure the pt_BR.UTF-8 locale exists, starts
# pomra-server with simulated traffic on loopback, and opens the window under
# Brazilian Portuguese regional settings, and prints the address of the
# forecourt panel (a live page of the station for the browser). The server
# stops with the window. Without a display it runs the window under Xvfb,
# plays a short scene and writes a screenshot, then saves one of the panel in
# the middle of a delivery.
#
#   scripts/demo.sh --install-library FILE [--root DIR]
#
# does the one step of putting FILE at /PomraForecourt/PomraClient.dll (under
# DIR, a throw-away root for the package tests) as described at
# install_library below, and nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi

library_package=pomra-client-library
library_path=/PomraForecourt/PomraClient.dll

# Puts this tree's build of the client library ($1) where the demo loads it, under
# the root $2 (/ when empty), without taking the place of the package's:
# - the package installed: its library stays, and the demo uses it;
# - otherwise: a local diversion of the path comes first, so that the package,
#   installed later, puts its copy beside ours ($library_path.packaged) rather
#   than over it, and purging it leaves ours (and so the folder) alone.
install_library() {
  local build=$1 target_root=${2:-} dpkg_root=() sudo=("${as_root[@]}") status diverted
  # A throw-away root is the caller's own: no sudo there.
  if [[ -n $target_root ]]; then dpkg_root=(--root="$target_root"); sudo=(); fi
  status=$(dpkg-query "${dpkg_root[@]}" -W -f='${db:Status-Status} ${Version}' "$library_package" 2>/dev/null || true)
  diverted=$(dpkg-divert "${dpkg_root[@]}" --listpackage "$library_path" 2>/dev/null || true)
  if [[ $status == installed\ * && $diverted != LOCAL ]]; then
    echo "The package $library_package ${status#installed } is installed: the demo uses its $library_path."
    echo "(This tree's build stays in $build; remove the package to use it instead.)"
    return
  fi
  if ((${#sudo[@]})); then
    echo "Installing the client library at $library_path needs root: using sudo."
  fi
  if [[ $diverted != LOCAL ]]; then
    "${sudo[@]}" dpkg-divert "${dpkg_root[@]}" --local --no-rename --divert "$library_path.packaged" \
      --add "$library_path" >/dev/null
  fi
  "${sudo[@]}" install -D -m 0644 "$build" "$target_root$library_path"
  echo "This tree's build is at $library_path, diverted from the package $library_package (whose copy,"
  echo "once installed, goes to $library_path.packaged). To give the place back to the package:"
  echo "    sudo rm $library_path && sudo dpkg-divert --rename --remove $library_path"
}

if [[ ${1:-} == --install-library ]]; then
  [[ $# == 2 || ($# == 4 && $3 == --root) ]] || { echo "usage: $0 --install-library FILE [--root DIR]" >&2; exit 2; }
  install_library "$2" "${4:-}"
  exit 0
fi

# The service of the pomra-server package listens on the same ports.
ports_held_hint() {
  cat >&2 <<'HINT'
The ports 5123, 5124 and 5125 are taken, most likely by the pomra-server service
(the pomra-server package). Either stop it for the demo and start it again after:
    sudo systemctl stop pomra-server
    scripts/demo.sh
    sudo systemctl start pomra-server
or open the window against the service itself (its panel: http://127.0.0.1:5125/,
its control token in /var/lib/pomra-server/control-token for the group pomra-admin):
    LANG=pt_BR.UTF-8 pomra-demo      # the package's, or build/release/bin/pomra-demo
HINT
}
if systemctl is-active --quiet pomra-server 2>/dev/null; then
  echo "The pomra-server service is running." >&2
  ports_held_hint
  exit 1
fi

scripts/install-deps.sh

echo "=== building a release"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target PomraClient pomra-server pomra-demo pomra-demo-scene

install_library build/release/PomraForecourt/PomraClient.dll

if ! locale -a 2>/dev/null | grep -qix 'pt_BR.utf8'; then
  echo "Generating the pt_BR.UTF-8 locale"
  if ((${#as_root[@]})); then echo "(needs root: using sudo)"; fi
  "${as_root[@]}" sed -i 's/^# *\(pt_BR.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^pt_BR.UTF-8 UTF-8' /etc/locale.gen || echo 'pt_BR.UTF-8 UTF-8' | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
  "${as_root[@]}" locale-gen >/dev/null
fi

mkdir -p artifacts
server_log=$root/artifacts/pomra-server.log
echo "=== starting pomra-server (log: $server_log)"
# The state file carries completed deliveries, meters and IDs from one demo to the next.
# The server's stdout carries the panel's address with the control token: only this user may read it.
(umask 077 && : >"$root/artifacts/pomra-server.out")
build/release/bin/pomra-server --traffic on --state "$root/artifacts/pomra-server-state.db" \
  >"$root/artifacts/pomra-server.out" 2>"$server_log" &
server_pid=$!
xvfb_pid=
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q 'panel' "$root/artifacts/pomra-server.out" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "pomra-server did not start:" >&2
    cat "$server_log" >&2
    if grep -q ' is in use' "$server_log"; then ports_held_hint; fi
    exit 1
  fi
  sleep 0.1
done

# The control methods (sim.) need the token the server wrote beside its state.
echo "Control token for the sim. methods: $root/artifacts/control-token (first line: {\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"sim.Authenticate\",\"params\":{\"Token\":\"<its contents>\"}})"
panel_address=$(sed -n 's/^pomra-server panel //p' "$root/artifacts/pomra-server.out")
echo "=== the forecourt panel (keep this address to yourself: it carries the control token):"
echo "    $panel_address"

export LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8

if [[ -z ${DISPLAY:-} ]]; then
  echo "=== no display: running the window under Xvfb and playing a short scene"
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
  screenshot=$root/artifacts/demo-screenshot.png
  DISPLAY=$display build/release/bin/pomra-demo-scene "$screenshot"
  echo "Screenshot of the window: $screenshot"

  echo "=== a delivery at pump 3 from the panel's control methods, and a screenshot of the panel"
  panel_screenshot=$root/artifacts/panel-screenshot.png
  PANEL_ADDRESS=$panel_address /usr/bin/python3 - <<'PY'
import json, os, time, urllib.request
base, token = os.environ['PANEL_ADDRESS'].split('/#token=')
def call(method, params):
    request = urllib.request.Request(base + '/api/call', data=json.dumps({'method': method, 'params': params}).encode(),
                                     headers={'Authorization': 'Bearer ' + token})
    reply = json.load(urllib.request.urlopen(request, timeout=10))
    if 'error' in reply: print(method, 'refused:', reply['error']['message'])
call('sim.LiftNozzle', {'Pump': 3, 'Hose': 1})
call('sim.StartFlow', {'Pump': 3})
time.sleep(4)  # fuel flows a second after the authorisation; let a few litres run
PY
  browser_profile=$(mktemp -d)
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
    --disable-sync --no-first-run --user-data-dir="$browser_profile" --window-size=1440,900 \
    --virtual-time-budget=3000 --screenshot="$panel_screenshot" "$panel_address" >/dev/null 2>&1
  rm -rf "$browser_profile"
  echo "Screenshot of the panel: $panel_screenshot"
else
  echo "=== opening the window; close it to stop the server"
  build/release/bin/pomra-demo
fi
