#!/usr/bin/env python3
"""A deliberately faulty point-of-sale program: the Python example
(examples/python/pomra_example.py) with one wrong behaviour, chosen by --fault, that
an exam of pomra-server must catch. Everything else, options included, is the
example's.

    faulty_pos.py --fault MODE [the example's options]

Modes (testing/README.md says what each is for): no-authorise, no-clear,
clear-foreign, no-list, no-reconnect, authorise-preset, no-tag, hammer, exit-on-timeout,
resume-stopped.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python"))

import pomra  # noqa: E402
import pomra_example  # noqa: E402
from pomra_example import PointOfSale  # noqa: E402


class NoAuthorise(PointOfSale):
    """Never authorises a pump where a customer waits."""

    def on_pump(self, record):
        pass


class NoClear(PointOfSale):
    """Never locks nor clears a delivery."""

    def settle(self, delivery_id, delivery_type):
        pass


class ClearForeign(PointOfSale):
    """Clears a delivery even when its lock was refused, and tries the lock again every time."""

    def settle(self, delivery_id, delivery_type):
        self.attempt(f"lock delivery {delivery_id}", "LockDelivery", delivery_id)
        if self.attempt(f"clear delivery {delivery_id}", "ClearDelivery", delivery_id, delivery_type) is None:
            self.sales += 1

    def settles(self, delivery):
        return delivery.pState == pomra.DeliveryState.Completed  # whoever holds it


class NoList(PointOfSale):
    """Never lists the deliveries: one whose event it missed stays."""

    def list_deliveries(self):
        pass


class NoReconnect(PointOfSale):
    """Gives up when the connection is gone."""

    def reconnect(self):
        print("the connection is gone: giving up")
        sys.exit(1)


class AuthorisePreset(PointOfSale):
    """Also authorises a pump that shows Authorised, replacing a preset loaded at the pump."""

    AUTHORISE_STATES = PointOfSale.AUTHORISE_STATES | {pomra.PumpState.Authorised}


class NoTag(PointOfSale):
    """Ignores card reads: neither authorises their pumps nor deletes them."""

    def on_card_read(self, record):
        pass


class Hammer(PointOfSale):
    """Sends every refused command again on every loop until it is carried out."""

    def __init__(self, client, args):
        super().__init__(client, args)
        self.refused = []

    def attempt(self, what, entry_point, *args):
        error = super().attempt(what, entry_point, *args)
        if error is not None and entry_point != "ClientLogonEx" and (what, entry_point, args) not in self.refused:
            self.refused.append((what, entry_point, args))
        return error

    def step(self):
        for what, entry_point, args in list(self.refused):
            if PointOfSale.attempt(self, what, entry_point, *args) is None:
                self.refused.remove((what, entry_point, args))
        super().step()


class ResumeStopped(PointOfSale):
    """Authorises a pump stopped mid-delivery as if a customer waited there, resuming it itself."""

    AUTHORISE_STATES = PointOfSale.AUTHORISE_STATES | {pomra.PumpState.Stopped}


class ExitOnTimeout(PointOfSale):
    """Takes a call that timed out for a dead server, and ends."""

    def step(self):
        try:
            super().step()
        except pomra.PomraError as error:
            if error.code != pomra.Result.Timeout:
                raise
            print(f"{error.entry_point}: timed out: giving up")
            sys.exit(1)


FAULTS = {"no-authorise": NoAuthorise, "no-clear": NoClear, "clear-foreign": ClearForeign, "no-list": NoList,
          "no-reconnect": NoReconnect, "authorise-preset": AuthorisePreset, "no-tag": NoTag, "hammer": Hammer,
          "exit-on-timeout": ExitOnTimeout,
          "resume-stopped": ResumeStopped}


def main():
    parser = pomra_example.arguments()
    parser.add_argument("--fault", required=True, choices=sorted(FAULTS), help="the wrong behaviour")
    args = parser.parse_args()
    return pomra_example.run(args, FAULTS[args.fault])


if __name__ == "__main__":
    sys.exit(main())
