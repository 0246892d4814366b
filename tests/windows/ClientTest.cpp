// PomraClient.dll as a Windows program uses it: through its import library and
// the generated header alone, against a real pomra-server on this machine.
// run_windows_tests.py starts the server and runs this program under Wine:
//
//   pomra_windows_client_tests <host> <call-port> <events-port>
//
// with the server's control token in POMRA_CONTROL_TOKEN (for the faults it
// injects through the server's control methods). Each case prints one line;
// the exit status is the number of failed cases (at most 100).
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>  // before the header's <windows.h>
#include <ws2tcpip.h>

#include <pomra_client.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- Checks ------------------------------------------------------------------

struct CaseFailed {
  std::string what;
};

#define CHECK(condition) \
  if (!(condition)) throw CaseFailed{std::string("line ") + std::to_string(__LINE__) + ": " #condition}
#define CHECK_EQ(actual, expected)                                                                          \
  if (const auto a_ = (actual), e_ = (expected); !(a_ == e_))                                               \
  throw CaseFailed{std::string("line ") + std::to_string(__LINE__) + ": " #actual " is " + std::to_string(a_) + \
                   ", not " + std::to_string(e_)}

// ---- The server's control methods, over a connection of our own ----------------

// One JSON-RPC connection to the calls port that has presented the control
// token. Plain blocking Winsock with a 10 s receive time-out.
class ControlLine {
 public:
  ControlLine(const char* host, uint16_t port, const char* token) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (socket_ == INVALID_SOCKET || ::inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw CaseFailed{"cannot connect the control line"};
    }
    DWORD timeout = 10000;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    call("sim.Authenticate", std::string("{\"Token\":\"") + token + "\"}");
  }
  ~ControlLine() { ::closesocket(socket_); }

  // Sends one request; its reply line, which must hold a result.
  std::string call(const std::string& method, const std::string& params) {
    const std::string request = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(++id_) + ",\"method\":\"" + method +
                                "\",\"params\":" + params + "}\n";
    if (::send(socket_, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
      throw CaseFailed{"the control line could not send " + method};
    }
    std::string reply;
    char byte = 0;
    while (byte != '\n') {
      if (::recv(socket_, &byte, 1, 0) != 1) throw CaseFailed{"no reply to " + method};
      reply += byte;
    }
    if (reply.find("\"result\"") == std::string::npos) throw CaseFailed{method + " failed: " + reply};
    return reply;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int id_ = 0;
};

struct Server {
  std::string host;
  uint16_t callPort;
  uint16_t eventsPort;
  std::string token;
};
const Server* server = nullptr;

std::string sim(const std::string& method, const std::string& params = "{}") {
  ControlLine line(server->host.c_str(), server->callPort, server->token.c_str());
  return line.call("sim." + method, params);
}

// ---- The library --------------------------------------------------------------

constexpr int32_t kClientId = 4711;
constexpr int16_t kPollingClient = 1;

// A text of the library that releases itself with SysFreeString.
class Text {
 public:
  Text() = default;
  explicit Text(const wchar_t* value) : text_(SysAllocString(value)) {}
  ~Text() { SysFreeString(text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR* out() { return &text_; }
  BSTR get() const { return text_; }
  std::wstring value() const { return std::wstring(text_ ? text_ : L"", SysStringLen(text_)); }

 private:
  BSTR text_ = nullptr;
};

int32_t logon(const std::string& host, uint16_t callPort, uint16_t eventsPort, int16_t type, int32_t timeoutMs) {
  const std::wstring wide(host.begin(), host.end());
  Text name(wide.c_str());
  return ClientLogonEx(kClientId, type, name.get(), callPort, eventsPort, timeoutMs, 0, 0, 0);
}

int32_t logonHere(int16_t type, int32_t timeoutMs = 10000) {
  return logon(server->host, server->callPort, server->eventsPort, type, timeoutMs);
}

// What an argument of type A points at when it is an output: every pointer but an input text.
template <class A>
constexpr bool kIsOutput = std::is_pointer_v<A> && !std::is_same_v<A, BSTR>;
template <class A>
using OutputSlot = std::conditional_t<kIsOutput<A>, std::remove_pointer_t<A>, char>;

template <class A>
A defaultArgument(OutputSlot<A>& slot) {
  if constexpr (kIsOutput<A>) {
    return &slot;
  } else {
    return A{};
  }
}

// Calls an entry point with a value-initialised variable behind every output;
// answers the result and the outputs. Texts the call stores are the caller's
// to release (`release`).
template <class R, class... A>
auto callWithOutputs(R(POMRA_STDCALL* entry)(A...)) {
  std::tuple<std::remove_pointer_t<A>...> outputs{};
  const int32_t result = std::apply([&](auto&... out) { return entry(&out...); }, outputs);
  return std::make_pair(result, outputs);
}

template <class Tuple>
void release(Tuple& outputs) {
  std::apply([](auto&... out) { (([&] { if constexpr (std::is_same_v<std::decay_t<decltype(out)>, BSTR>) SysFreeString(out); }()), ...); },
             outputs);
}

// Calls an entry point through its declaration in the header, every input
// value-initialised and a value-initialised variable behind every output (a null
// output is refused before anything else is looked at). ResultString gives 0.
template <class R, class... A>
int32_t callWithDefaults(R(POMRA_STDCALL* entry)(A...)) {
  std::tuple<OutputSlot<A>...> slots{};
  int32_t result = 0;
  std::apply(
      [&](auto&... slot) {
        if constexpr (std::is_void_v<R>) {
          entry(defaultArgument<A>(slot)...);
        } else {
          result = entry(defaultArgument<A>(slot)...);
        }
      },
      slots);
  release(slots);
  return result;
}

// ---- The entry points, from the library's one list ----------------------------

struct EntryPoint {
  const char* name;
  std::function<int32_t()> callWithoutLogon;
  int32_t withoutLogon;  // what that call must answer
};

const std::vector<EntryPoint>& entryPoints() {
  static const std::vector<EntryPoint> list = {
#define POMRA_OPERATION(Ret, Name, Params, Args) {#Name, [] { return callWithDefaults(&Name); }, POMRA_NOT_CONNECTED},
#define POMRA_UNSUPPORTED(Name) {#Name, [] { return callWithDefaults(&Name); }, POMRA_NOT_SUPPORTED},
#include "pomra_entry_points.h"
  };
  return list;
}

bool answersWithoutAConnection(const std::string& name) {
  return name == "DllVersion" || name == "ClientLogonEx" || name == "ResultString";
}

// ---- Cases ----------------------------------------------------------------------

void everyEntryPointIsExportedByItsPlainName() {
  const HMODULE library = ::GetModuleHandleW(L"PomraClient.dll");
  CHECK(library != nullptr);
  for (const EntryPoint& e : entryPoints()) {
    if (::GetProcAddress(library, e.name) == nullptr) throw CaseFailed{std::string("not exported: ") + e.name};
  }
  CHECK_EQ(entryPoints().size(), std::size_t{234});
}

void everyOperationWithoutALogonAnswersAtOnce() {
  const auto start = Clock::now();
  int called = 0;
  for (const EntryPoint& e : entryPoints()) {
    if (answersWithoutAConnection(e.name)) continue;
    const int32_t result = e.callWithoutLogon();
    if (result != e.withoutLogon) {
      throw CaseFailed{std::string(e.name) + " answered " + std::to_string(result) + ", not " +
                       std::to_string(e.withoutLogon)};
    }
    ++called;
  }
  CHECK_EQ(called, 231);
  // A guard against a hang, not a measurement: none of them may wait.
  CHECK(Clock::now() - start < std::chrono::seconds(2));
}

// Bytes this process has committed.
SIZE_T committedBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters) ? counters.PagefileUsage : 0;
}

void textsAreSystemTextsThatTheCallerReleases() {
  Text version;
  CHECK_EQ(DllVersion(version.out()), POMRA_OK);
  CHECK(std::wcsncmp(version.get(), L"PomraClient ", 12) == 0);
  CHECK_EQ(SysStringLen(version.get()), static_cast<UINT>(std::wcslen(version.get())));
  CHECK_EQ(SysStringByteLen(version.get()), 2 * SysStringLen(version.get()));

  Text explanation;
  ResultString(explanation.out(), POMRA_TIMEOUT);
  CHECK(explanation.value() == L"O servidor n\u00e3o respondeu dentro do tempo limite");

  // The release-and-replace rule: the library releases the text the variable
  // holds with the system's SysFreeString. 20 000 texts of 64 KiB each that
  // were not released would take 1.25 GiB.
  const SIZE_T before = committedBytes();
  for (int i = 0; i < 20000; ++i) {
    BSTR held = SysAllocStringLen(nullptr, 32 * 1024);
    CHECK(held != nullptr);
    ResultString(&held, POMRA_NOT_CONNECTED);
    CHECK(held != nullptr && SysStringLen(held) < 200);
    SysFreeString(held);
  }
  const SIZE_T after = committedBytes();
  CHECK(before > 0);
  CHECK(after < before + 64 * 1024 * 1024);
}

void aFailedLogonAnswersItsCodeAndLeavesNoConnection() {
  // A port that is bound but not listening, so that a connection is refused.
  const SOCKET holder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  int size = sizeof address;
  CHECK(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  CHECK(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size) == 0);
  const uint16_t closedPort = ntohs(address.sin_port);
  struct FailedLogon {
    const char* name;
    std::string host;
    uint16_t callPort;
    int32_t timeoutMs;
    int32_t expected;
  };
  const FailedLogon cases[] = {
      {"empty address", "", server->callPort, 10000, POMRA_INVALID_ADDRESS},
      {"unknown name", "no-such-host.invalid", server->callPort, 10000, POMRA_INVALID_ADDRESS},
      {"address with blanks", " 127.0.0.1 ", server->callPort, 10000, POMRA_INVALID_ADDRESS},
      {"nothing listens", "127.0.0.1", closedPort, 10000, POMRA_CONNECT_FAILED},
      {"zero time-out", server->host, server->callPort, 0, POMRA_INVALID_PARAMETER},
  };
  for (const FailedLogon& c : cases) {
    const auto start = Clock::now();
    const int32_t result = logon(c.host, c.callPort, server->eventsPort, POMRA_CLIENT_TYPE_EVENTS, c.timeoutMs);
    if (result != c.expected) {
      ::closesocket(holder);
      throw CaseFailed{std::string(c.name) + ": " + std::to_string(result) + ", not " + std::to_string(c.expected)};
    }
    CHECK(Clock::now() - start < std::chrono::seconds(5));
    CHECK_EQ(TestConnection(), POMRA_NOT_CONNECTED);
  }
  ::closesocket(holder);
}

void logonCountsAndBulkStatus() {
  CHECK_EQ(logonHere(kPollingClient), POMRA_OK);
  CHECK_EQ(TestConnection(), POMRA_OK);
  CHECK_EQ(logonHere(kPollingClient), POMRA_ALREADY_CONNECTED);
  int32_t pumps = 0, grades = 0, tanks = 0;
  CHECK_EQ(GetPumpsCount(&pumps), POMRA_OK);
  CHECK_EQ(pumps, 8);
  CHECK_EQ(GetGradesCount(&grades), POMRA_OK);
  CHECK(grades > 0);
  CHECK_EQ(GetTanksCount(&tanks), POMRA_OK);
  CHECK(tanks > 0);
  int32_t pumpId = 0;
  CHECK_EQ(GetPumpByOrdinal(3, &pumpId), POMRA_OK);
  CHECK_EQ(pumpId, 103);
  CHECK_EQ(Authorise(103), POMRA_OK);
  Text states, hoses, deliveries;
  CHECK_EQ(GetAllPumpStatuses(states.out(), hoses.out(), deliveries.out()), POMRA_OK);
  CHECK(states.value().size() >= 8u && hoses.value().size() >= 8u && deliveries.value().size() >= 8u);
  CHECK_EQ(states.value()[2] - L'0', POMRA_PUMP_STATE_AUTHORISED);
  CHECK_EQ(CancelAuthorise(103), POMRA_OK);
  CHECK_EQ(GetAllPumpStatuses(states.out(), hoses.out(), deliveries.out()), POMRA_OK);
  CHECK_EQ(states.value()[2] - L'0', POMRA_PUMP_STATE_IDLE);
  CHECK_EQ(ClientLogoff(), POMRA_OK);
  CHECK_EQ(TestConnection(), POMRA_NOT_CONNECTED);
}

void eventsArriveAndAreRead() {
  CHECK_EQ(logonHere(POMRA_CLIENT_TYPE_EVENTS), POMRA_OK);
  // The subscription reaches the server a moment after the logon.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (sim("State").find("\"Subscribed\":true") == std::string::npos) CHECK(Clock::now() < deadline);
  sim("LiftNozzle", "{\"Pump\":2,\"Hose\":1}");
  int16_t type = 0;
  for (;;) {
    CHECK(Clock::now() < deadline);
    CHECK_EQ(ProcessEvents(), POMRA_OK);
    CHECK_EQ(GetNextEventType(&type), POMRA_OK);
    if (type == POMRA_EVENT_PUMP) break;
    if (type == 0) {
      std::this_thread::sleep_for(milliseconds(10));  // nothing has come yet
    } else {
      CHECK_EQ(DiscardNextEvent(), POMRA_OK);
    }
  }
  auto [result, pump] = callWithOutputs(&GetNextPumpEventEx3);
  CHECK_EQ(result, POMRA_OK);
  CHECK_EQ(std::get<0>(pump), 102);  // PumpID
  CHECK_EQ(std::get<1>(pump), 2);    // PumpNumber
  release(pump);
  sim("HangNozzle", "{\"Pump\":2}");
  CHECK_EQ(ClientLogoff(), POMRA_OK);
}

void aReplyHeldBackGivesTimeoutAndTheConnectionGoesOn() {
  constexpr int32_t kTimeoutMs = 400;
  CHECK_EQ(logonHere(kPollingClient, kTimeoutMs), POMRA_OK);
  sim("Fault", "{\"Kind\":\"DelayReplies\",\"Milliseconds\":1500}");
  int32_t count = 0x5A5A;
  const auto start = Clock::now();
  CHECK_EQ(GetPumpsCount(&count), POMRA_TIMEOUT);
  CHECK(Clock::now() - start >= milliseconds(kTimeoutMs));
  CHECK(Clock::now() - start < milliseconds(kTimeoutMs) + std::chrono::seconds(2));
  CHECK_EQ(count, 0x5A5A);
  // Later calls work again; the late reply is skipped by its id.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int32_t result = -1;
  while ((result = GetPumpsCount(&count)) != POMRA_OK) {
    CHECK_EQ(result, POMRA_TIMEOUT);
    CHECK(Clock::now() < deadline);
  }
  CHECK_EQ(count, 8);
  CHECK_EQ(ClientLogoff(), POMRA_OK);
}

void aClosedConnectionIsNoticedAndANewLogonRecovers() {
  CHECK_EQ(logonHere(POMRA_CLIENT_TYPE_EVENTS), POMRA_OK);
  sim("Fault", "{\"Kind\":\"CloseConnection\"}");
  int32_t count = 0;
  CHECK_EQ(GetPumpsCount(&count), POMRA_CONNECTION_LOST);
  CHECK_EQ(TestConnection(), POMRA_CONNECTION_LOST);
  CHECK_EQ(ProcessEvents(), POMRA_CONNECTION_LOST);
  CHECK_EQ(ClientLogoff(), POMRA_CONNECTION_LOST);
  CHECK_EQ(logonHere(POMRA_CLIENT_TYPE_EVENTS), POMRA_OK);
  CHECK_EQ(TestConnection(), POMRA_OK);
  CHECK_EQ(ClientLogoff(), POMRA_OK);
}

struct Case {
  const char* name;
  void (*run)();
};

const Case kCases[] = {
    {"every entry point is exported by its plain name", everyEntryPointIsExportedByItsPlainName},
    {"every operation without a logon answers at once", everyOperationWithoutALogonAnswersAtOnce},
    {"texts are the system's, released by the caller and by the library", textsAreSystemTextsThatTheCallerReleases},
    {"a failed logon answers its code and leaves no connection", aFailedLogonAnswersItsCodeAndLeavesNoConnection},
    {"logon, counts and bulk status", logonCountsAndBulkStatus},
    {"events arrive and are read", eventsArriveAndAreRead},
    {"a reply held back gives a time-out and the connection goes on", aReplyHeldBackGivesTimeoutAndTheConnectionGoesOn},
    {"a closed connection is noticed and a new logon recovers", aClosedConnectionIsNoticedAndANewLogonRecovers},
};

}  // namespace

int main(int argc, char* argv[]) {
  const char* token = std::getenv("POMRA_CONTROL_TOKEN");
  if (argc != 4 || token == nullptr) {
    std::fprintf(stderr, "usage: POMRA_CONTROL_TOKEN=... %s <host> <call-port> <events-port>\n", argv[0]);
    return 100;
  }
  WSADATA winsock;
  if (::WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return 100;
  const Server here{argv[1], static_cast<uint16_t>(std::atoi(argv[2])), static_cast<uint16_t>(std::atoi(argv[3])),
                    token};
  server = &here;
  int failed = 0;
  for (const Case& c : kCases) {
    const auto start = Clock::now();
    std::string failure;
    try {
      c.run();
    } catch (const CaseFailed& f) {
      failure = f.what;
    }
    ClientLogoff();  // whatever the case left, the next one starts logged off
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    if (failure.empty()) {
      std::printf("ok     %s (%lld ms)\n", c.name, static_cast<long long>(ms));
    } else {
      std::printf("FAILED %s: %s\n", c.name, failure.c_str());
      ++failed;
    }
    std::fflush(stdout);
  }
  std::printf("%d of %d cases passed\n", static_cast<int>(std::size(kCases)) - failed, static_cast<int>(std::size(kCases)));
  return failed;
}
