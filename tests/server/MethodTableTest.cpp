// The method table against the real server: every row's parameters are the ones
// its handler reads, its result has the members it names, and who may call it is
// what the server enforces.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "LineClient.h"
#include "Methods.h"
#include "TestNames.h"
#include "TestServer.h"
#include "pomra_codes.h"

namespace pomra::server::tests {
namespace {

using pomra::testing::PrintedName;

json example(const Field& field) { return json::parse(field.example); }

// The row's parameters, each with its example.
json exampleParams(const Method& m) {
  json params = json::object();
  for (const Field& f : m.params) params[std::string(f.name)] = example(f);
  return params;
}

bool hasType(const json& value, Type type) {
  switch (type) {
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Integer: return value.is_number_integer();
    case Type::Real: return value.is_number();
    case Type::Boolean: return value.is_boolean();
    case Type::Text: return value.is_string();
    case Type::Object: return value.is_object();
    case Type::Array: return value.is_array();
  }
  return false;
}

std::vector<std::string> callMethodNames() {
  std::vector<std::string> names;
  for (const Method& m : methods())
    if (m.port == Port::Calls) names.push_back(std::string(m.name));
  return names;
}

// A station with a completed delivery (ID 1) and a stored card read (ID 1), so
// that every row's example names something that exists.
class MethodTableTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server.sim("LiftNozzle", {{"Pump", 3}, {"Hose", 1}});
    server.sim("StartFlow", {{"Pump", 3}});
    server.sim("Advance", {{"Milliseconds", 10000}});
    server.sim("HangNozzle", {{"Pump", 3}});
    server.sim("ReadCard", {{"Pump", 2}, {"CardType", CardType::Attendant}, {"Tag", 1001}, {"Name", "ANA"}});
  }

  const Method& method() const { return *findMethod(GetParam()); }

  // A connection that may call anything: logged on (unless the row is the logon itself)
  // and holding the control token.
  std::unique_ptr<LineClient> caller() {
    auto c = std::make_unique<LineClient>(server.callPort());
    if (method().name != "ClientLogonEx") c->logon(nextClient++, 1);
    c->authenticate(server.controlToken());
    return c;
  }

  // The row's parameters, each with its example, and the real token for a secret.
  json params() {
    json params = exampleParams(method());
    for (const Field& f : method().params)
      if (f.secret) params[std::string(f.name)] = server.controlToken();
    return params;
  }

  testing::TestServer server;
  int32_t nextClient = 40;
};

// The example passes every check of the parameters; the forecourt may still refuse
// it (an authorisation on a busy pump), but a row that names members of its result
// gets them on this station.
TEST_P(MethodTableTest, TheExampleIsTakenAndTheResultHasTheMembersTheRowNames) {
  const Method& m = method();
  const json reply = caller()->request(std::string(m.name), params());
  if (reply.contains("error") && m.result.empty()) {
    const int32_t refused = reply["error"]["code"];
    EXPECT_GT(refused, 0) << "not a refusal of the forecourt's own: " << reply.dump();
    EXPECT_NE(refused, code(Result::NotConnected)) << reply.dump();
    return;
  }
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  std::set<std::string> named, got;
  for (const Field& f : m.result) {
    named.insert(std::string(f.name));
    ASSERT_TRUE(reply["result"].contains(f.name)) << f.name;
    EXPECT_TRUE(hasType(reply["result"][std::string(f.name)], f.type)) << f.name << " is not " << typeName(f.type);
  }
  for (const auto& [member, value] : reply["result"].items()) got.insert(member);
  EXPECT_EQ(got, named);
}

TEST_P(MethodTableTest, EachRequiredParameterIsReadAndNamedWhenMissing) {
  const Method& m = method();
  for (const Field& f : m.params) {
    if (!f.required) continue;
    json lacking = params();
    lacking.erase(std::string(f.name));
    const json reply = caller()->request(std::string(m.name), lacking);
    ASSERT_TRUE(reply.contains("error")) << f.name << " left out: " << reply.dump();
    EXPECT_EQ(reply["error"]["code"], JsonRpc::InvalidParams) << f.name;
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(std::string(f.name)), std::string::npos)
        << reply["error"]["message"];
  }
}

// A connection that has neither logged on nor presented the token reaches only the
// rows open to anyone; a logged-on client without the token, only the client's rows.
TEST_P(MethodTableTest, OnlyTheCallersTheRowAdmitsGetIn) {
  const Method& m = method();
  LineClient stranger(server.callPort());
  LineClient client(server.callPort());
  client.logon(41, 1);
  const int32_t strangerCode = stranger.errorCode(std::string(m.name), exampleParams(m));
  const int32_t clientCode = client.errorCode(std::string(m.name), exampleParams(m));
  switch (m.access) {
    case Access::Anyone:
      EXPECT_NE(strangerCode, code(Result::NotConnected));
      break;
    case Access::LoggedOn:
      EXPECT_EQ(strangerCode, code(Result::NotConnected));
      EXPECT_NE(clientCode, code(Result::NotConnected));
      break;
    case Access::ControlToken:
      EXPECT_EQ(strangerCode, JsonRpc::Unauthorised);
      EXPECT_EQ(clientCode, JsonRpc::Unauthorised);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MethodTableTest, ::testing::ValuesIn(callMethodNames()), PrintedName());

TEST(MethodTable, NamesAreUniqueAndEveryCallRowHasAHandler) {
  std::set<std::string_view> names;
  for (const Method& m : methods()) {
    EXPECT_TRUE(names.insert(m.name).second) << m.name;
    EXPECT_EQ(m.handler != nullptr, m.port == Port::Calls) << m.name;
    EXPECT_EQ(m.family == Family::Control, m.name.rfind("sim.", 0) == 0) << m.name;
    for (const Field& f : m.params) EXPECT_NO_THROW(example(f)) << m.name << " " << f.name;
  }
  EXPECT_EQ(findMethod("NoSuchMethod"), nullptr);
}

// The protocol page (installed with the server) has one row per control method: a new
// method of the table fails here until the page names it, and a removed one until it goes.
TEST(MethodTable, TheProtocolPageHasARowForEveryControlMethod) {
  std::ifstream in(POMRA_SERVER_SOURCE_DIR "/../interface/PROTOCOL.md");
  ASSERT_TRUE(in) << "no interface/PROTOCOL.md";
  std::stringstream page;
  page << in.rdbuf();
  const std::string text = page.str();
  std::set<std::string> rows;
  const std::regex row("\n\\| `(sim\\.[A-Za-z]+)` \\|");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
    rows.insert((*it)[1]);
  std::set<std::string> control;
  for (const Method& m : methods())
    if (m.family == Family::Control) control.insert(std::string(m.name));
  EXPECT_EQ(rows, control);
}

TEST(MethodTable, SubscribeIsServedOnTheEventsPortOnly) {
  testing::TestServer server;
  LineClient calls(server.callPort());
  EXPECT_EQ(calls.errorCode("Subscribe", {{"Session", "x"}}), JsonRpc::MethodNotFound);
}

}  // namespace
}  // namespace pomra::server::tests
