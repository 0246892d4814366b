// A server on a manual clock with one event client (25) and one polling client (26).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "LineClient.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    eventClient = std::make_unique<LineClient>(server.callPort());
    events = std::make_unique<EventStream>(server.eventsPort(), eventClient->logon(25, ClientType::Events));
    pollingClient = std::make_unique<LineClient>(server.callPort());
    pollingClient->logon(26, 1);
    for (LineClient* c : {eventClient.get(), pollingClient.get()}) c->authenticate(server.controlToken());
    // The events connection is up once an event sent now arrives on it.
    server.sim("ServerEvent", {{"Text", "ready"}});
    while (events->next()["Record"].value("pEventText", "") != "ready") {
    }
  }

  json state() { return server.sim("State"); }
  json pumpState(int number) { return state()["Pumps"][number - 1]; }
  json hoseState(int id) {
    const json s = state();
    for (const auto& h : s["Hoses"])
      if (h["ID"] == id) return h;
    throw std::runtime_error("no hose " + std::to_string(id));
  }
  json tankState(int number) { return state()["Tanks"][number - 1]; }
  void advance(int ms) { server.sim("Advance", {{"Milliseconds", ms}}); }

  // Every event up to a marker sent now, in order (Seq checked by the stream).
  std::vector<json> drainEvents() {
    server.sim("ServerEvent", {{"Text", "mark"}});
    std::vector<json> seen;
    for (;;) {
      json e = events->next();
      if (e["Type"] == EventType::Server && e["Record"]["pEventText"] == "mark") return seen;
      seen.push_back(e);
    }
  }

  // Lifts, authorises (with a preset for a money or volume limit) and runs the delivery to its end; returns its ID.
  int completeDelivery(int pump, int hose, int limitType, double value, LineClient& client) {
    server.sim("LiftNozzle", {{"Pump", pump}, {"Hose", hose}});
    if (limitType == LimitType::None) {
      client.call("Authorise", {{"ID", 100 + pump}});
    } else {
      client.call("LoadPreset", {{"ID", 100 + pump}, {"LimitType", limitType}, {"Value", value},
                                 {"Hose", 1 << (hose - 1)}, {"PriceLevel", 1}});
    }
    advance(1000);  // fuel starts to flow
    if (limitType == LimitType::None) advance(static_cast<int>(value / 38.0 * 60000.0));
    else advance(600000);
    if (limitType == LimitType::None) server.sim("HangNozzle", {{"Pump", pump}});
    const int id = pumpState(pump)["Stack"].back();
    if (limitType != LimitType::None) server.sim("HangNozzle", {{"Pump", pump}});
    advance(500);
    return id;
  }

  testing::TestServer server;
  std::unique_ptr<LineClient> eventClient;
  std::unique_ptr<EventStream> events;
  std::unique_ptr<LineClient> pollingClient;
};

}  // namespace pomra::server::tests
