#!/usr/bin/env python3
"""The pomra package in one go: log on, count the pumps, authorise a pump for a
preset volume, drain its events until the delivery completes, lock and clear the
delivery, log off, printing each step.

    pomra_example.py --host 127.0.0.1 --call-port 5123 --events-port 5124 --pump 1

Someone has to lift the nozzle. With --control-token-file (the file pomra-server
names on stderr at start-up) the example plays the customer itself through the
server's control methods: it lifts the nozzle, moves a manual clock on (a server
started with --manual-clock), and hangs the nozzle up at the end. Without it, it
waits for a customer at the pump (a server with its traffic on).
"""

import argparse
import json
import socket
import sys
import time

import pomra


class Field:
    """The customer at the pump: pomra-server's control methods (sim.), on a
    connection of its own that has presented the control token."""

    def __init__(self, host, port, token_file):
        with open(token_file, encoding="ascii") as f:
            token = f.readline().strip()
        self.connection = socket.create_connection((host, port), timeout=10)
        self.lines = self.connection.makefile("rb")
        self.next_id = 0
        self.call("sim.Authenticate", Token=token)

    def call(self, method, **params):
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.connection.sendall(line.encode("utf-8") + b"\n")
        reply = json.loads(self.lines.readline())
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']['message']}")
        return reply["result"]

    def advance(self, milliseconds):
        """Moves a manual clock on; with the real clock, waits instead."""
        try:
            self.call("sim.Advance", Milliseconds=milliseconds)
        except RuntimeError:
            time.sleep(milliseconds / 1000)

    def close(self):
        self.lines.close()
        self.connection.close()


def find_pump(client, number):
    for ordinal in range(1, client.GetPumpsCount() + 1):
        pump_id = client.GetPumpByOrdinal(ordinal)
        if client.GetPumpPropertiesEx(pump_id).pNumber == number:
            return pump_id
    raise SystemExit(f"no pump number {number}")


def show(event_type, record):
    if event_type == pomra.EventType.Pump:
        print(f"  pump event: pump {record.PumpNumber} {pomra.PumpState(record.State).name}, "
              f"{record.Volume:.3f} L, R$ {record.pValue:.2f}")
    elif event_type == pomra.EventType.Delivery:
        print(f"  delivery event: delivery {record.pDeliveryID} at pump {record.pPumpNumber} "
              f"({record.pGradeName}), {record.pVolume:.3f} L, R$ {record.pValue:.2f}, "
              f"{pomra.DeliveryState(record.pDeliveryState).name}")
    else:
        try:
            kind = pomra.EventType(event_type).name
        except ValueError:
            kind = str(event_type)
        print(f"  {kind} event")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--call-port", type=int, default=pomra.Defaults.CallPort)
    parser.add_argument("--events-port", type=int, default=pomra.Defaults.EventsPort)
    parser.add_argument("--client-id", type=int, default=25)
    parser.add_argument("--pump", type=int, default=1, help="the pump's number")
    parser.add_argument("--litres", type=float, default=5.0, help="the preset volume")
    parser.add_argument("--control-token-file", help="play the customer through pomra-server's control methods")
    parser.add_argument("--library", help=f"the client library (default $POMRA_CLIENT_LIBRARY, else "
                                          f"{pomra.DEFAULT_LIBRARY})")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds to wait for the delivery")
    args = parser.parse_args()

    field = Field(args.host, args.call_port, args.control_token_file) if args.control_token_file else None
    try:
        with pomra.Client(args.library) as client:
            print(f"Library: {client.DllVersion()}")
            client.ClientLogonEx(args.client_id, pomra.ClientType.Events, args.host, args.call_port,
                                 args.events_port, 5000, 0, 0, 0)
            print(f"Logged on to {args.host}:{args.call_port} (events {args.events_port}) "
                  f"as client {args.client_id}")
            print(f"pumps: {client.GetPumpsCount()}")
            pump_id = find_pump(client, args.pump)
            pump = client.GetPumpPropertiesEx(pump_id)

            if field:
                field.call("sim.LiftNozzle", Pump=args.pump, Hose=1)
                print(f"The customer lifts hose 1 at pump {args.pump}")
            client.Authorise(pump_id)
            client.LoadPreset(pump_id, pomra.LimitType.Volume, args.litres, 1, 1)
            print(f"Authorised pump {args.pump} ({pump.pName}, ID {pump_id}) for {args.litres:g} L")

            delivery = None
            deadline = time.monotonic() + args.timeout
            while delivery is None:
                if time.monotonic() > deadline:
                    raise SystemExit("no delivery in time")
                if field:
                    field.advance(1000)
                else:
                    time.sleep(0.2)
                client.ProcessEvents()
                while True:
                    event_type, record = client.next_event()  # the fetch of the head's type
                    if event_type == 0:
                        break
                    show(event_type, record)
                    if event_type == pomra.EventType.Delivery and record.pPumpID == pump_id:
                        delivery = record
            if field:
                field.call("sim.HangNozzle", Pump=args.pump)
                print(f"The customer hangs up at pump {args.pump}")

            client.LockDelivery(delivery.pDeliveryID)
            client.ClearDelivery(delivery.pDeliveryID, delivery.pDeliveryType)
            print(f"Cleared delivery {delivery.pDeliveryID}: {delivery.pVolume:.3f} L, R$ {delivery.pValue:.2f}")
        print("Logged off")
    except pomra.PomraError as error:
        print(f"Error: {error} (code {error.code}, {error.name})", file=sys.stderr)
        return 1
    finally:
        if field:
            field.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
