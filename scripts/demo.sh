#!/usr/bin/env bash
# Opens the demo against the simulated forecourt, in one step:
# installs what it needs, builds a release, installs PomraClient.dll at
# /PomraForecourt/, makes sure the pt_BR.UTF-8 locale exists, starts
# pomra-server with simulated traffic on loopback, and opens the window under
# Brazilian Portuguese regional settings. The server stops with the window.
# Without a display it runs the window under Xvfb, plays a short scene and
# writes a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo); fi

echo "=== building a release"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target PomraClient pomra-server pomra-demo pomra-demo-scene

library=build/release/PomraForecourt/PomraClient.dll
if ((${#as_root[@]})); then
  echo "Installing the client library at /PomraForecourt/PomraClient.dll needs root: using sudo."
fi
"${as_root[@]}" install -D -m 0644 "$library" /PomraForecourt/PomraClient.dll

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
  grep -q 'listening' "$root/artifacts/pomra-server.out" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "pomra-server did not start (are ports 5123 and 5124 already taken?):" >&2
    cat "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done

# The control methods (sim.) need the token the server wrote beside its state.
echo "Control token for the sim. methods: $root/artifacts/control-token (first line: {\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"sim.Authenticate\",\"params\":{\"Token\":\"<its contents>\"}})"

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
else
  echo "=== opening the window; close it to stop the server"
  build/release/bin/pomra-demo
fi
