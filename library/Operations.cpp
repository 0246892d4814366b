// Every operation the demo calls. The calls (one JSON-RPC call each, named like
// the operation, with its inputs and outputs named like its parameters), the
// event fetches and the discard are generated from the entry-point list by
// their kind; the LOCAL ones (the library's own answers, the logon and the
// event queue) are written out below.
#include <exception>
#include <new>
#include <string_view>

#include "Outputs.h"
#include "Session.h"
#include "Text.h"
#include "Library.h"
#include "pomra_codes.h"

namespace pomra::library {
namespace {

constexpr const char* kVersionText = "PomraClient " POMRA_LIBRARY_VERSION " (JSON-RPC)";
constexpr const char* kUnknownResultText = "Código de resultado desconhecido";

// Nothing may escape through the C interface.
template <typename Body>
int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return code(Result::InternalError);
  } catch (...) {
    return code(Result::InternalError);
  }
}

void putUtf8(BSTR* variable, std::string_view utf8) { replaceText(variable, allocText(utf8ToUtf16(utf8))); }

}  // namespace

// ---- The library's own answers --------------------------------------------

int32_t DllVersion(BSTR* pName) {
  return guarded([&] {
    putUtf8(pName, kVersionText);
    return 0;
  });
}

void ResultString(BSTR* text, int32_t Res) {
  try {
    const char* known = resultText(Res);
    putUtf8(text, known != nullptr ? known : kUnknownResultText);
  } catch (...) {
    // Out of memory: the variable keeps what it held.
  }
}

// ---- Connection ------------------------------------------------------------

int32_t ClientLogonEx(int32_t ClientID, int16_t ClientType, BSTR ServerName, uint16_t CallPortNo,
                      uint16_t EventsPortNo, int32_t CallTimeout, int64_t /*Event*/, int64_t /*hWnd*/,
                      int64_t /*wMsg*/) {
  // The library signals nothing through Event, hWnd or wMsg: the caller asks
  // for events with ProcessEvents.
  return guarded([&] {
    // A copy: the caller releases ServerName as soon as this returns.
    const std::string serverName = textToUtf8(ServerName);
    return Session::instance().logon(ClientID, ClientType, serverName, CallPortNo, EventsPortNo, CallTimeout);
  });
}

int32_t ClientLogoff() {
  return guarded([] { return Session::instance().logoff(); });
}

int32_t TestConnection() {
  return guarded([] { return Session::instance().testConnection(); });
}

// ---- Event queue -----------------------------------------------------------

int32_t ProcessEvents() {
  return guarded([] { return Session::instance().processEvents(); });
}

int32_t GetEventsCount(int32_t* pCount) {
  return guarded([&] { return Session::instance().eventsCount(pCount); });
}

int32_t GetNextEventType(int16_t* pType) {
  return guarded([&] { return Session::instance().nextEventType(pType); });
}

// ---- Generated from the entry-point list ------------------------------------

// Hands each argument of an operation to a Request or Outputs by its name.
#define POMRA_PASS_ARG(arg) into.add(#arg, arg);
#define POMRA_PARENS ()
#define POMRA_EXPAND(...) POMRA_EXPAND4(POMRA_EXPAND4(POMRA_EXPAND4(POMRA_EXPAND4(__VA_ARGS__))))
#define POMRA_EXPAND4(...) POMRA_EXPAND3(POMRA_EXPAND3(POMRA_EXPAND3(POMRA_EXPAND3(__VA_ARGS__))))
#define POMRA_EXPAND3(...) POMRA_EXPAND2(POMRA_EXPAND2(POMRA_EXPAND2(POMRA_EXPAND2(__VA_ARGS__))))
#define POMRA_EXPAND2(...) POMRA_EXPAND1(POMRA_EXPAND1(POMRA_EXPAND1(POMRA_EXPAND1(__VA_ARGS__))))
#define POMRA_EXPAND1(...) __VA_ARGS__
#define POMRA_FOR_EACH(macro, ...) __VA_OPT__(POMRA_EXPAND(POMRA_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define POMRA_FOR_EACH_STEP(macro, first, ...) macro(first) __VA_OPT__(POMRA_FOR_EACH_AGAIN POMRA_PARENS(macro, __VA_ARGS__))
#define POMRA_FOR_EACH_AGAIN() POMRA_FOR_EACH_STEP
#define POMRA_UNPAREN(...) __VA_ARGS__
#define POMRA_PASS_ARGS(Args) POMRA_PASS_ARGS_I(POMRA_UNPAREN Args)
#define POMRA_PASS_ARGS_I(...) POMRA_FOR_EACH(POMRA_PASS_ARG, __VA_ARGS__)

// The operations written out above are LOCAL; every call and every event
// reader is made here from its line of the list.
#define POMRA_LOCAL(Ret, Name, Params, Args)
#define POMRA_CALL(Ret, Name, Params, Args)                     \
  Ret Name Params {                                             \
    return guarded([&] {                                        \
      Request into(#Name, Session::instance().requestBuffer()); \
      POMRA_PASS_ARGS(Args)                                     \
      return Session::instance().perform(into);                 \
    });                                                         \
  }
#define POMRA_FETCH(Type, Ret, Name, Params, Args)                  \
  Ret Name Params {                                                 \
    return guarded([&] {                                            \
      Outputs into;                                                 \
      POMRA_PASS_ARGS(Args)                                         \
      return Session::instance().fetchEvent(EventType::Type, into); \
    });                                                             \
  }
#define POMRA_DISCARD(Ret, Name, Params, Args)                              \
  Ret Name Params {                                                         \
    return guarded([] { return Session::instance().discardNextEvent(); }); \
  }
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"

}  // namespace pomra::library
