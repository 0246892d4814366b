"""Python bindings for the Pomra forecourt client library (PomraClient.dll).

ctypes over the installed shared object. Every entry point of the library is a
method of `Client` with the same name: it takes the entry point's input
parameters (positional, in order, or by name) and returns its outputs (one
value, or a named tuple in the entry point's order). A result other than 0
raises `PomraError`. `Forecourt` plays the station's side of pomra-server (its
control methods) for an integrator's tests.

The methods are built from `pomra_entry_points.json`, which the build writes
from the library's own entry-point list (interface/pomra_entry_points.h) and
ships beside this module, so they cannot drift from the library.
"""

import collections
import ctypes
import enum
import inspect
import json
import keyword
import operator
import os
import threading
from importlib import resources

__all__ = ["Client", "PomraError", "Result", "DEFAULT_LIBRARY", "ENTRY_POINTS", "FETCHES"]

DEFAULT_LIBRARY = "/PomraForecourt/PomraClient.dll"

_DATA = json.loads(resources.files(__name__).joinpath("pomra_entry_points.json").read_text(encoding="utf-8"))

#: Every entry point as the generated data describes it, by name, in the list's order.
ENTRY_POINTS = {entry["name"]: entry for entry in _DATA["entry_points"]}


def _identifier(name):
    """`name` usable as a Python attribute: a keyword gets a trailing underscore (None -> None_)."""
    return name + "_" if keyword.iskeyword(name) else name


def _constants(group, values):
    if group == "Defaults":
        # Numbers used as they stand (ports, a size), not codes of a kind: plain ints,
        # since socket and other C-level callers take an int and nothing derived from it.
        return type(group, (), dict(values, __module__=__name__, __doc__="The default ports and line limit."))
    # Bits combine (TankAlarm); everything else is one code of a kind.
    base = enum.IntFlag if group == "TankAlarm" else enum.IntEnum
    members = []
    for name, value in values.items():
        members.append((name, value))
        if _identifier(name) != name:
            members.append((_identifier(name), value))  # an alias: LimitType.None_ is LimitType["None"]
    return base(group, members, module=__name__)


# The named codes: pomra.EventType.Pump, pomra.PumpState.Idle, pomra.LimitType.None_, ...
for _group, _values in _DATA["constants"].items():
    globals()[_group] = _constants(_group, _values)
    __all__.append(_group)

#: The result codes by name: pomra.Result.NotConnected == 1.
Result = enum.IntEnum("Result", [(r["name"], r["code"]) for r in _DATA["results"]], module=__name__)

#: For each event type, the entry point that reads an event of that type.
FETCHES = {entry["event_type"]: name for name, entry in ENTRY_POINTS.items() if entry["kind"] == "fetch"}


class PomraError(Exception):
    """A result other than 0 (Ok) from an entry point.

    `code` is the result code, `name` its name in pomra.Result ("NotFound"), `text`
    the library's own explanation (its ResultString), `entry_point` what was called.
    """

    def __init__(self, code, text, entry_point=None):
        self.code = code
        try:
            self.name = Result(code).name
        except ValueError:
            self.name = "Unknown"
        self.text = text
        self.entry_point = entry_point
        where = entry_point + ": " if entry_point else ""
        super().__init__(f"{where}{code} {self.name}: {text}")


# ---- Texts (BSTR) --------------------------------------------------------------
#
# A text is a pointer to UTF-16 characters; the 32-bit count of their bytes sits just
# before it, and the whole text is one malloc block that starts there. The null pointer
# is the empty text. The caller releases every text the library hands out; on this
# platform that is the C library's free() of the pointer less 4 bytes (what the
# library's SysFreeString does). This is the one place that rule is written.

_PREFIX = ctypes.sizeof(ctypes.c_uint32)
# free() as the process resolves it, which is the one the library's malloc pairs
# with: an allocator loaded ahead of the C library (a sanitizer's, a debugging
# malloc) replaces both, and the C library's own free() would not match it.
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None


def _release_text(address):
    """Releases a text the library handed out; the null text is nothing to release."""
    if address:
        _libc.free(address - _PREFIX)


def _read_text(address):
    """The characters of a text as a str (not released here)."""
    if not address:
        return ""
    size = ctypes.c_uint32.from_address(address - _PREFIX).value
    return ctypes.string_at(address, size).decode("utf-16-le", errors="surrogatepass")


def _take_text(variable):
    """Reads the text a c_void_p variable holds, releases it and empties the variable."""
    address = variable.value
    variable.value = None
    try:
        return _read_text(address)
    finally:
        _release_text(address)


def _take_texts(variables):
    """_take_text of every variable, each released even when another fails to decode;
    answers {id(variable): str}."""
    texts, failure = {}, None
    for variable in variables:
        try:
            texts[id(variable)] = _take_text(variable)
        except UnicodeDecodeError as error:
            failure = failure or error
    if failure is not None:
        raise failure
    return texts


class _InText:
    """An input text laid out as a text in a buffer Python owns (the library copies
    an input text during the call, so it needs no malloc); "" is the null text."""

    def __init__(self, value):
        chars = value.encode("utf-16-le", errors="surrogatepass")
        self.buffer = ctypes.create_string_buffer(len(chars).to_bytes(_PREFIX, "little") + chars + b"\0\0")
        self.pointer = ctypes.addressof(self.buffer) + _PREFIX if chars else None


# ---- Parameters ----------------------------------------------------------------

_INTEGERS = {
    "int16": (ctypes.c_int16, -(1 << 15), (1 << 15) - 1),
    "uint16": (ctypes.c_uint16, 0, (1 << 16) - 1),
    "int32": (ctypes.c_int32, -(1 << 31), (1 << 31) - 1),
    "int64": (ctypes.c_int64, -(1 << 63), (1 << 63) - 1),
}
_CTYPES = {name: limits[0] for name, limits in _INTEGERS.items()}
_CTYPES.update({"float64": ctypes.c_double, "text": ctypes.c_void_p})


def _check_input(entry_name, param, value):
    """The value as the C call takes it; TypeError or ValueError before any call."""
    name, kind = param["name"], param["type"]
    where = f"{entry_name}() argument {name!r} ({kind})"
    if kind in _INTEGERS:
        if isinstance(value, bool) or not hasattr(type(value), "__index__"):
            raise TypeError(f"{where} must be an int, not {type(value).__name__}")
        value = operator.index(value)
        _, low, high = _INTEGERS[kind]
        if not low <= value <= high:
            raise ValueError(f"{where} must be from {low} to {high}, not {value}")
        return value
    if kind == "float64":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{where} must be a float or an int, not {type(value).__name__}")
        return float(value)
    if kind == "text":
        if not isinstance(value, str):
            raise TypeError(f"{where} must be a str, not {type(value).__name__}")
        return _InText(value)
    raise TypeError(f"{where}: the type {kind!r} is unknown to this package")


def _make_method(entry):
    name = entry["name"]
    inputs = [p for p in entry["params"] if p["direction"] == "in"]
    outputs = [p for p in entry["params"] if p["direction"] != "in"]
    signature = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + [inspect.Parameter(_identifier(p["name"]), inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in inputs])
    result_type = None
    if len(outputs) > 1:
        result_type = collections.namedtuple(name + "Result", [_identifier(p["name"]) for p in outputs],
                                             module=__name__)

    def method(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        self = bound.arguments.pop("self")
        values = [_check_input(name, p, bound.arguments[_identifier(p["name"])]) for p in inputs]
        return self._call(entry, values, result_type)

    method.__name__, method.__qualname__ = name, "Client." + name
    method.__signature__ = signature
    lines = [entry.get("summary", ""), ""]
    lines += [f"{p['name']} ({p['type']}, {p['direction']})" for p in entry["params"]]
    method.__doc__ = "\n".join(lines).strip()
    return method


_CALL_LOCK = threading.RLock()  # the library takes one caller at a time, process-wide


class Client:
    """The client library, loaded from `library`, else $POMRA_CLIENT_LIBRARY, else
    /PomraForecourt/PomraClient.dll. The library holds one connection per process:
    every Client of one library shares it. As a context manager it logs off on exit."""

    def __init__(self, library=None):
        self.library_path = library or os.environ.get("POMRA_CLIENT_LIBRARY") or DEFAULT_LIBRARY
        try:
            self._library = ctypes.CDLL(self.library_path)
        except OSError as error:
            raise OSError(f"cannot load the Pomra client library {self.library_path!r}: {error}") from error
        self._functions = {}
        for entry in ENTRY_POINTS.values():
            try:
                function = getattr(self._library, entry["name"])
            except AttributeError:
                raise OSError(f"{self.library_path!r} does not export {entry['name']}: "
                              "the library and this package are of different versions") from None
            argtypes = []
            for p in entry["params"]:
                ctype = _CTYPES[p["type"]]
                argtypes.append(ctype if p["direction"] == "in" else ctypes.POINTER(ctype))
            function.argtypes = argtypes
            function.restype = None if entry["returns"] == "void" else ctypes.c_int32
            self._functions[entry["name"]] = function

    def _call(self, entry, values, result_type):
        function = self._functions[entry["name"]]
        arguments, outputs = [], []
        given = iter(values)
        for p in entry["params"]:
            if p["direction"] == "in":
                value = next(given)
                arguments.append(value.pointer if isinstance(value, _InText) else value)
            else:
                variable = _CTYPES[p["type"]]()  # a text variable starts as the null text
                outputs.append((p, variable))
                arguments.append(ctypes.byref(variable))
        try:
            with _CALL_LOCK:
                code = function(*arguments)
        finally:
            texts = _take_texts(v for p, v in outputs if p["type"] == "text")
        if entry["returns"] != "void" and code != 0:
            raise PomraError(code, self.result_text(code), entry["name"])
        results = [texts[id(v)] if p["type"] == "text" else v.value for p, v in outputs]
        if result_type is not None:
            return result_type(*results)
        return results[0] if results else None

    def result_text(self, code):
        """The library's explanation of a result code (its ResultString)."""
        return self.ResultString(code)

    def next_event(self):
        """Reads the head of the event queue with the fetch of its type and answers
        (event type, record); (0, None) when the queue is empty. An event of a type no
        fetch reads is discarded and answered with None as its record."""
        event_type = self.GetNextEventType()
        if event_type == 0:
            return 0, None
        fetch = FETCHES.get(event_type)
        if fetch is None:
            self.DiscardNextEvent()
            return event_type, None
        return event_type, getattr(self, fetch)()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        # The logon ends either way; "not connected" and "connection lost" say it had already.
        try:
            self.ClientLogoff()
        except PomraError as error:
            if exc_type is None and error.code not in (Result.NotConnected, Result.ConnectionLost):
                raise
        return False


for _entry in ENTRY_POINTS.values():
    setattr(Client, _entry["name"], _make_method(_entry))
del _entry, _group, _values

# The station's side for tests: pomra-server's control methods (its own module, on the names above).
from pomra.forecourt import Forecourt, ForecourtError  # noqa: E402

__all__ += ["Forecourt", "ForecourtError"]
