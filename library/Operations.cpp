// Every operation the demo calls. Most are one JSON-RPC call each, named like
// the operation, with its inputs and outputs named like its parameters: those
// are generated from the entry-point list. The rest (the library's own
// answers, the logon and the event queue) are written out below.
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

// The event type that each fetch operation reads.
constexpr int16_t eventTypeOf(std::string_view fetch) {
  if (fetch == "GetNextPumpEventEx3") return 1;
  if (fetch == "GetNextDeliveryEventEx4") return 2;
  if (fetch == "GetNextServerEvent") return 3;
  if (fetch == "GetNextClientEvent") return 4;
  if (fetch == "GetNextDBHoseETotalsEventEx") return 9;
  if (fetch == "GetNextDBTankStatusEventEx2") return 13;
  if (fetch == "GetNextCardReadEvent") return 22;
  if (fetch == "GetNextZB2GStatusEvent") return 23;
  if (fetch == "GetNextLogEventEvent") return 24;
  return 0;
}

}  // namespace

// ---- The library's own answers --------------------------------------------

int32_t DllVersion(BSTR* pName) {
  return guarded([&] {
    if (pName == nullptr) return code(Result::InvalidParameter);
    putUtf8(pName, kVersionText);
    return 0;
  });
}

void ResultString(BSTR* text, int32_t Res) {
  if (text == nullptr) return;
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

int32_t DiscardNextEvent() {
  return guarded([] { return Session::instance().discardNextEvent(); });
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

// How each operation is built: the ones written out above are LOCAL, the
// event fetches FETCH, every other one a REMOTE call.
#define POMRA_KIND_DllVersion ~, LOCAL
#define POMRA_KIND_ResultString ~, LOCAL
#define POMRA_KIND_ClientLogonEx ~, LOCAL
#define POMRA_KIND_ClientLogoff ~, LOCAL
#define POMRA_KIND_TestConnection ~, LOCAL
#define POMRA_KIND_ProcessEvents ~, LOCAL
#define POMRA_KIND_GetEventsCount ~, LOCAL
#define POMRA_KIND_GetNextEventType ~, LOCAL
#define POMRA_KIND_DiscardNextEvent ~, LOCAL
#define POMRA_KIND_GetNextPumpEventEx3 ~, FETCH
#define POMRA_KIND_GetNextDeliveryEventEx4 ~, FETCH
#define POMRA_KIND_GetNextServerEvent ~, FETCH
#define POMRA_KIND_GetNextClientEvent ~, FETCH
#define POMRA_KIND_GetNextDBHoseETotalsEventEx ~, FETCH
#define POMRA_KIND_GetNextDBTankStatusEventEx2 ~, FETCH
#define POMRA_KIND_GetNextCardReadEvent ~, FETCH
#define POMRA_KIND_GetNextZB2GStatusEvent ~, FETCH
#define POMRA_KIND_GetNextLogEventEvent ~, FETCH
#define POMRA_SECOND(a, b, ...) b
#define POMRA_SECOND_I(...) POMRA_SECOND(__VA_ARGS__)
#define POMRA_KIND(Name) POMRA_SECOND_I(POMRA_KIND_##Name, REMOTE, ~)
#define POMRA_CAT(a, b) POMRA_CAT_I(a, b)
#define POMRA_CAT_I(a, b) a##b

#define POMRA_DEFINE_LOCAL(Ret, Name, Params, Args)
#define POMRA_DEFINE_REMOTE(Ret, Name, Params, Args) \
  Ret Name Params {                                  \
    return guarded([&] {                             \
      Request into(#Name);                           \
      POMRA_PASS_ARGS(Args)                          \
      return Session::instance().perform(into);      \
    });                                              \
  }
#define POMRA_DEFINE_FETCH(Ret, Name, Params, Args)                        \
  Ret Name Params {                                                        \
    static_assert(eventTypeOf(#Name) != 0, "every fetch has its event type"); \
    return guarded([&] {                                                   \
      Outputs into;                                                        \
      POMRA_PASS_ARGS(Args)                                                \
      return Session::instance().fetchEvent(eventTypeOf(#Name), into);     \
    });                                                                    \
  }

#define POMRA_OPERATION(Ret, Name, Params, Args) POMRA_CAT(POMRA_DEFINE_, POMRA_KIND(Name))(Ret, Name, Params, Args)
#define POMRA_UNSUPPORTED(Name)
#include "pomra_entry_points.h"

}  // namespace pomra::library
