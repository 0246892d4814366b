// A real forecourt for tests: our server in-process on a manual clock, and our
// client library loaded from the build and logged on to it in polling mode.
#pragma once

#include <cstdint>
#include <functional>

#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BStr.h"
#include "Formats.h"
#include "PomraClient.h"
#include "ScriptedLibrary.h"  // RecordingLog
#include "TestServer.h"

namespace pomra::testing {

// Pump states as GetAllPumpStatuses reports them (the state texts of
// StatusPoller.cpp list them all).
inline constexpr int kPumpIdle = 3;
inline constexpr int kPumpAuthorised = 5;

class RealForecourt {
 public:
  RealForecourt()
      : server(options()),
        lib(ShowMessage{}, POMRA_TEST_LIBRARY_PATH) {}
  // The library keeps one connection per process: every test logs off.
  ~RealForecourt() {
    if (loggedOn_) lib.ClientLogoff();
  }
  RealForecourt(const RealForecourt&) = delete;
  RealForecourt& operator=(const RealForecourt&) = delete;

  static server::testing::TestServerOptions options() {
    server::testing::TestServerOptions o;
    o.traffic = false;
    o.manualClock = true;
    o.seed = 1;
    return o;
  }

  // Client type 1: polling, so no events pile up unread.
  int32_t logon() {
    BStr host(QStringLiteral("127.0.0.1"));
    const int32_t res =
        lib.ClientLogonEx(25, 1, host.get(), server.callPort(), server.eventsPort(), 10000, 0, 0, 0);
    loggedOn_ = res == 0;
    return res;
  }

  // The state number of the pump at `ordinal` as the library reports it; -1
  // when it cannot be read.
  int pumpState(int32_t ordinal) {
    int32_t count = 0;
    if (lib.GetPumpsCount(&count) != 0 || ordinal < 1 || ordinal > count) return -1;
    BStr states, hoses, pending;
    if (lib.GetAllPumpStatuses(states.out(), hoses.out(), pending.out()) != 0) return -1;
    const QString text = states.toQString();
    if (text.size() < ordinal) return -1;
    return text.at(ordinal - 1).unicode() - 48;
  }

  // One entry of the server's own picture of the station (sim.State): the
  // element of `list` whose fields match `keys`; null when there is none.
  nlohmann::json onServer(const char* list, const nlohmann::json& keys) {
    const nlohmann::json state = server.sim("State");
    for (const auto& item : state.at(list)) {
      bool matches = true;
      for (const auto& [key, value] : keys.items()) matches = matches && item.value(key, nlohmann::json()) == value;
      if (matches) return item;
    }
    return nullptr;
  }

  // Moves the server's clock on in steps until `done` holds; false when the
  // step budget runs out first.
  bool advanceUntil(const std::function<bool()>& done, int stepMilliseconds = 500, int maxSteps = 2400) {
    for (int step = 0; step < maxSteps; ++step) {
      if (done()) return true;
      server.sim("Advance", {{"Milliseconds", stepMilliseconds}});
    }
    return done();
  }

  server::testing::TestServer server;
  TPomraClient lib;

 private:
  bool loggedOn_ = false;
};

// The fixture of the demo's tests on the real forecourt: logged on before
// each test, with a log that keeps its lines and the Brazilian settings.
class RealForecourtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(forecourt.lib.IsLoaded());
    ASSERT_EQ(forecourt.logon(), 0);
  }

  RealForecourt forecourt;
  TPomraClient& lib = forecourt.lib;
  RecordingLog log;
  pomra::format::RegionalSettings settings = pomra::format::RegionalSettings::brazilian();
};

}  // namespace pomra::testing
