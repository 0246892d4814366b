"""The pomra package against the real client library and the real pomra-server."""

import ctypes
import inspect
import os
import re
import socket
import time

import pytest

import pomra
from conftest import CLIENT_ID

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "interface", "pomra_entry_points.h")


def drain(client, until, timeout=10.0):
    """Reads events (each with the fetch of its type) until `until(seen)` holds;
    answers every (type, record) seen."""
    seen = []
    deadline = time.monotonic() + timeout
    while not until(seen):
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting; seen {[t for t, _ in seen]}")
        client.ProcessEvents()
        while True:
            event_type, record = client.next_event()
            if event_type == 0:
                break
            seen.append((event_type, record))
        time.sleep(0.005)
    return seen


def has_delivery(seen):
    return any(t == pomra.EventType.Delivery for t, _ in seen)


# ---- The surface, from the generated data -----------------------------------------


def test_every_entry_point_of_the_header_is_a_method_with_its_inputs():
    with open(HEADER, encoding="utf-8") as f:
        header = re.sub(r"//[^\n]*", "", f.read())
    header = header[header.index("POMRA_LOCAL(int32_t, DllVersion"):]
    listed = re.findall(r"POMRA_(?:UNSUPPORTED\(|(?:CALL|LOCAL|DISCARD)\(\w+,\s*|FETCH\(\w+,\s*\w+,\s*)(\w+)", header)
    assert len(listed) == 234
    assert list(pomra.ENTRY_POINTS) == listed
    for name, entry in pomra.ENTRY_POINTS.items():
        method = getattr(pomra.Client, name)
        inputs = [p["name"] for p in entry["params"] if p["direction"] == "in"]
        assert list(inspect.signature(method).parameters)[1:] == inputs, name
        if entry["kind"] == "unsupported":
            assert entry["params"] == []


def test_a_call_with_the_wrong_arguments_is_a_type_error_before_the_library(client):
    with pytest.raises(TypeError):
        client.GetPumpByOrdinal()
    with pytest.raises(TypeError):
        client.GetPumpByOrdinal(1, 2)
    with pytest.raises(TypeError):
        client.GetPumpByOrdinal(Index=1, Other=2)
    with pytest.raises(TypeError, match="'Index' .*must be an int, not str"):
        client.GetPumpByOrdinal("1")
    with pytest.raises(TypeError, match="not bool"):
        client.Authorise(True)
    with pytest.raises(TypeError, match="not float"):
        client.Authorise(1.0)
    with pytest.raises(TypeError, match="'ServerName' .*must be a str"):
        client.ClientLogonEx(1, 7, b"127.0.0.1", 1, 2, 1000, 0, 0, 0)
    with pytest.raises(TypeError, match="'Value' .*must be a float"):
        client.LoadPreset(1, 2, "10", 1, 1)


def test_out_of_range_integers_are_refused_before_the_library(client):
    with pytest.raises(ValueError, match="'LimitType' .*from -32768 to 32767, not 40000"):
        client.LoadPreset(101, 40000, 10.0, 1, 1)
    with pytest.raises(ValueError, match="'CallPortNo'"):
        client.ClientLogonEx(1, 7, "localhost", 65536, 5124, 1000, 0, 0, 0)
    with pytest.raises(ValueError, match="'CallPortNo'"):
        client.ClientLogonEx(1, 7, "localhost", -1, 5124, 1000, 0, 0, 0)
    with pytest.raises(ValueError):
        client.Authorise(2 ** 31)
    with pytest.raises(ValueError):
        client.TagAuthorise(101, 2 ** 63, 1, 0.0, 1, 1)
    # The edges themselves are taken: they reach the library, which is not connected.
    with pytest.raises(pomra.PomraError):
        client.TagAuthorise(101, -(2 ** 63), 1, 0.0, 1, 1)


def test_constants_and_result_codes():
    assert pomra.EventType.Pump == 1
    assert pomra.EventType.Delivery == 2
    assert pomra.Result.Ok == 0
    assert pomra.Result.NotConnected == 1
    assert pomra.Result.EventQueueEmpty == 16
    assert pomra.LimitType.Volume == 3
    assert pomra.LimitType.None_ is pomra.LimitType["None"]
    assert pomra.ClientType.Events == 7
    assert pomra.Defaults.CallPort == 5123
    assert pomra.TankAlarm.LowProduct | pomra.TankAlarm.Leak == 9
    assert pomra.FETCHES[pomra.EventType.Delivery] == "GetNextDeliveryEventEx4"


def test_defaults_are_plain_numbers_that_socket_takes():
    defaults = pomra._DATA["constants"]["Defaults"]
    assert {"CallPort", "EventsPort", "PanelPort", "MaxLineBytes"} <= defaults.keys()
    for name, value in defaults.items():
        assert type(getattr(pomra.Defaults, name)) is int, name
        assert getattr(pomra.Defaults, name) == value, name
    # socket resolves an address with an exact int as its port (no connection is made).
    for port in (pomra.Defaults.CallPort, pomra.Defaults.EventsPort):
        assert socket.getaddrinfo("127.0.0.1", port, type=socket.SOCK_STREAM)[0][4] == ("127.0.0.1", port)


def test_the_library_path_comes_from_the_argument_then_the_environment(monkeypatch, tmp_path):
    assert pomra.Client().library_path == os.environ["POMRA_CLIENT_LIBRARY"]
    missing = str(tmp_path / "missing.dll")
    with pytest.raises(OSError, match="missing.dll"):
        pomra.Client(missing)
    monkeypatch.setenv("POMRA_CLIENT_LIBRARY", missing)
    with pytest.raises(OSError, match="missing.dll"):
        pomra.Client()
    monkeypatch.delenv("POMRA_CLIENT_LIBRARY")
    if not os.path.exists(pomra.DEFAULT_LIBRARY):
        with pytest.raises(OSError, match=pomra.DEFAULT_LIBRARY):
            pomra.Client()


# ---- Errors ---------------------------------------------------------------------------


def test_a_call_before_logon_raises_not_connected_with_the_librarys_text(client):
    with pytest.raises(pomra.PomraError) as raised:
        client.GetPumpsCount()
    error = raised.value
    assert (error.code, error.name) == (1, "NotConnected")
    assert error.text == "Cliente não conectado ao servidor"
    assert error.entry_point == "GetPumpsCount"
    assert "GetPumpsCount: 1 NotConnected: Cliente não conectado ao servidor" == str(error)


def test_an_unsupported_entry_point_raises_not_supported(client):
    with pytest.raises(pomra.PomraError) as raised:
        client.ServerVersion()
    assert (raised.value.code, raised.value.name) == (pomra.Result.NotSupported, "NotSupported")
    assert raised.value.text == "Operação não suportada por esta biblioteca"
    unsupported = [name for name, entry in pomra.ENTRY_POINTS.items() if entry["kind"] == "unsupported"]
    assert len(unsupported) > 100
    for name in unsupported:
        with pytest.raises(pomra.PomraError) as raised:
            getattr(client, name)()
        assert raised.value.code == pomra.Result.NotSupported, name


def test_result_string_and_dll_version_are_texts(client):
    assert client.ResultString(0) == "Sucesso"
    assert client.ResultString(10) == "Objeto não encontrado"
    assert client.ResultString(9999) == "Código de resultado desconhecido"
    assert client.DllVersion().startswith("PomraClient ")


def test_errors_of_the_server_and_of_the_queue(logged_on, server):
    c = logged_on
    with pytest.raises(pomra.PomraError) as raised:
        c.GetPumpByOrdinal(99)
    assert (raised.value.code, raised.value.name, raised.value.text) == (10, "NotFound", "Objeto não encontrado")

    # Empty queue: every fetch and the discard say so.
    drain(c, lambda seen: True)
    with pytest.raises(pomra.PomraError) as raised:
        c.GetNextServerEvent()
    assert (raised.value.code, raised.value.name) == (16, "EventQueueEmpty")
    assert raised.value.text == "Fila de eventos vazia"

    # A fetch of the wrong kind removes the head and says so.
    server.sim("ServerEvent", Text="marca")
    deadline = time.monotonic() + 10
    while c.GetEventsCount() == 0:
        assert time.monotonic() < deadline
        c.ProcessEvents()
        time.sleep(0.005)
    assert c.GetNextEventType() == pomra.EventType.Server
    with pytest.raises(pomra.PomraError) as raised:
        c.GetNextPumpEventEx3()
    assert (raised.value.code, raised.value.name) == (17, "WrongEventType")
    assert c.GetEventsCount() == 0

    with pytest.raises(pomra.PomraError) as raised:
        c.ClientLogonEx(CLIENT_ID, 7, server.host, server.call_port, server.events_port, 5000, 0, 0, 0)
    assert raised.value.name == "AlreadyConnected"


# ---- The station --------------------------------------------------------------------


def test_logon_counts_and_the_context_manager_logs_off(server):
    with pomra.Client() as c:
        c.ClientLogonEx(CLIENT_ID, 1, server.host, server.call_port, server.events_port, 5000, 0, 0, 0)
        c.TestConnection()
        assert c.GetPumpsCount() == 2
        assert c.GetHosesCount() == 3
        assert c.GetGradesCount() == 2
        assert c.GetTanksCount() == 2
        assert c.GetDeliveriesCount() == 0
    with pytest.raises(pomra.PomraError) as raised:
        c.TestConnection()
    assert raised.value.code == pomra.Result.NotConnected


def test_properties_with_portuguese_texts_round_trip(logged_on):
    c = logged_on
    pump = c.GetPumpPropertiesEx(c.GetPumpByOrdinal(1))
    assert pump.pNumber == 1
    assert pump.pName == "Bomba Ímpar nº 1 — Pátio"
    assert pump._fields[:2] == ("pNumber", "pName")
    grade = c.GetGradePropertiesEx(c.GetGradeByOrdinal(2))
    assert (grade.pName, grade.pShortGradeName, grade.pCode) == ("Álcool Etanol Hidratado", "ÁLC", "03")
    tank = c.GetTankPropertiesEx(c.GetTankByOrdinal(1))
    assert tank.pName == "Tanque Único Açaí"
    assert tank.pCapacity == 15000.0
    hose = c.GetHoseSummaryEx(c.GetPumpHoseByNumber(c.GetPumpByOrdinal(1), 2))
    assert (hose.pPumpName, hose.pTankName, hose.pGradeName) == (
        "Bomba Ímpar nº 1 — Pátio", "Tanque Ímpar nº 2", "Álcool Etanol Hidratado")
    assert hose.pPrice1 == pytest.approx(3.99)


def test_a_server_event_text_beyond_the_basic_plane_round_trips(logged_on, server):
    text = "Atenção: preço do álcool em R$ 3,99 \U0001d11e ☺"
    server.sim("ServerEvent", Text=text)
    seen = drain(logged_on, lambda seen: any(t == pomra.EventType.Server for t, _ in seen))
    record = next(r for t, r in seen if t == pomra.EventType.Server)
    assert record == (100, text)
    assert record.pEventText == text


# ---- A delivery: authorise, events, lock and clear ----------------------------------------


def test_authorise_drain_events_lock_and_clear_a_delivery(logged_on, server):
    c = logged_on
    pump_id = c.GetPumpByOrdinal(1)
    server.sim("LiftNozzle", Pump=1, Hose=1)
    c.Authorise(pump_id)
    c.LoadPreset(pump_id, pomra.LimitType.Volume, 10.0, 1, 1)  # ten litres at 40 L/min: 15 s
    seen = []
    for _ in range(60):
        server.sim("Advance", Milliseconds=1000)
        seen += drain(c, lambda s: True)
        if has_delivery(seen):
            break
    seen += drain(c, lambda s: has_delivery(seen + s))
    server.sim("HangNozzle", Pump=1)
    server.sim("Advance", Milliseconds=1000)
    seen += drain(c, lambda s: any(t == pomra.EventType.Pump and r.State == pomra.PumpState.Idle for t, r in s))

    states = [r.State for t, r in seen if t == pomra.EventType.Pump and r.PumpID == pump_id]
    assert pomra.PumpState.Delivering in states
    assert states[-1] == pomra.PumpState.Idle
    pump_event = next(r for t, r in seen if t == pomra.EventType.Pump)
    assert pump_event.pPumpName == "Bomba Ímpar nº 1 — Pátio"
    delivery = next(r for t, r in seen if t == pomra.EventType.Delivery)
    assert delivery.pDeliveryState == pomra.DeliveryState.Completed
    assert delivery.pDeliveryType == pomra.DeliveryType.Preset
    assert delivery.pVolume == pytest.approx(10.0)
    assert delivery.pPumpName == "Bomba Ímpar nº 1 — Pátio"
    assert delivery.pTankName == "Tanque Único Açaí"

    assert c.GetDeliveriesCount() == 1
    delivery_id = c.GetDeliveryByOrdinal(1)
    assert delivery_id == delivery.pDeliveryID
    with pytest.raises(pomra.PomraError) as raised:
        c.ClearDelivery(delivery_id, delivery.pDeliveryType)
    assert raised.value.name == "NotLockedByClient"
    c.LockDelivery(delivery_id)
    stored = c.GetDeliveryPropertiesEx4(delivery_id)
    assert stored.pLockedBy == CLIENT_ID
    with pytest.raises(pomra.PomraError) as raised:
        c.ClearDelivery(delivery_id, DelType=pomra.DeliveryType.Normal)
    assert raised.value.code == pomra.Result.WrongDeliveryType
    c.ClearDelivery(ID=delivery_id, DelType=stored.pType)
    assert c.GetDeliveriesCount() == 0


# ---- Text ownership --------------------------------------------------------------------

_libc = ctypes.CDLL("libc.so.6")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc.mallinfo2.restype = _MallInfo2


# Under the address sanitizer its allocator replaces glibc's, which then sees nothing.
_process = ctypes.CDLL(None)
_sanitizer_allocated = getattr(_process, "__sanitizer_get_current_allocated_bytes", None)
if _sanitizer_allocated is not None:
    _sanitizer_allocated.restype = ctypes.c_size_t


def heap_in_use():
    """Bytes the C heap has handed out and not had back: the sanitizer's count where
    its allocator is loaded, else glibc's mallinfo2."""
    if _sanitizer_allocated is not None:
        return _sanitizer_allocated()
    return _libc.mallinfo2().uordblks


def heap_growth(loop, rounds):
    loop(200)  # warm up: caches, interned names, the library's buffers
    before = heap_in_use()
    loop(rounds)
    return heap_in_use() - before


def test_every_text_output_is_released(logged_on):
    c = logged_on
    pump_id = c.GetPumpByOrdinal(1)
    rounds = 1000

    def with_the_package(n):
        for i in range(n):
            c.DllVersion()
            c.ResultString(i % 30)
            c.GetPumpPropertiesEx(pump_id)
            with pytest.raises(pomra.PomraError):  # a failure's text too
                c.GetPumpByOrdinal(99)

    # The measure itself sees a leak: the raw entry point, its text never released.
    raw = ctypes.CDLL(c.library_path).DllVersion
    raw.argtypes = [ctypes.POINTER(ctypes.c_void_p)]

    def leaking(n):
        for _ in range(n):
            raw(ctypes.byref(ctypes.c_void_p()))

    leaked = heap_growth(leaking, rounds)
    assert leaked >= rounds * 40, "the measure would not notice a leak"
    grown = heap_growth(with_the_package, rounds)
    print(f"heap growth: leaking {leaked}, the package {grown}")
    # Each round hands out six texts (of 40 to 60 characters): a leak of one per round
    # would grow the heap by more than the bound.
    assert grown < rounds * 16, f"the heap grew by {grown} bytes over {rounds} rounds"
