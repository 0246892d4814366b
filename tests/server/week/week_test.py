#!/usr/bin/python3
"""A week of the station in a minute: pomra-server at the service's defaults
(traffic on, 4 customers a minute, seed 1, the station's staff at work) run
through 7 simulated days on the manual clock, with a state file, while an
operator's client logs on now and then, locks a delivery and goes (by logging
off, or by dropping its connection). At every simulated hour:

- some pump can still be served (on line, its stack not full), and customers
  were served in the hour;
- no hose's meter goes back;
- what the tanks hold plus what the meters counted is what they held at the
  start plus what the tankers brought;
- the state file and the server's memory stay bounded, and the deliveries
  listed stay within what the stacks hold;
- no delivery is locked by a client that is not logged on.

It prints the week's figures at the end.

  week_test.py SERVER
"""
import os
import sys
import time

from pomra_server import Line, run_checks  # from PYTHONPATH: testing/python

HOUR_MS = 3_600_000
DAYS = 7
STATE_FILE_LIMIT = 4 << 20  # bytes: the stored deliveries and card reads stay few
MEMORY_GROWTH_LIMIT = 32 << 20  # resident bytes the server may gain after its first day
OPERATOR_ID = 31


class Failure(Exception):
    pass


def resident_bytes(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise Failure("no VmRSS for %d" % pid)


def check_hour(hour, state, start, meters, logged_on):
    pumps = state["Pumps"]
    # Busy is not jammed: a pump whose stack is not full serves its next customer.
    if not any(p["Online"] and not p["StackFull"] for p in pumps):
        raise Failure("hour %d: no pump can be served: %s" % (hour, [(p["Number"], p["State"], p["Stack"])
                                                                       for p in pumps]))
    if state["NextDeliveryID"] <= start["nextDelivery"]:
        raise Failure("hour %d: no delivery was made in the hour" % hour)
    start["nextDelivery"] = state["NextDeliveryID"]
    for hose in state["Hoses"]:
        if hose["ElecVolumeMl"] < meters[hose["ID"]]:
            raise Failure("hour %d: hose %d's meter went back from %d to %d" %
                          (hour, hose["ID"], meters[hose["ID"]], hose["ElecVolumeMl"]))
        meters[hose["ID"]] = hose["ElecVolumeMl"]
    counted = sum(h["ElecVolumeMl"] for h in state["Hoses"]) - start["metered"]
    held = sum(t["VolumeMl"] for t in state["Tanks"])
    brought = state["Activity"]["TankerMl"]
    if held + counted != start["held"] + brought:
        raise Failure("hour %d: the tanks hold %d mL and the meters counted %d mL since the start, but the tanks "
                      "held %d mL and the tankers brought %d mL" % (hour, held, counted, start["held"], brought))
    if len(state["Deliveries"]) > 9 * len(pumps) + len(pumps):
        raise Failure("hour %d: %d deliveries listed" % (hour, len(state["Deliveries"])))
    for d in state["Deliveries"]:
        holder = d["LockedBy"]
        if holder > 0 and holder not in logged_on:
            raise Failure("hour %d: delivery %d is locked by client %d, which is not logged on" %
                          (hour, d["ID"], holder))


def operator_visit(server, hour):
    """The operator logs on, locks the oldest completed delivery and goes: by
    logging off on even hours, by dropping the connection on odd ones."""
    line = Line(server.call_port)
    reply = line.send("ClientLogonEx", {"ClientID": OPERATOR_ID, "ClientType": 1})
    if "result" not in reply:
        raise Failure("hour %d: the operator cannot log on: %s" % (hour, reply))
    completed = [d for d in server.sim("State")["Deliveries"] if d["State"] == 2 and d["LockedBy"] == -1]
    if completed:
        line.send("LockDelivery", {"ID": completed[0]["ID"]})
    if hour % 2 == 0:
        line.send("ClientLogoff", {})
    line.close()


def run_week(server, work):
    state_file = os.path.join(work, "station.db")
    began = time.monotonic()
    first = server.sim("State")
    start = {"held": sum(t["VolumeMl"] for t in first["Tanks"]),
             "metered": sum(h["ElecVolumeMl"] for h in first["Hoses"]),
             "nextDelivery": first["NextDeliveryID"]}
    meters = {h["ID"]: h["ElecVolumeMl"] for h in first["Hoses"]}
    figures = {"file": os.path.getsize(state_file), "rss": resident_bytes(server.process.pid)}
    rss_after_day_one = None
    for hour in range(1, DAYS * 24 + 1):
        server.sim("Advance", Milliseconds=HOUR_MS)
        if hour % 5 == 0:
            operator_visit(server, hour)
        state = server.sim("State")
        logged_on = {c["ClientID"] for c in state["Clients"]}
        check_hour(hour, state, start, meters, logged_on)
        size = os.path.getsize(state_file)
        if size > STATE_FILE_LIMIT:
            raise Failure("hour %d: the state file holds %d bytes" % (hour, size))
        rss = resident_bytes(server.process.pid)
        if hour == 24:
            rss_after_day_one = rss
        elif rss_after_day_one and rss > rss_after_day_one + MEMORY_GROWTH_LIMIT:
            raise Failure("hour %d: the server's memory grew from %d to %d bytes since the first day" %
                          (hour, rss_after_day_one, rss))
        if hour % 24 == 0:
            a = state["Activity"]
            print("day %d: %d deliveries made, %d paid, %d customers gone without fuel, %d tanker deliveries; "
                  "state file %d bytes, server %.1f MiB" %
                  (hour // 24, state["NextDeliveryID"] - 1, a["DeliveriesPaid"], a["CustomersLeftWithoutFuel"],
                   a["TankerDeliveries"], size, rss / 2**20), flush=True)
    a = state["Activity"]
    print("the week: %d customers came, %d deliveries made, %d paid by the cashier, %d customers gone without "
          "fuel, %d card reads filed, %d tanker deliveries (%.0f L); state file %d -> %d bytes, server memory "
          "%.1f -> %.1f MiB; %.1f s" %
          (a["CustomersArrived"], state["NextDeliveryID"] - 1, a["DeliveriesPaid"], a["CustomersLeftWithoutFuel"],
           a["CardReadsFiled"], a["TankerDeliveries"], a["TankerMl"] / 1000, figures["file"],
           os.path.getsize(state_file), figures["rss"] / 2**20, rss / 2**20, time.monotonic() - began))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    # The state file on tmpfs where there is one, so that the week measures the server, not the disk.
    return run_checks(sys.argv[1], "pomra-week-", run_week, failures=(Failure,),
                      folder_parent="/dev/shm" if os.path.isdir("/dev/shm") else None, log_tail=4000,
                      traffic=True, state="station.db", timeout=600)


if __name__ == "__main__":
    sys.exit(main())
