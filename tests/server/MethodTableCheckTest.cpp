// The method table keeps itself honest: a refusal or an event record that a row does
// not list ends a build with assertions loudly, naming the method and the code; the
// endpoint marks the row whose handler runs; and rpc.discover describes every row
// exactly as the table holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ControlToken.h"
#include "Endpoint.h"
#include "Forecourt.h"
#include "LineClient.h"
#include "Methods.h"
#include "Simulation.h"
#include "StationFile.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using nlohmann::json;

const Method& row(std::string_view name) {
  const Method* m = findMethod(name);
  if (!m) throw std::runtime_error("no row " + std::string(name));
  return *m;
}

TEST(MethodTableCheck, ListedAndSharedCodesPass) {
  checkRefusal(row("Authorise"), code(Result::InvalidPumpState));
  checkRefusal(row("TagAuthorise"), code(Result::CardRefused));
  checkRefusal(row("GetPumpsCount"), JsonRpc::InvalidParams);
  checkRefusal(row("GetPumpsCount"), code(Result::NotConnected));
  checkRefusal(row("sim.Authenticate"), JsonRpc::Unauthorised);
  checkEvent(row("Authorise"), EventType::Pump);
  checkEvent(row("ClearDelivery"), EventType::DeliveryCleared);
}

#ifndef NDEBUG
TEST(MethodTableCheckDeathTest, ARefusalTheRowDoesNotListEndsTheProgramNamingMethodAndCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(checkRefusal(row("GetPumpsCount"), code(Result::NotFound)),
               "method table: GetPumpsCount refused with code 10, which its row's refusals do not list");
  EXPECT_DEATH(checkRefusal(row("Authorise"), code(Result::CardRefused)), "Authorise refused with code 22");
}

TEST(MethodTableCheckDeathTest, AnEventTheRowDoesNotListEndsTheProgramNamingMethodAndType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(checkEvent(row("TestConnection"), EventType::Pump),
               "method table: TestConnection caused an event record of type 1, which its row's events do not list");
  EXPECT_DEATH(checkEvent(row("Authorise"), EventType::Delivery), "Authorise caused an event record of type 2");
}
#endif

// Logons without a network: just enough for the endpoint.
class NoClients final : public Clients {
 public:
  std::optional<int32_t> clientOf(ConnectionId) const override { return std::nullopt; }
  std::string logOn(ConnectionId, int32_t, int16_t) override { return "session"; }
  void logOff(ConnectionId) override {}
  void authorise(ConnectionId calls) override { authorised_.insert(calls); }
  bool authorised(ConnectionId calls) const override { return authorised_.count(calls) != 0; }
  void subscribe(ConnectionId, const std::string&) override {}
  std::vector<Info> list() const override { return {}; }
  void closeConnections(std::optional<int32_t>) override {}
  void sendOnEvents(std::optional<int32_t>, const std::string&, int64_t) override {}
  int64_t eventsSent() const override { return 0; }

 private:
  std::set<ConnectionId> authorised_;
};

// What the forecourt reports while a handler runs belongs to that handler's row;
// between calls no row runs.
TEST(MethodTableCheck, TheEndpointMarksTheRowWhoseHandlerRuns) {
  std::vector<std::string> seen;
  Forecourt forecourt(builtInStation(), 45658.0, 1, [&](const Event&) {
    const Method* m = runningMethod();
    seen.push_back(m ? std::string(m->name) : "none");
  }, nullptr);
  Simulation simulation(forecourt, std::nullopt);
  NoClients clients;
  const ControlToken token("a-control-token-for-this-test-0123456789");
  Endpoint endpoint(forecourt, simulation, clients, token, Endpoint::Options{true, Defaults::MaxLineBytes}, nullptr);
  clients.authorise(1);
  forecourt.serverEvent(1, "outside any call");
  endpoint.call(1, R"({"jsonrpc":"2.0","id":1,"method":"sim.ServerEvent","params":{"Text":"x"}})");
  endpoint.call(1, R"({"jsonrpc":"2.0","id":2,"method":"sim.LiftNozzle","params":{"Pump":1,"Hose":1}})");
  EXPECT_EQ(runningMethod(), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "sim.ServerEvent", "sim.LiftNozzle"}));
}

// rpc.discover, against the real server: one description per row, in the table's order,
// with the row's access, port, events and codes.
TEST(MethodTableCheck, RpcDiscoverDescribesEveryRowAsTheTableHoldsIt) {
  testing::TestServer server;
  LineClient stranger(server.callPort());
  const json document = stranger.call("rpc.discover");
  EXPECT_EQ(document, description());
  // One reply line, longer than the limit of the library's lines: the line client reads it whole.
  EXPECT_GT(json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", document}}).dump().size() + 1, Defaults::MaxLineBytes);
  ASSERT_EQ(document["methods"].size(), methods().size());
  size_t i = 0;
  for (const Method& m : methods()) {
    const json& d = document["methods"][i++];
    SCOPED_TRACE(std::string(m.name));
    EXPECT_EQ(d["name"], m.name);
    EXPECT_EQ(d["summary"], m.summary);
    EXPECT_EQ(d["x-port"], m.port == Port::Calls ? "calls" : "events");
    EXPECT_EQ(d["x-changes"], m.changes);
    EXPECT_EQ(d["x-events"], json(m.events));
    ASSERT_EQ(d["params"].size(), m.params.size());
    for (size_t p = 0; p < m.params.size(); ++p) {
      EXPECT_EQ(d["params"][p]["name"], m.params[p].name);
      EXPECT_EQ(d["params"][p]["required"], m.params[p].required);
    }
    EXPECT_EQ(d["result"]["schema"]["properties"].size(), m.result.size());
    std::set<int32_t> codes;
    for (const json& e : d["errors"]) {
      // "#/components/errors/<name>"
      const json::json_pointer at(e["$ref"].get<std::string>().substr(1));
      codes.insert(document.at(at)["code"].get<int32_t>());
    }
    for (Result r : m.refusals) EXPECT_TRUE(codes.count(code(r))) << code(r);
    EXPECT_TRUE(codes.count(JsonRpc::InvalidParams));
    EXPECT_EQ(codes.count(code(Result::NotConnected)) != 0,
              m.access == Access::LoggedOn || std::count(m.refusals.begin(), m.refusals.end(), Result::NotConnected));
  }
}

}  // namespace
}  // namespace pomra::server::tests
