"""Checks of a point-of-sale program (a POS) against the real pomra-server, the station
played by pomra.Forecourt on the manual clock. The POS is any command: it gets
POMRA_HOST, POMRA_CALL_PORT and POMRA_EVENTS_PORT in its environment and prints one
line per thing it does, as the examples do ("authorise pump 1: ok", "lock delivery 3:
error 12 ...", "deliveries listed: 2", "server notice 100: TEXT"). A
server notice is the barrier: once the POS prints it, it has handled every event
before it.

    pos_checks.py [--only CHECK ...] [--expect-failure CHECK] -- COMMAND...

runs each check (all by default) with a fresh server and a fresh POS; with
--expect-failure, the named check must fail (a faulty POS), and the others are not run;
a check that this server cannot make (one needing sim.PumpFault) then exits 77.
The server comes from POMRA_SERVER; pomra (the package) and pomra_server from PYTHONPATH.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pomra
from pomra_server import ServerProcess

STEP_TIMEOUT_S = 30
# What ends the POS, as at an exam's end. A Windows program under Wine is sent SIGINT
# instead, which Wine hands it as Ctrl+C (SIGTERM would end it outright).
STOP_SIGNAL = signal.SIGTERM
# Pump 1 and 2 of the built-in station; its pump IDs are 100 + the number.
PUMP, OTHER_PUMP = 1, 2


class Failure(Exception):
    pass


class Pos:
    """The POS as a child process in a process group of its own; its output read line by line."""

    def __init__(self, command, server, env=None):
        env = dict(os.environ, POMRA_HOST=server.host, POMRA_CALL_PORT=str(server.call_port),
                   POMRA_EVENTS_PORT=str(server.events_port)) if env is None else env
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, pattern, after=0, what=None):
        """The index of the first line from `after` on that matches `pattern` (a regular
        expression, whole line); Failure naming `what` when none came in time."""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        with self.changed:
            while True:
                for index in range(after, len(self.lines)):
                    if re.fullmatch(pattern, self.lines[index]):
                        return index
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    raise Failure(f"the POS printed no line {what or pattern!r} (it printed:\n" +
                                  "\n".join(self.lines[after:]) + ")")
                self.changed.wait(min(left, 0.5))

    def count(self, pattern, after=0):
        with self.changed:
            return sum(1 for line in self.lines[after:] if re.fullmatch(pattern, line))

    def signal(self, signum):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signum)

    def stop(self):
        """STOP_SIGNAL, as an exam's end does; the exit status (SIGKILL after the step's time)."""
        self.signal(STOP_SIGNAL)
        try:
            return self.process.wait(STEP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            self.process.wait()
            raise Failure("the POS did not end within %d s of its signal" % STEP_TIMEOUT_S) from None
        finally:
            self.reader.join(STEP_TIMEOUT_S)


class Station:
    """One check's server (`binary` with its files in `folder`), its Forecourt and its POS."""

    def __init__(self, binary, folder, extra_args=(), pos_env=None):
        self.binary, self.folder = binary, folder
        self.pos_env = pos_env  # None: the POMRA_ variables naming this server
        self.pos = None
        self.markers = 0
        self.start_server(extra_args)

    def start_server(self, extra_args=()):
        self.server = ServerProcess(self.binary, self.folder, extra_args=extra_args)
        try:
            self.field = pomra.Forecourt(self.server.host, self.server.call_port, token=self.server.token,
                                         timeout=STEP_TIMEOUT_S)
        except BaseException:
            self.server.stop()
            raise

    def start(self, command):
        """Starts the POS (`command`, or a function of the server that answers it) and waits
        for its logon and its first events handled; the index of the line after."""
        if callable(command):
            command = command(self.server)
        self.pos = Pos(command, self.server, self.pos_env)
        self.pos.wait_for(r"logon to .*: ok", what="a logon")
        return self.barrier()

    def barrier(self):
        """Every event sent so far has been handled by the POS; the index of the line after."""
        self.markers += 1
        text = "barrier %d" % self.markers
        self.field.call("sim.ServerEvent", Text=text)
        return self.pos.wait_for(r"server notice \d+: " + text, what=text) + 1

    def listings(self, after, count=2):
        """Waits for `count` listings after line `after`: what the POS does every 2 s has happened."""
        for _ in range(count):
            after = self.pos.wait_for(r"deliveries listed: \d+", after, "a listing") + 1
        return after

    def pump(self, number):
        return self.field.state()["Pumps"][number - 1]

    def deliveries(self):
        return self.field.state()["Deliveries"]

    def fuel(self, pump, attendant=False):
        """A customer takes fuel for 5 s at a pump the POS (or, with attendant, the
        forecourt) authorises, and hangs up: a completed delivery; answers its ID."""
        before = {d["ID"] for d in self.deliveries()}
        if attendant:
            self.field.call("sim.StartFlow", Pump=pump)
        self.field.lift(pump)
        if not attendant:
            wait_until(lambda: self.pump(pump)["State"] == pomra.PumpState.Starting, "pump %d authorised" % pump)
        self.field.advance(1000)
        self.field.advance(5000)
        self.field.hang(pump)
        self.field.advance(1000)
        (new,) = [d["ID"] for d in self.deliveries() if d["ID"] not in before]
        return new

    def client_ids(self):
        return [c["ClientID"] for c in self.field.state()["Clients"] if c.get("ClientID")]

    def close(self):
        self.field.close()
        self.server.stop()


def wait_until(condition, what):
    deadline = time.monotonic() + STEP_TIMEOUT_S
    while not condition():
        if time.monotonic() > deadline:
            raise Failure("%s: not within %d s" % (what, STEP_TIMEOUT_S))
        time.sleep(0.05)


def expect(condition, what):
    if not condition:
        raise Failure(what)


# ---- The checks: each a function of a Station and the POS command -----------------


def attended_sale(s, command):
    """A customer lifts a nozzle: the POS authorises the pump once; the completed delivery is cleared."""
    s.start(command)
    delivery = s.fuel(PUMP)
    s.pos.wait_for(r"clear delivery %d: ok" % delivery, what="the delivery cleared")
    expect(not s.deliveries(), "a delivery is left: %s" % s.deliveries())
    expect(s.pos.count(r"authorise pump %d: .*" % PUMP) == 1, "pump %d was authorised more than once" % PUMP)


def refused_authorisation_not_retried(s, command):
    """An Authorise refused while a customer waits is not sent again until the pump has left
    Call and WaitingAuthorisation; the next customer's lift is authorised afresh."""
    s.start(command)
    pos_id = s.client_ids()[0]
    s.field.fault("RefuseCalls", client=pos_id, count=0)
    s.field.lift(PUMP)
    s.pos.wait_for(r"authorise pump %d: error 18\b.*" % PUMP, what="the refused authorisation")
    s.field.advance(1000)  # the pump goes on to WaitingAuthorisation
    s.field.fault("Clear")
    after = s.listings(s.barrier())
    expect(s.pos.count(r"authorise pump %d: .*" % PUMP) == 1, "the refused authorisation was sent again")
    expect(s.pump(PUMP)["State"] == pomra.PumpState.WaitingAuthorisation, "pump %d left its wait" % PUMP)
    s.field.hang(PUMP)
    s.field.lift(PUMP)
    s.pos.wait_for(r"authorise pump %d: ok" % PUMP, after, "the next customer's authorisation")


def preset_not_replaced(s, command):
    """A pump authorised at the forecourt (a preset) is not authorised again by the POS."""
    s.start(command)
    s.field.preset(PUMP, litres=2)
    s.listings(s.barrier(), 1)
    authorisation = s.pump(PUMP)["Authorisation"]
    expect(authorisation["ByClient"] == -1 and authorisation["LimitType"] == pomra.LimitType.Volume,
           "the preset was replaced: %s" % authorisation)
    expect(s.pos.count(r"authorise pump .*") == 0, "the POS authorised an authorised pump")


def card_read(s, command):
    """A card read authorises its pump for the tag and is deleted; a refused card is deleted too."""
    s.start(command)
    s.field.card(PUMP, tag=1001, card_type=pomra.CardType.Attendant)
    s.field.card(OTHER_PUMP, tag=2002, card_type=pomra.CardType.UnknownTag)
    s.barrier()
    s.pos.wait_for(r"tag 1001 at pump ID %d: ok" % (100 + PUMP), what="the tag authorisation")
    s.pos.wait_for(r"tag 2002 at pump ID %d: error 22\b.*" % (100 + OTHER_PUMP), what="the refused tag")
    expect(s.pump(PUMP)["Authorisation"]["Tag"] == 1001, "pump %d is not authorised for the tag" % PUMP)
    wait_until(lambda: not s.field.state()["CardReads"], "the card reads deleted")


def missed_delivery(s, command):
    """A delivery completed before the logon (its event never came) is cleared after the listing."""
    delivery = s.fuel(OTHER_PUMP, attendant=True)
    s.start(command)
    s.pos.wait_for(r"clear delivery %d: ok" % delivery, what="the missed delivery cleared")
    expect(not s.deliveries(), "a delivery is left: %s" % s.deliveries())


def foreign_lock_left_alone(s, command):
    """A delivery the cashier holds is never locked from the listing; one whose lock was refused
    on its event is never cleared nor locked again."""
    listed = s.fuel(OTHER_PUMP, attendant=True)
    s.field.call("sim.LockDelivery", ID=listed)
    s.start(command)
    s.pos.signal(signal.SIGSTOP)  # the cashier is quicker than the POS with the next one
    try:
        held = s.fuel(PUMP, attendant=True)
        s.field.call("sim.LockDelivery", ID=held)
    finally:
        s.pos.signal(signal.SIGCONT)
    s.listings(s.barrier(), 3)
    expect(s.pos.count(r"lock delivery %d: .*" % listed) == 0, "the POS locked a delivery the cashier holds")
    expect(s.pos.count(r"lock delivery %d: error 12\b.*" % held) == 1,
           "the refused lock of delivery %d was not tried once, and once only" % held)
    expect(s.pos.count(r"clear delivery %d: .*" % held) == 0, "the POS cleared a delivery it could not lock")
    expect(sorted(d["ID"] for d in s.deliveries()) == sorted([listed, held]), "the cashier's deliveries went")


def dropped_connection(s, command):
    """A connection the server drops is followed by a new logon, and the POS serves again."""
    s.start(command)
    (pos_id,) = s.client_ids()
    s.field.fault("CloseConnection", client=pos_id)
    after = s.pos.wait_for(r".*: error [15]\b.*", what="the lost connection")
    after = s.pos.wait_for(r"logon to .*: ok", after, "a new logon")
    wait_until(lambda: s.client_ids() == [pos_id], "the POS logged on again")
    delivery = s.fuel(PUMP)
    s.pos.wait_for(r"clear delivery %d: ok" % delivery, after, "a sale after the new logon")


def server_restart(s, command):
    """A server that stops and comes back on the same ports is logged on to again."""
    s.start(command)
    ports = s.server.call_port, s.server.events_port
    s.close()
    after = s.pos.wait_for(r"logon to .*: error 3\b.*", what="a logon refused while the server is away")
    s.start_server(("--call-port", str(ports[0]), "--events-port", str(ports[1])))
    s.pos.wait_for(r"logon to .*: ok", after, "the logon to the server back")
    wait_until(lambda: len(s.client_ids()) == 1, "the POS on the server back")


def stopped_pump_left_alone(s, command):
    """A pump stopped mid-delivery: its running delivery is neither locked nor cleared, and the
    POS does not resume the pump itself (the attendant at the pump does)."""
    s.start(command)
    s.field.call("sim.StartFlow", Pump=PUMP)
    s.field.lift(PUMP)
    s.field.advance(1000)
    s.field.advance(2000)
    try:
        s.field.pump_fault(PUMP, "Stop")
    except pomra.ForecourtError as error:
        if error.code == -32601:
            return "skipped: this server has no sim.PumpFault"
        raise
    s.listings(s.barrier())
    expect(s.pos.count(r"(lock|clear) delivery .*") == 0, "the POS settled a delivery that is still running")
    expect(s.pos.count(r"authorise pump .*") == 0, "the POS resumed the stopped pump itself")


def one_sale_then_end(s, command):
    """A POS told to make one sale (by its command) ends by itself after it: status 0, a logoff."""
    s.start(command)
    delivery = s.fuel(PUMP)
    s.pos.wait_for(r"clear delivery %d: ok" % delivery, what="the sale")
    try:
        status = s.pos.process.wait(STEP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise Failure("the POS did not end after its one sale") from None
    expect(status == 0, "the POS ended with status %s after its one sale" % status)
    s.pos.wait_for(r"logoff: .*", what="the logoff after the sale")


# The checks every POS must pass; one_sale_then_end needs a command that asks for one sale.
CHECKS = [attended_sale, refused_authorisation_not_retried, preset_not_replaced, card_read, missed_delivery,
          foreign_lock_left_alone, dropped_connection, server_restart, stopped_pump_left_alone]


def run_check(check, command, binary, folder, **station_options):
    """Runs one check with a fresh server and POS (Station's options); the POS must end with
    status 0 on SIGTERM, logging off (its reply may come too late on a busy machine). Answers None, or a note such as a skip; Failure when the
    check fails."""
    station = Station(binary, folder, **station_options)
    try:
        note = check(station, command)
        if station.pos is not None and station.pos.process.poll() is None:
            status = station.pos.stop()
            station.pos.wait_for(r"logoff: .*", what="the logoff at the signal")
            expect(status == 0, "the POS ended with status %s at the signal" % status)
        return note
    finally:
        if station.pos is not None and station.pos.process.poll() is None:
            station.pos.signal(signal.SIGKILL)
            station.pos.process.wait()
        station.close()


def main(argv=None):
    """The command line above (argv, default sys.argv[1:]); answers the exit status."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", action="append", choices=[c.__name__ for c in CHECKS])
    parser.add_argument("--expect-failure", choices=[c.__name__ for c in CHECKS])
    parser.add_argument("command", nargs="+")
    options = parser.parse_args(argv)
    binary = os.environ["POMRA_SERVER"]
    names = [options.expect_failure] if options.expect_failure else options.only or [c.__name__ for c in CHECKS]
    failed = skipped = 0
    for check in [c for c in CHECKS if c.__name__ in names]:
        with tempfile.TemporaryDirectory(prefix="pomra-pos-") as folder:
            try:
                note = run_check(check, options.command, binary, folder)
            except (Failure, pomra.PomraError, TimeoutError, ConnectionError) as error:
                print("FAILED %s: %s" % (check.__name__, error), flush=True)
                failed += 1
                continue
        skipped += bool(note and note.startswith("skipped"))
        print("ok %s%s" % (check.__name__, ": " + note if note else ""), flush=True)
    if options.expect_failure:
        if skipped:
            return 77  # the check could not be made here: neither a pass nor a failure
        print("the POS failed %s, as expected" % options.expect_failure if failed else
              "the POS passed %s, which it should fail" % options.expect_failure)
        return 0 if failed else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
