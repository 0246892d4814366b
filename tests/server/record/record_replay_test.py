#!/usr/bin/python3
"""Recording a session and playing it again, against the real pomra-server program
and pomra-replay:

- a session with several clients (logons, a subscription, an authorisation and its
  delivery, a lock and a clear, a card read from the panel and its deletion, control
  actions, an injected fault, a logoff and a dropped connection), recorded with
  --record, replays cleanly; no secret is in the file;
- the same recording with one reply changed is caught, and the difference is
  printed readably (the connection, the request, expected and got, the member);
- replaying twice prints the same bytes, clean or not;
- a recording cut before its end entry (between entries, mid-entry, after the
  header) is reported as cut, naming the last entry read, with status 2;
- a server carrying on from its state file records what it carried on from, and
  that replays; a file that is no recording is not played;
- at --record-limit the recording stops with a last entry and a log line, and the
  server goes on serving; what was recorded replays;
- sim.Record starts a recording only while the station is at rest, in a folder of
  the server's own under a name it chooses, and a recording begun mid-run replays;
- a recording on the real clock, with the traffic on, replays from its clock steps.

  record_replay_test.py SERVER REPLAY
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

from pomra_server import Line, ServerProcess  # from PYTHONPATH: testing/python


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def replay(binary, recording):
    done = subprocess.run([binary, recording], capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def entries(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def events_connection(server, session):
    events = Line(server.events_port)
    events.sock.sendall((json.dumps({"jsonrpc": "2.0", "method": "Subscribe",
                                     "params": {"Session": session}}) + "\n").encode())
    return events


def read_until(events, text):
    """Reads event lines until one holds `text`."""
    while True:
        line = events.read_line()
        check(line, "the events connection closed before %r" % text)
        if text.encode() in line:
            return


def panel_call(server, method, **params):
    """A control action through the panel's page, as the browser sends it."""
    address = server.panel_address.split("#")[0]
    token = server.panel_address.split("#token=")[1]
    request = urllib.request.Request(address + "api/call", data=json.dumps({"method": method, "params": params}).encode(),
                                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def session_with_several_clients(server):
    operator = Line(server.call_port)
    session = operator.result("ClientLogonEx", {"ClientID": 25, "ClientType": 7})["Session"]
    events = events_connection(server, session)
    cashier = Line(server.call_port)
    cashier.result("ClientLogonEx", {"ClientID": 31, "ClientType": 1})
    server.sim("LiftNozzle", Pump=1, Hose=1)
    operator.result("Authorise", {"ID": 101})
    server.sim("Advance", Milliseconds=30000)
    server.sim("HangNozzle", Pump=1)
    server.sim("Advance", Milliseconds=5000)
    delivery = cashier.result("GetDeliveryByOrdinal", {"Index": 1})["pID"]
    cashier.result("LockDelivery", {"ID": delivery})
    cashier.send("ClearDelivery", {"ID": delivery, "DelType": 1})
    check("CardReadID" in panel_call(server, "sim.ReadCard", Pump=2, CardType=1, Tag=1001)["result"],
          "the panel's card read was refused")
    read = cashier.result("GetCardReadByOrdinal", {"Index": 1})["pID"]
    cashier.result("DeleteCardRead", {"ID": read})
    server.sim("Fault", Kind="RefuseCalls", Client=31)
    check(cashier.send("GetPumpsCount")["error"]["code"] == 18, "the injected fault did not refuse the call")
    server.sim("SetPumpOnline", Pump=3, Online=False)
    server.sim("Advance", Milliseconds=1000)
    check(operator.result("GetPumpsCount")["pCount"] == 8, "the built-in station has 8 pumps")
    operator.result("ClientLogoff")
    cashier.close()  # the client drops its connection
    server.sim("Advance", Milliseconds=1000)
    server.sim("State")
    events.close()
    operator.close()
    return session


def test_session(server_binary, replay_binary, folder):
    recording = os.path.join(folder, "session.jsonl")
    server = ServerProcess(server_binary, folder, extra_args=["--record", recording])
    try:
        session = session_with_several_clients(server)
        token = server.token
    finally:
        server.stop()
    with open(recording, encoding="utf-8") as f:
        text = f.read()
    check(token not in text, "the control token is in the recording")
    check(session not in text, "a session token is in the recording")
    for placeholder in ('\\"<secret>\\"', '\\"<session>\\"', "<session of connection "):
        check(placeholder in text, "no placeholder %s in the recording" % placeholder)
    lines = entries(recording)
    header = lines[0]
    check(header["t"] == "header" and header["format"] == 1 and header["manualClock"] is True,
          "unexpected header %s" % {k: header[k] for k in ("t", "format", "manualClock")})
    check(header["station"]["pumps"][0]["number"] == 1 and header["saved"]["nextDeliveryId"] == 1,
          "the header lacks the station or its starting state")
    kinds = {e["t"] for e in lines}
    check({"open", "close", "request", "reply", "event", "end"} <= kinds, "kinds recorded: %s" % sorted(kinds))
    check(any(e["t"] == "request" and e["c"] == 0 and "sim.ReadCard" in e["line"] for e in lines),
          "the panel's action is not recorded as an in-process line")
    requests = sum(1 for e in lines if e["t"] == "request")

    # Played again against this build: no difference.
    status, out, err = replay(replay_binary, recording)
    check(status == 0, "the replay found a difference (%d):\n%s%s" % (status, out, err))
    summary = re.fullmatch(r"pomra-replay: \S+: (\d+) requests, (\d+) events, (\d+) connections, "
                           r"simulated time (\d+) ms: every reply and event matches\n", out)
    check(summary, "unexpected summary %r" % out)
    check(int(summary.group(1)) == requests and int(summary.group(2)) > 10 and int(summary.group(4)) == 37000,
          "the summary does not count the session: %r" % out)
    status_again, out_again, _ = replay(replay_binary, recording)
    check(status_again == 0 and out_again == out, "a second replay printed otherwise: %r" % out_again)

    # One reply changed, as a new build that answered otherwise would: caught, and said readably.
    edited = os.path.join(folder, "edited.jsonl")
    changed = False
    with open(recording, encoding="utf-8") as source, open(edited, "w", encoding="utf-8") as target:
        for line in source:
            entry = json.loads(line)
            if not changed and entry["t"] == "reply" and '"pCount":8' in entry["line"]:
                entry["line"] = entry["line"].replace('"pCount":8', '"pCount":9')
                line = json.dumps(entry) + "\n"
                changed = True
            target.write(line)
    check(changed, "no GetPumpsCount reply to change")
    status, out, err = replay(replay_binary, edited)
    check(status == 1, "the changed reply was not caught (%d):\n%s%s" % (status, out, err))
    for expected in (r"^pomra-replay: \S+edited\.jsonl line \d+ \(simulated time 36000 ms\): connection \d+ \(calls\): "
                     r"the reply to request \d+ differs$",
                     r'^  request:  \{.*"method": "GetPumpsCount".*\}$',
                     r'^  expected: \{"jsonrpc":"2\.0","id":\d+,"result":\{"pCount":9\}\}$',
                     r'^  got:      \{"jsonrpc":"2\.0","id":\d+,"result":\{"pCount":8\}\}$',
                     r"^  member:   result\.pCount: expected 9, got 8$"):
        check(re.search(expected, out, re.M), "the difference lacks %s:\n%s" % (expected, out))
    _, out_again, _ = replay(replay_binary, edited)
    check(out_again == out, "a second replay of the changed recording printed otherwise:\n%s" % out_again)

    # Cut before its end entry, as when the server died or the disk filled: between entries,
    # in the middle of one, or right after the header. Status 2 and the last entry read,
    # never "matches".
    with open(recording, encoding="utf-8") as f:
        text_lines = f.read().splitlines(keepends=True)
    middle = len(text_lines) // 2
    for name, kept, partial in (("between entries", middle, ""),
                                ("in the middle of an entry", middle, text_lines[middle][:20]),
                                ("after the header", 1, "")):
        cut = os.path.join(folder, "cut.jsonl")
        with open(cut, "w", encoding="utf-8") as f:
            f.write("".join(text_lines[:kept]) + partial)
        status, out, err = replay(replay_binary, cut)
        last = ("the header" if kept == 1 else
                "line %d, a %s entry at simulated time %d ms" % (kept, lines[kept - 1]["t"], lines[kept - 1]["ms"]))
        expected = ("pomra-replay: %s: the recording was cut: it ends after %s, without its end entry; "
                    "every reply and event up to there matches\n" % (cut, last))
        check(status == 2 and err == expected and "matches" not in out,
              "the recording cut %s was not reported as cut (%d):\n%s%s" % (name, status, out, err))


def test_state_file(server_binary, replay_binary, folder):
    """A server that carries on from its state file records what it carried on from."""
    first = ServerProcess(server_binary, folder, state="station.db")
    try:
        first.sim("LiftNozzle", Pump=5, Hose=1)
        first.sim("StartFlow", Pump=5)
        first.sim("Advance", Milliseconds=15000)
        first.sim("HangNozzle", Pump=5)
        first.sim("ReadCard", Pump=6, CardType=1, Tag=2002, Name="ANA")
    finally:
        first.stop()
    recording = os.path.join(folder, "carried-on.jsonl")
    server = ServerProcess(server_binary, folder, state="station.db", extra_args=["--record", recording])
    try:
        cashier = Line(server.call_port)
        cashier.result("ClientLogonEx", {"ClientID": 31, "ClientType": 1})
        delivery = cashier.result("GetDeliveryByOrdinal", {"Index": 1})["pID"]
        check("result" in cashier.send("GetDeliveryPropertiesEx4", {"ID": delivery}), "no properties of the delivery carried on")
        cashier.result("LockDelivery", {"ID": delivery})
        cashier.result("ClearDelivery", {"ID": delivery, "DelType": 1})
        read = cashier.result("GetCardReadByOrdinal", {"Index": 1})["pID"]
        check("result" in cashier.send("GetCardReadProperties", {"ID": read}), "no properties of the card read carried on")
        cashier.result("GetHoseSummaryEx", {"ID": 1051})
        server.sim("State")
        cashier.close()
    finally:
        server.stop()
    saved = entries(recording)[0]["saved"]
    check(len(saved["deliveries"]) == 1 and len(saved["cardReads"]) == 1 and saved["nextDeliveryId"] == 2,
          "the header does not hold what the state file carried: %s" % {k: saved[k] for k in ("nextDeliveryId",)})
    status, out, err = replay(replay_binary, recording)
    check(status == 0, "the recording of a server carrying on did not replay (%d):\n%s%s" % (status, out, err))

    # A file that is not a recording cannot be played, and says why.
    bad = os.path.join(folder, "bad.jsonl")
    with open(bad, "w", encoding="utf-8") as f:
        f.write('{"t":"request","c":1,"line":"{}"}\n')
    status, out, err = replay(replay_binary, bad)
    check(status == 2 and "cannot play: the first line is not a recording's header" in err,
          "a file that is no recording was played (%d): %s%s" % (status, out, err))


def test_limit(server_binary, replay_binary, folder):
    recording = os.path.join(folder, "limited.jsonl")
    server = ServerProcess(server_binary, folder, extra_args=["--record", recording, "--record-limit", "1"])
    try:
        operator = Line(server.call_port)
        session = operator.result("ClientLogonEx", {"ClientID": 25, "ClientType": 7})["Session"]
        events = events_connection(server, session)
        for _ in range(6):  # about 300 KB of events each
            marker = server.sim("EmitEvents", Count=1000)["Marker"]
            read_until(events, marker)
            server.sim("ClearCardReads")
        check("recording: stopped: the recording reached its limit of 1048576 bytes" in server.log(),
              "the log does not say the recording stopped:\n%s" % server.log()[-2000:])
        # The server goes on serving.
        check(operator.result("GetPumpsCount")["pCount"] == 8, "the server stopped serving")
        server.sim("State")
        events.close()
        operator.close()
    finally:
        server.stop()
    check(os.path.getsize(recording) <= 1 << 20, "the recording passed its limit: %d" % os.path.getsize(recording))
    last = entries(recording)[-1]
    check(last["t"] == "end" and "limit of 1048576 bytes" in last["reason"], "the last entry is %s" % last)
    status, out, err = replay(replay_binary, recording)
    check(status == 0 and "(the recording stopped at its limit)" in out,
          "the cut recording did not replay (%d):\n%s%s" % (status, out, err))


def test_from_control(server_binary, replay_binary, folder):
    server = ServerProcess(server_binary, folder)
    try:
        control = Line(server.call_port)
        control.result("sim.Authenticate", {"Token": server.token})
        # A delivery made before the recording, which the recording must carry in its header.
        server.sim("LiftNozzle", Pump=2, Hose=1)
        server.sim("StartFlow", Pump=2)
        server.sim("Advance", Milliseconds=20000)
        server.sim("HangNozzle", Pump=2)
        server.sim("Advance", Milliseconds=10000)
        refusals = []
        server.sim("LiftNozzle", Pump=4, Hose=1)
        refusals.append(("pump 4 is busy", control.send("sim.Record", {"On": True})))
        server.sim("HangNozzle", Pump=4)
        server.sim("Advance", Milliseconds=10000)
        client = Line(server.call_port)
        client.result("ClientLogonEx", {"ClientID": 40, "ClientType": 1})
        refusals.append(("client 40 is logged on", control.send("sim.Record", {"On": True})))
        client.result("ClientLogoff")
        client.close()
        server.sim("Advance", Milliseconds=100)
        for why, reply in refusals:
            check(reply.get("error", {}).get("code") == 18 and "not at rest: " + why in reply["error"]["message"],
                  "sim.Record was not refused for %s: %s" % (why, reply))
        check(control.result("sim.Record", {"On": False}) == {"File": "", "Bytes": 0}, "stopped a recording never started")

        started = control.result("sim.Record", {"On": True})
        check(re.fullmatch(r"recording-\d{8}-\d{6}(-\d+)?\.jsonl", started["File"]), "name %s" % started["File"])
        again = control.send("sim.Record", {"On": True})
        check("a recording is under way" in again["error"]["message"], "a second recording started: %s" % again)

        operator = Line(server.call_port)
        session = operator.result("ClientLogonEx", {"ClientID": 25, "ClientType": 7})["Session"]
        events = events_connection(server, session)
        delivery = operator.result("GetDeliveryByOrdinal", {"Index": 1})["pID"]
        operator.result("LockDelivery", {"ID": delivery})
        operator.send("ClearDelivery", {"ID": delivery, "DelType": 1})
        control.result("sim.Advance", {"Milliseconds": 5000})
        panel_call(server, "sim.RefillTank", Tank=1)
        control.result("sim.State")
        operator.result("ClientLogoff")
        stopped = panel_call(server, "sim.Record", On=False)["result"]  # the panel's "Parar gravação"
        check(stopped["File"] == started["File"] and stopped["Bytes"] > 0, "sim.Record off answered %s" % stopped)
        events.close()
        operator.close()
        control.close()
    finally:
        server.stop()
    recordings = os.path.join(folder, "recordings")
    check(stat.S_IMODE(os.stat(recordings).st_mode) == 0o700, "the folder of recordings is not 0700")
    recording = os.path.join(recordings, started["File"])
    check(stat.S_IMODE(os.stat(recording).st_mode) == 0o600, "the recording is not 0600")
    header = entries(recording)[0]
    check(header["started"] == "control" and header["clockMs"] > 0 and len(header["saved"]["deliveries"]) == 1,
          "the header does not hold the station as it stood: %s" % {k: header[k] for k in ("started", "clockMs")})
    status, out, err = replay(replay_binary, recording)
    check(status == 0, "the recording begun mid-run did not replay (%d):\n%s%s" % (status, out, err))


def test_real_clock(server_binary, replay_binary, folder):
    recording = os.path.join(folder, "real-clock.jsonl")
    server = ServerProcess(server_binary, folder, manual_clock=False, traffic=True,
                           extra_args=["--rate", "600", "--record", recording])
    try:
        operator = Line(server.call_port)
        session = operator.result("ClientLogonEx", {"ClientID": 25, "ClientType": 7})["Session"]
        events = events_connection(server, session)
        read_until(events, '"Type":1,')  # a customer at a pump
        operator.result("GetPumpsCount")
        operator.result("ClientLogoff")
        events.close()
        operator.close()
    finally:
        server.stop()
    lines = entries(recording)
    check(any(e["t"] == "step" for e in lines), "no clock step recorded")
    status, out, err = replay(replay_binary, recording)
    check(status == 0, "the real clock's recording did not replay (%d):\n%s%s" % (status, out, err))


def main():
    server_binary, replay_binary = sys.argv[1], sys.argv[2]
    failed = 0
    for test in (test_session, test_state_file, test_limit, test_from_control, test_real_clock):
        folder = tempfile.mkdtemp(prefix="pomra-record-")
        try:
            started = time.monotonic()
            test(server_binary, replay_binary, folder)
            print("%s: ok (%.1f s)" % (test.__name__, time.monotonic() - started))
        except (Failure, RuntimeError) as failure:
            failed += 1
            print("%s: FAILED: %s" % (test.__name__, failure), file=sys.stderr)
            log = os.path.join(folder, "pomra-server.log")
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    print("server log (end):\n" + f.read()[-3000:], file=sys.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
