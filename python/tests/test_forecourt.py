"""pomra.Forecourt, the station's side, against the real pomra-server (manual clock)."""

import socket
import threading

import pytest

import pomra


@pytest.fixture
def field(server):
    with pomra.Forecourt(server.host, server.call_port, token_file=server.token_file) as f:
        yield f


def test_lift_advance_hang_makes_a_completed_delivery_in_the_state(field):
    field.preset(1, litres=2)
    field.lift(1)
    assert field.state()["Pumps"][0]["State"] == pomra.PumpState.Starting
    field.advance(1000)
    field.advance(60000)  # long enough for 2 L
    field.hang(1)
    field.advance(1000)
    (delivery,) = field.state()["Deliveries"]
    assert (delivery["Pump"], delivery["State"], delivery["Type"], delivery["VolumeMl"]) == (
        1, pomra.DeliveryState.Completed, pomra.DeliveryType.Preset, 2000)


def test_card_offline_online_and_a_money_preset_show_in_the_state(field):
    read_id = field.card(2, tag=555, card_type=pomra.CardType.Client, name="MARIA", number=7)
    assert [(r["ID"], r["Pump"], r["Tag"], r["Name"], r["Number"]) for r in field.state()["CardReads"]] == [
        (read_id, 2, 555, "MARIA", 7)]
    field.offline(2)
    assert field.state()["Pumps"][1]["State"] == pomra.PumpState.NotResponding
    field.online(2)
    field.preset(2, reais=10)
    pump = field.state()["Pumps"][1]
    assert pump["State"] == pomra.PumpState.Authorised
    assert pump["Authorisation"]["MoneyLimitCentavos"] == 1000


@pytest.mark.parametrize("call, code, method", [
    (lambda f: f.lift(3), pomra.Result.NotFound, "sim.LiftNozzle"),  # the test station has 2 pumps
    (lambda f: f.hang(1), pomra.Result.InvalidPumpState, "sim.HangNozzle"),  # no nozzle is up
    (lambda f: f.preset(1, litres=0), pomra.Result.InvalidParameter, "sim.LoadPreset"),
    (lambda f: f.fault("Nonsense"), -32602, "sim.Fault"),
    (lambda f: f.call("sim.Nothing"), -32601, "sim.Nothing"),
], ids=["unknown pump", "hang without a lift", "preset of nothing", "unknown fault", "unknown method"])
def test_an_error_reply_raises_with_its_code_and_message(field, call, code, method):
    with pytest.raises(pomra.ForecourtError) as raised:
        call(field)
    assert (raised.value.code, raised.value.entry_point) == (code, method)
    assert raised.value.text and method in str(raised.value)


def test_a_pump_fault_goes_to_the_server_by_its_method(field):
    # An idle pump has nothing to stop; a server without device faults does not know the method.
    with pytest.raises(pomra.ForecourtError) as raised:
        field.pump_fault(1, "Stop")
    assert raised.value.entry_point == "sim.PumpFault"
    assert raised.value.code in (pomra.Result.InvalidPumpState, -32601)


def test_a_fault_for_one_client_is_pending_in_the_state(field):
    field.fault("RefuseCalls", client=25, count=3)
    (fault,) = field.state()["Faults"]
    assert (fault["Client"], fault["Remaining"]) == (25, 3)


def test_the_wrong_token_raises_and_no_token_is_a_value_error(server):
    with pytest.raises(pomra.ForecourtError) as raised:
        pomra.Forecourt(server.host, server.call_port, token="0" * 64)
    assert raised.value.code == -32001
    assert "0" * 64 not in str(raised.value)
    with pytest.raises(ValueError, match="control token"):
        pomra.Forecourt(server.host, server.call_port)


def test_a_preset_takes_litres_or_reais(field):
    for wrong in ({}, {"litres": 1, "reais": 1}):
        with pytest.raises(ValueError):
            field.preset(1, **wrong)


class SlowPeer:
    """A stand-in server that answers the token at once, holds the next reply back until
    the request after it comes, then answers both in order: a late reply."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        with connection, connection.makefile("rb") as lines:
            reply = '{"jsonrpc":"2.0","id":%d,"result":{"ClockMs":%d}}\n'
            connection.sendall((reply % (1, 0)).encode())
            lines.readline()  # the token
            lines.readline()  # the call that will time out
            lines.readline()  # the next one
            connection.sendall((reply % (2, 2) + reply % (3, 3)).encode())
            lines.readline()  # until the client closes

    def close(self):
        self.listener.close()
        self.thread.join(5)


def test_a_call_that_times_out_names_its_method_and_its_late_reply_is_skipped():
    peer = SlowPeer()
    try:
        with pomra.Forecourt("127.0.0.1", peer.port, token="t" * 64, timeout=0.3) as field:
            with pytest.raises(TimeoutError, match=r"no reply to sim\.Advance within 0\.3 s"):
                field.advance(2)
            field.timeout = 10
            assert field.advance(3) == 3
    finally:
        peer.close()
