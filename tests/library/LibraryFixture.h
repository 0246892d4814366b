// The real client library, bound through the demo's own binding, against the
// real server running in-process on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "BStr.h"
#include "LineClient.h"
#include "PomraClient.h"
#include "Records.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::testing {

using workbench::LineClient;

inline constexpr int16_t kEventsClient = ClientType::Events;
inline constexpr int16_t kPollingClient = 1;
inline constexpr int32_t kClientId = 25;

// Loads the real library once per process: it is process-wide, like the demo's.
inline TPomraClient& realLibrary() {
  static TPomraClient lib([](const QString& text) { ADD_FAILURE() << text.toStdString(); }, POMRA_TEST_LIBRARY_PATH);
  return lib;
}

inline int32_t logon(TPomraClient& lib, const std::string& host, uint16_t callPort, uint16_t eventsPort,
                     int16_t clientType = kEventsClient, int32_t timeoutMs = 10000, int32_t clientId = kClientId) {
  BStr name(QString::fromStdString(host));
  return lib.ClientLogonEx(clientId, clientType, name.get(), callPort, eventsPort, timeoutMs, 0, 0, 0);
}

// One argument of any operation called with nothing to say: a zero input, or
// an output variable holding a sentinel that a failing call must leave alone.
template <typename T>
struct DefaultArg {
  T value{};
  T get() { return value; }
  bool untouched() const { return true; }
};
template <typename T>
struct DefaultArg<T*> {
  T value;
  DefaultArg() { std::memset(&value, 0x5A, sizeof value); }
  T* get() { return &value; }
  bool untouched() const {
    T expected;
    std::memset(&expected, 0x5A, sizeof expected);
    return std::memcmp(&expected, &value, sizeof value) == 0;
  }
};
template <>
struct DefaultArg<BSTR*> {
  BSTR original = SysAllocString(u"anterior");
  BSTR value = original;
  ~DefaultArg() { SysFreeString(value); }
  DefaultArg() = default;
  DefaultArg(const DefaultArg&) = delete;
  BSTR* get() { return &value; }
  bool untouched() const { return value == original; }
};

// Calls `fn` with default arguments; `untouched` tells whether every output was left alone.
// The argument at position `nullArg`, when there is one, is passed as a null
// address. An operation without a result code answers 0.
template <typename Ret, typename... A>
int32_t callWithDefaults(Ret (*fn)(A...), bool* untouched, std::size_t nullArg = sizeof...(A)) {
  std::tuple<DefaultArg<A>...> args;
  std::size_t position = 0;
  auto pass = [&](auto& a) {
    using T = decltype(a.get());
    if constexpr (std::is_pointer_v<T>) {
      if (position++ == nullArg) return T{nullptr};
    } else {
      ++position;
    }
    return a.get();
  };
  // A braced list evaluates in order, so `position` follows the parameters.
  std::tuple<A...> passed = std::apply([&](auto&... a) { return std::tuple<A...>{pass(a)...}; }, args);
  int32_t result = 0;
  if constexpr (std::is_void_v<Ret>) {
    std::apply(fn, passed);
  } else {
    result = std::apply(fn, passed);
  }
  *untouched = std::apply([](const auto&... a) { return (a.untouched() && ...); }, args);
  return result;
}

// The server on a manual clock with no simulated customers.
inline const server::testing::TestServerOptions kQuietServer{
    .traffic = false, .manualClock = true, .seed = 1, .stationFile = {}};

class RealServerTest : public ::testing::Test {
 protected:
  RealServerTest() : lib(realLibrary()) {}
  void SetUp() override { ASSERT_TRUE(lib.IsLoaded()); }
  void TearDown() override { lib.ClientLogoff(); }  // the library is one connection per process

  int32_t logonHere(int16_t clientType = kEventsClient, int32_t timeoutMs = 10000) {
    return logon(lib, "127.0.0.1", server.callPort(), server.eventsPort(), clientType, timeoutMs);
  }

  // A second client on a connection of its own (the library holds one per
  // process), logged on for polling.
  LineClient secondClient(int32_t clientId = 26) {
    LineClient other(server.callPort());
    other.logon(clientId, kPollingClient);
    return other;
  }

  // Runs ProcessEvents until at least `count` events are queued or ten seconds pass.
  int32_t waitForEvents(int32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int32_t queued = 0;
    for (;;) {
      const int32_t res = lib.ProcessEvents();
      if (res != 0) return res;
      EXPECT_EQ(lib.GetEventsCount(&queued), 0);
      if (queued >= count || std::chrono::steady_clock::now() > deadline) return queued >= count ? 0 : -1;
      std::this_thread::yield();
    }
  }

  // Waits for the events that the server has sent so far: a server event
  // raised now comes after all of them.
  void drainEvents();

  server::testing::TestServer server{kQuietServer};
  TPomraClient& lib;
};

}  // namespace pomra::testing
