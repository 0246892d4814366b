#!/usr/bin/env python3
"""A point-of-sale program on the pomra package: it serves the forecourt until
SIGTERM or SIGINT (or until it has made --sales sales), printing one line for each
thing it does.

    pomra_example.py [--host HOST] [--call-port N] [--events-port N] [--sales N]

The host and ports default to $POMRA_HOST, $POMRA_CALL_PORT and $POMRA_EVENTS_PORT,
else 127.0.0.1, 5123 and 5124. It logs on as an events client and, for each event:
a customer lifting a nozzle (a pump calling, or waiting for authorisation) gets the
pump authorised, once; a card read authorises its pump for the card's tag and is
deleted; a completed delivery is locked and cleared, unless another client holds it,
which it then leaves alone. Every 2 s, and after each logon, it lists the stored
deliveries and settles the completed ones nobody holds (a delivery whose event it
missed). A call that times out is let go; when the connection is gone it logs on
again every second.
"""

import argparse
import os
import signal
import sys
import time

import pomra

CALL_TIMEOUT_MS = 2000
LISTING_INTERVAL_S = 2.0
RECONNECT_INTERVAL_S = 1.0
LOOP_PAUSE_S = 0.1
# The results that say the connection is gone: only a new logon helps.
CONNECTION_GONE = {pomra.Result.NotConnected, pomra.Result.ConnectFailed, pomra.Result.ConnectionLost}
NOBODY = -1  # pLockedBy of a delivery no one holds


class ConnectionGone(Exception):
    pass


class PointOfSale:
    # A customer is at the pump and waits for it to be authorised.
    AUTHORISE_STATES = {pomra.PumpState.Call, pomra.PumpState.WaitingAuthorisation}

    def __init__(self, client, args):
        self.client = client
        self.args = args
        self.asked = set()  # pumps authorised while in AUTHORISE_STATES: not again until they leave them
        self.foreign = set()  # deliveries whose lock another client holds: never touched again
        self.sales = 0
        self.stopping = False
        self.next_listing = 0.0

    # ---- Calls ----

    def attempt(self, what, entry_point, *args):
        """Carries out one command and prints what came of it: None on success, else
        the PomraError. A connection that is gone raises ConnectionGone."""
        try:
            getattr(self.client, entry_point)(*args)
        except pomra.PomraError as error:
            print(f"{what}: error {error.code} {error.name}")
            if error.code in CONNECTION_GONE:
                raise ConnectionGone() from error
            return error
        print(f"{what}: ok")
        return None

    # ---- Events ----

    def on_pump(self, record):
        if record.State not in self.AUTHORISE_STATES:
            self.asked.discard(record.PumpID)
        elif record.PumpID not in self.asked:
            self.asked.add(record.PumpID)
            self.attempt(f"authorise pump {record.PumpNumber}", "Authorise", record.PumpID)

    def on_card_read(self, record):
        self.attempt(f"tag {record.pTag} at pump ID {record.PumpID}", "TagAuthorise", record.PumpID, record.pTag,
                     pomra.LimitType.None_, 0.0, 255, 1)
        self.attempt(f"delete card read {record.pCardReadID}", "DeleteCardRead", record.pCardReadID)

    def on_delivery(self, record):
        if record.pDeliveryState == pomra.DeliveryState.Completed:
            self.settle(record.pDeliveryID, record.pDeliveryType)

    def on_server(self, record):
        print(f"server notice {record.pEventID}: {record.pEventText}")

    def settle(self, delivery_id, delivery_type):
        """Locks a completed delivery and clears it; one another client holds is left alone for good."""
        if delivery_id in self.foreign:
            return
        refused = self.attempt(f"lock delivery {delivery_id}", "LockDelivery", delivery_id)
        if refused is not None:
            if refused.code == pomra.Result.LockedByOtherClient:
                self.foreign.add(delivery_id)
            return
        if self.attempt(f"clear delivery {delivery_id}", "ClearDelivery", delivery_id, delivery_type) is None:
            self.sales += 1

    def handle_events(self):
        try:
            self.client.ProcessEvents()
        except pomra.PomraError as error:
            if error.code != pomra.Result.EventQueueFull:  # full: the rest waits in the connection
                raise
        handlers = {pomra.EventType.Pump: self.on_pump, pomra.EventType.CardRead: self.on_card_read,
                    pomra.EventType.Delivery: self.on_delivery, pomra.EventType.Server: self.on_server}
        while not self.stopping:
            event_type, record = self.client.next_event()  # every other kind is fetched or discarded
            if event_type == 0:
                return
            if event_type in handlers:
                handlers[event_type](record)

    # ---- The listing ----

    def list_deliveries(self):
        """Settles every completed delivery that no other client holds."""
        ids = [self.client.GetDeliveryByOrdinal(i) for i in range(1, self.client.GetDeliveriesCount() + 1)]
        print(f"deliveries listed: {len(ids)}")
        for delivery_id in ids:
            delivery = self.client.GetDeliveryPropertiesEx4(delivery_id)
            if self.settles(delivery):
                self.settle(delivery_id, delivery.pType)

    def settles(self, delivery):
        """Whether a listed delivery is this program's to settle: completed, and nobody else's."""
        return delivery.pState == pomra.DeliveryState.Completed and delivery.pLockedBy in (NOBODY, self.args.client_id)

    # ---- The connection ----

    def logon(self):
        """Logs on again every second until it works (or a signal ends the program)."""
        args = self.args
        while not self.stopping:
            try:
                if self.attempt(f"logon to {args.host}:{args.call_port} (events {args.events_port})", "ClientLogonEx",
                                args.client_id, pomra.ClientType.Events, args.host, args.call_port, args.events_port,
                                CALL_TIMEOUT_MS, 0, 0, 0) is None:
                    self.asked.clear()  # the pumps' states come afresh
                    self.next_listing = 0.0
                    return
            except ConnectionGone:
                pass
            time.sleep(RECONNECT_INTERVAL_S)

    def logoff(self):
        try:
            self.client.ClientLogoff()
            print("logoff: ok")
        except pomra.PomraError as error:
            print(f"logoff: error {error.code} {error.name}")

    def reconnect(self):
        self.logoff()
        self.logon()

    def step(self):
        self.handle_events()
        if time.monotonic() >= self.next_listing:
            self.list_deliveries()
            self.next_listing = time.monotonic() + LISTING_INTERVAL_S

    def serve(self):
        self.logon()
        while not self.stopping and not (self.args.sales and self.sales >= self.args.sales):
            try:
                self.step()
            except ConnectionGone:
                self.reconnect()
            except pomra.PomraError as error:  # a query: a time-out is let go, the next loop goes on
                print(f"{error.entry_point}: error {error.code} {error.name}")
                if error.code in CONNECTION_GONE:
                    self.reconnect()
            time.sleep(LOOP_PAUSE_S)
        self.logoff()


def arguments():
    def env(name, default):  # argparse reads a default text with the option's type
        return os.environ.get(name) or str(default)

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default=env("POMRA_HOST", "127.0.0.1"))
    parser.add_argument("--call-port", type=int, default=env("POMRA_CALL_PORT", pomra.Defaults.CallPort))
    parser.add_argument("--events-port", type=int, default=env("POMRA_EVENTS_PORT", pomra.Defaults.EventsPort))
    parser.add_argument("--client-id", type=int, default=25, help="unique among the controller's clients")
    parser.add_argument("--sales", type=int, default=0, help="stop after this many cleared deliveries (0: never)")
    parser.add_argument("--library", help=f"the client library (default $POMRA_CLIENT_LIBRARY, else "
                                          f"{pomra.DEFAULT_LIBRARY})")
    return parser


def run(args, point_of_sale=PointOfSale):
    # Each line shows as it happens, also when the output goes to a pipe.
    sys.stdout.reconfigure(line_buffering=True)
    pos = point_of_sale(pomra.Client(args.library), args)

    def stop(signum, frame):
        pos.stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    pos.serve()
    return 0


if __name__ == "__main__":
    sys.exit(run(arguments().parse_args()))
