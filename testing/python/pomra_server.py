"""A real pomra-server as a child process, on ports the system picks, with a
JSON-RPC connection to its calls port that has presented the control token (for
the sim. methods), and `Line`, a plain connection that has done neither. Used by
the Python package's tests and example runner, the C example's runner, and the
server's rpc.discover and panel-in-a-browser tests; CTest puts this folder on
PYTHONPATH."""

import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time


class Line:
    """One JSON-RPC connection to 127.0.0.1 (or `host`): a request out, its reply
    line in, each wait at most `timeout` seconds. Neither logged on nor holding the
    control token. A call that times out raises TimeoutError naming the method and
    the time-out; its reply, should it come later, is skipped by the next call, so
    that the connection stays usable."""

    def __init__(self, port, host="127.0.0.1", timeout=30):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.next_id = 1
        self._buffer = b""
        self._abandoned = set()  # ids of calls that timed out, whose replies may still come

    def read_line(self, timeout=None, what="a line"):
        """The next line, newline included; b"" when the server closed the connection;
        TimeoutError naming `what` when none came within `timeout` (default: the
        connection's)."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("%s did not come within %g s" % (what, timeout))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                line, self._buffer = self._buffer, b""
                return line
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line + b"\n"

    def send(self, method, params=None, with_id=True, timeout=None):
        """Sends a request (a notification without an id when with_id is false;
        no params member when params is None) and returns its reply line, parsed."""
        request = {"jsonrpc": "2.0", "method": method}
        request_id = None
        if with_id:
            request_id = request["id"] = self.next_id
            self.next_id += 1
        if params is not None:
            request["params"] = params
        self.sock.sendall((json.dumps(request) + "\n").encode())
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.read_line(max(deadline - time.monotonic(), 0))
            except TimeoutError:
                if with_id:
                    self._abandoned.add(request_id)
                raise TimeoutError("no reply to %s within %g s" % (method, timeout)) from None
            assert line, "the server closed the connection without a reply to " + method
            reply = json.loads(line)
            late = reply.get("id") if isinstance(reply, dict) else None
            if late != request_id and late in self._abandoned:
                self._abandoned.discard(late)  # the reply to a call that timed out
                continue
            return reply

    def result(self, method, params=None):
        """The result of a call; an AssertionError when the reply has none."""
        reply = self.send(method, params)
        assert "result" in reply, "%s: %s" % (method, reply)
        return reply["result"]

    def close(self):
        self.sock.close()


class ServerProcess:
    """Starts `binary` on 127.0.0.1 with the traffic off and the manual clock (unless
    told otherwise), the state in memory (state=None: the server's default file, under
    `folder`; a relative path: that file in `folder`), XDG_STATE_HOME and the control
    token in files under `folder`.

    After the start: call_port, events_port, panel_address (the panel's address line,
    the token included), token, token_file. start_timeout bounds the wait for the
    port lines; timeout is the control connection's. extra_args go on the command
    line after the others."""

    def __init__(self, binary, folder, station=None, manual_clock=True, traffic=False, state=":memory:",
                 start_timeout=15, timeout=30, extra_args=()):
        self.host = "127.0.0.1"
        self.token_file = os.path.join(folder, "control-token")
        self.log_path = os.path.join(folder, "pomra-server.log")
        args = [binary, "--listen", self.host, "--call-port", "0", "--events-port", "0", "--http-port", "0",
                "--traffic", "on" if traffic else "off", "--control-token-file", self.token_file]
        if state is not None:
            if state != ":memory:" and not os.path.isabs(state):
                state = os.path.join(folder, state)  # a state file of the folder's own
            args += ["--state", state]
        if manual_clock:
            args.append("--manual-clock")
        if station:
            args += ["--station", station]
        args += list(extra_args)
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(folder, "state"))
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._log, env=env)
        self._control = None
        try:
            self._read_start_lines(deadline=time.monotonic() + start_timeout)
            with open(self.token_file, encoding="ascii") as f:
                self.token = f.readline().strip()
            self._control = Line(self.call_port, self.host, timeout)
            self.sim("Authenticate", Token=self.token)
        except BaseException:
            self.stop()
            raise

    def _read_start_lines(self, deadline):
        """The two lines the server prints once it listens: its ports, then its panel."""
        out = b""
        while out.count(b"\n") < 2:
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                raise RuntimeError(f"pomra-server did not listen: {out!r}\n{self.log()}")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    continue
                out += chunk
        ports = re.search(rb"pomra-server listening calls=(\d+) events=(\d+)\n", out)
        panel = re.search(rb"pomra-server panel (\S+)", out)
        if not ports or not panel:
            raise RuntimeError(f"unexpected first lines from pomra-server: {out!r}")
        self.call_port, self.events_port = int(ports.group(1)), int(ports.group(2))
        self.panel_address = panel.group(1).decode("utf-8")

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def call(self, method, timeout=None, **params):
        """Calls a method on the control connection; its result, or RuntimeError.
        TimeoutError, naming the method, when no reply came within `timeout` (default:
        the connection's); the connection stays usable."""
        reply = self._control.send(method, params, timeout=timeout)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def sim(self, method, timeout=None, **params):
        return self.call("sim." + method, timeout, **params)

    def stop(self):
        """Ends the server (SIGTERM, then SIGKILL after 10 s); its exit status is
        process.returncode."""
        if self._control is not None:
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


def run_checks(binary, prefix, checks, failures=(), folder_parent=None, log_tail=None, **server_options):
    """Runs checks(server, folder) against a ServerProcess of `binary` started in a
    new temporary folder (named with `prefix`, under `folder_parent` if given) with
    `server_options`. Answers 0; or, when the checks raise one of `failures` or a
    RuntimeError (the server did not start, or refused a call), prints it and the
    server's log (its last `log_tail` characters if given) and answers 1. The server
    stops and the folder goes in any case."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=folder_parent)
    server = None
    try:
        server = ServerProcess(binary, folder, **server_options)
        checks(server, folder)
        return 0
    except (RuntimeError,) + tuple(failures) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        if server:
            server.stop()
            log = server.log()
            print("server log:\n" + (log[-log_tail:] if log_tail else log), file=sys.stderr)
            server = None
        return 1
    finally:
        if server:
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)
