"""A real pomra-server as a child process, on ports the system picks, and a plain
JSON-RPC connection to its calls port that has presented the control token (for
the sim. methods). Used by the tests and by the example's runner."""

import json
import os
import re
import select
import socket
import subprocess
import time


class ServerProcess:
    """Starts `binary` on 127.0.0.1 with the traffic off and the manual clock (unless
    told otherwise), the state in memory, and the control token in a file under `folder`."""

    def __init__(self, binary, folder, station=None, manual_clock=True, traffic=False):
        self.host = "127.0.0.1"
        self.token_file = os.path.join(folder, "control-token")
        self.log_path = os.path.join(folder, "pomra-server.log")
        args = [binary, "--listen", self.host, "--call-port", "0", "--events-port", "0", "--http-port", "0",
                "--traffic", "on" if traffic else "off", "--state", ":memory:",
                "--control-token-file", self.token_file]
        if manual_clock:
            args.append("--manual-clock")
        if station:
            args += ["--station", station]
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(folder, "state"))
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._log, env=env)
        self._control = None
        try:
            self.call_port, self.events_port = self._read_ports(deadline=time.monotonic() + 15)
            with open(self.token_file, encoding="ascii") as f:
                self.token = f.readline().strip()
            self._control = socket.create_connection((self.host, self.call_port), timeout=10)
            self._lines = self._control.makefile("rb")
            self._next_id = 0
            self.sim("Authenticate", Token=self.token)
        except BaseException:
            self.stop()
            raise

    def _read_ports(self, deadline):
        out = b""
        while b"\n" not in out:
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                raise RuntimeError(f"pomra-server did not listen: {out!r}\n{self.log()}")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    continue
                out += chunk
        match = re.search(rb"pomra-server listening calls=(\d+) events=(\d+)", out)
        if not match:
            raise RuntimeError(f"unexpected first line from pomra-server: {out!r}")
        return int(match.group(1)), int(match.group(2))

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def call(self, method, **params):
        """Calls a method on the control connection; its result, or RuntimeError."""
        self._next_id += 1
        request = {"jsonrpc": "2.0", "id": self._next_id, "method": method, "params": params}
        self._control.sendall(json.dumps(request).encode("utf-8") + b"\n")
        reply = json.loads(self._lines.readline())
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def sim(self, method, **params):
        return self.call("sim." + method, **params)

    def stop(self):
        if self._control is not None:
            self._lines.close()
            self._control.close()
            self._control = None
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self._log.close()
