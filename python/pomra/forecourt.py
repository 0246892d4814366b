"""The station's side of pomra-server, for an integrator's tests: its control methods
(sim.) on a connection of their own that has presented the control token.

    with pomra.Forecourt("127.0.0.1", 5123, token_file="control-token") as field:
        field.lift(1)          # a customer lifts hose 1 at pump 1
        field.advance(5000)    # a manual clock moves on 5 s
        field.hang(1)
        print(field.state()["Deliveries"])

Every reply is awaited at most `timeout` seconds: a call that times out raises
TimeoutError naming the method, and its reply, should it come later, is skipped
by the next call. An error reply raises ForecourtError with its code and message.
"""

import json
import socket
import time

from pomra import Defaults, LimitType, PomraError

__all__ = ["Forecourt", "ForecourtError"]


class ForecourtError(PomraError):
    """An error reply to a control call: `code` is a result code (pomra.Result) or
    JSON-RPC's own (-32001: not the control token, -32601: a method this server does
    not know, -32602: invalid params), `text` the server's message, `entry_point`
    the method."""


def _given(**params):
    return {name: value for name, value in params.items() if value is not None}


class Forecourt:
    """A connection to the calls port holding the control token: `token`, else the
    first line of `token_file` (the file pomra-server names on stderr at start-up).
    A wrong token raises ForecourtError (-32001). As a context manager it closes on exit."""

    def __init__(self, host="127.0.0.1", call_port=Defaults.CallPort, token=None, token_file=None, timeout=10):
        if token is None:
            if token_file is None:
                raise ValueError("Forecourt needs the control token: give token or token_file")
            with open(token_file, encoding="ascii") as f:
                token = f.readline().strip()
        self.timeout = timeout
        self._socket = socket.create_connection((host, call_port), timeout=timeout)
        self._buffer = b""
        self._next_id = 1
        try:
            self.call("sim.Authenticate", Token=token)
        except BaseException:
            self.close()
            raise

    def call(self, method, **params):
        """Any method by name with its params; its result (a dict)."""
        request_id = self._next_id
        self._next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}) + "\n"
        deadline = time.monotonic() + self.timeout
        try:
            self._socket.settimeout(self.timeout)
            self._socket.sendall(line.encode("utf-8"))
        except socket.timeout:
            raise TimeoutError(f"{method} could not be sent within {self.timeout:g} s") from None
        while True:
            reply = json.loads(self._read_line(method, deadline))
            # Another id is the late reply of a call that timed out; none is the
            # server's answer to the connection itself (such as a full room).
            if not isinstance(reply, dict) or reply.get("id") in (request_id, None):
                break
        if not isinstance(reply, dict) or not ("result" in reply or "error" in reply):
            raise ForecourtError(-32603, f"not a reply: {reply!r}", method)
        if "error" in reply:
            error = reply["error"]
            raise ForecourtError(error.get("code", 0), error.get("message", ""), method)
        return reply["result"]

    def _read_line(self, method, deadline):
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no reply to {method} within {self.timeout:g} s")
            self._socket.settimeout(left)
            try:
                chunk = self._socket.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise ConnectionError(f"pomra-server closed the connection before its reply to {method}")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line

    # ---- The field: what customers, attendants and devices do ----

    def lift(self, pump, hose=1):
        """A customer lifts the nozzle of a hose (by its number on the pump)."""
        self.call("sim.LiftNozzle", Pump=pump, Hose=hose)

    def hang(self, pump):
        """The customer hangs the nozzle up; a flowing delivery completes."""
        self.call("sim.HangNozzle", Pump=pump)

    def card(self, pump, tag, card_type, name=None, number=None):
        """A card or tag is presented at a pump's reader; answers the card read's ID."""
        params = _given(Pump=pump, Tag=tag, CardType=card_type, Name=name, Number=number)
        return self.call("sim.ReadCard", **params)["CardReadID"]

    def preset(self, pump, litres=None, reais=None):
        """The forecourt authorises a pump up to a volume or a money limit (exactly one)."""
        if (litres is None) == (reais is None):
            raise ValueError("preset takes litres or reais, one of them")
        if litres is not None:
            self.call("sim.LoadPreset", Pump=pump, LimitType=LimitType.Volume, Value=litres)
        else:
            self.call("sim.LoadPreset", Pump=pump, LimitType=LimitType.Money, Value=reais)

    def offline(self, pump):
        """The pump stops responding."""
        self.call("sim.SetPumpOnline", Pump=pump, Online=False)

    def online(self, pump):
        self.call("sim.SetPumpOnline", Pump=pump, Online=True)

    def pump_fault(self, pump, kind, milliseconds=None):
        """A device fault at a pump (sim.PumpFault: Stop, DeadPulser, Breakaway, ..., Clear)."""
        self.call("sim.PumpFault", **_given(Pump=pump, Kind=kind, Milliseconds=milliseconds))

    # ---- The server itself ----

    def advance(self, ms):
        """Moves a manual clock on; answers the clock in ms."""
        return self.call("sim.Advance", Milliseconds=ms)["ClockMs"]

    def fault(self, kind, client=None, count=None, milliseconds=None, channel=None):
        """Injects a fault into the calls of one client (a ClientID) or all (sim.Fault)."""
        self.call("sim.Fault", **_given(Kind=kind, Client=client, Count=count, Milliseconds=milliseconds,
                                        Channel=channel))

    def state(self):
        """The whole station (sim.State) as a dict."""
        return self.call("sim.State")

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        self.close()
        return False
