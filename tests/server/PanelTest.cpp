// The panel's HTTP side against the real server: the token guards every
// request under /api/, a request's size and nesting are bounded, the live
// streams are counted, and what the panel does is what sim.* does.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include "Admission.h"
#include "LineClient.h"
#include "pomra_codes.h"
#include "Panel.h"
#include "PanelAssets.h"
#include "ServerProcess.h"
#include "Server.h"
#include "StationFile.h"
#include "TestNames.h"
#include "WriterGate.h"

namespace pomra::server::tests {
namespace {

const std::string kToken = "7f3c0e1d5a9b2468ace013579bdf2468ace013579bdf2468ace013579bdf2468";
constexpr auto kRequestWithin = std::chrono::milliseconds(500);  // the panel's deadlines in these tests

// The server and its panel as main() wires them, on a manual clock.
class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::ServerOptions options;
    options.callPort = 0;
    options.eventsPort = 0;
    options.traffic = false;
    options.manualClock = true;
    options.startDateTime = 45658.0 + 8.0 / 24.0;
    options.controlToken = kToken;
    options.stateFile = stateFile;
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      logLines.push_back(line);
    };
    options.watched = [this] { return panel && panel->watched(); };
    options.changed = [this](const wire::StationDelta& delta) {
      if (panel) panel->changed(delta);
    };
    server = std::make_unique<Server>(io, options, builtInStation());
    panel::PanelOptions panelOptions;
    panelOptions.port = 0;
    panelOptions.token = kToken;
    panelOptions.maxStreams = 2;
    panelOptions.keepAlive = std::chrono::milliseconds(200);
    panelOptions.http.requestWithin = kRequestWithin;
    panelOptions.http.idleWithin = kRequestWithin;
    panel = std::make_unique<panel::Panel>(
        io, panelOptions,
        panel::PanelSeam{[this](const std::string& line, panel::PanelSeam::Done done) {
          server->handleControlLine(line, std::move(done));
        }},
        server->admission());
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }

  void TearDown() override {
    WriterGate::instance().open();  // the server's end waits for its writer
    asio::post(io, [this] {
      panel->stop();
      server->stop();
      io.stop();
    });
    thread.join();
    panel.reset();
    server.reset();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", panel->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  httplib::Result act(const std::string& body, const httplib::Headers& headers = bearer(kToken)) {
    return client().Post("/api/call", headers, body, "application/json");
  }

  // The station as sim.State shows it, through the panel.
  json state() {
    auto r = act(R"({"method":"sim.State"})");
    EXPECT_TRUE(r && r->status == 200);
    return json::parse(r->body)["result"];
  }

  std::string stateFile = server::ServerOptions{}.stateFile;  // a fixture of its own may set another before SetUp
  std::mutex logMutex;
  std::vector<std::string> logLines;
  asio::io_context io;
  std::unique_ptr<Server> server;
  std::unique_ptr<panel::Panel> panel;
  std::thread thread;
};

// A raw HTTP connection reading an event stream line by line, keeping the station as
// the page does: the first frame's state, then each change applied to it.
class StreamReader {
 public:
  StreamReader(uint16_t port, const std::string& token) : line_(port) {
    line_.sendRaw("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  }
  std::string statusLine() { return line_.readLine().value_or(""); }

  // The station after the next frame the stream sends, or null at the deadline.
  json nextState(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string event;
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = line_.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!l) break;
      if (l->rfind("event: ", 0) == 0) event = l->substr(7);
      if (l->rfind("data: ", 0) != 0) continue;
      const json data = json::parse(l->substr(6));
      if (event == "state") {
        station_ = data["Station"];
        keys_ = data["Keys"];
      } else {
        EXPECT_EQ(event, "change");
        apply(data);
      }
      ++frames_;
      return station_;
    }
    return nullptr;
  }

  // Reads frames until the station is `expected`; false at the deadline.
  bool reaches(const json& expected, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (station_ != expected) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || nextState(left).is_null()) return false;
    }
    return true;
  }

  int frames() const { return frames_; }

 private:
  // As the page applies a change: members set, records dropped and put by their key.
  void apply(const json& change) {
    if (change.contains("Set"))
      for (const auto& [member, value] : change["Set"].items()) station_[member] = value;
    if (change.contains("Drop"))
      for (const auto& [list, keys] : change["Drop"].items()) {
        json kept = json::array();
        for (const auto& record : station_[list])
          if (std::find(keys.begin(), keys.end(), record[keys_[list].get<std::string>()]) == keys.end())
            kept.push_back(record);
        station_[list] = kept;
      }
    if (change.contains("Put"))
      for (const auto& [list, records] : change["Put"].items()) {
        const std::string key = keys_[list];
        json& rows = station_[list];
        for (const auto& record : records) {
          auto at = std::find_if(rows.begin(), rows.end(), [&](const json& r) { return r[key] == record[key]; });
          if (at != rows.end()) {
            *at = record;
            continue;
          }
          auto after = std::find_if(rows.begin(), rows.end(), [&](const json& r) { return r[key] > record[key]; });
          rows.insert(after, record);
        }
      }
  }

  LineClient line_;
  json station_;
  json keys_;
  int frames_ = 0;
};

TEST_F(PanelTest, ThePageIsServedToAnyoneAndHoldsNoToken) {
  for (const char* path : {"/", "/panel.js", "/panel.css"}) {
    auto r = client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body.find(kToken), std::string::npos);
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
  EXPECT_NE(client().Get("/")->body.find("/panel.js"), std::string::npos);
  EXPECT_EQ(client().Get("/secret")->status, 404);
}

struct Refused {
  const char* name;
  std::string method;  // GET or POST
  std::string path;
  httplib::Headers headers;
  int status;
};

using pomra::testing::PrintTo;

class RefusedRequestTest : public PanelTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedRequestTest, ChangesNothing) {
  const Refused& r = GetParam();
  const json before = state();
  const std::string lift = R"({"method":"sim.LiftNozzle","params":{"Pump":3,"Hose":1}})";
  auto reply = r.method == "GET" ? client().Get(r.path, r.headers) : client().Post(r.path, r.headers, lift, "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, r.status);
  EXPECT_EQ(json::parse(reply->body)["error"]["code"], r.status);
  if (r.status == 401) {
    EXPECT_EQ(reply->get_header_value("WWW-Authenticate"), "Bearer");
  }
  EXPECT_EQ(state(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRequestTest,
    ::testing::Values(
        Refused{"ActionWithoutToken", "POST", "/api/call", {}, 401},
        Refused{"ActionWithWrongToken", "POST", "/api/call", {{"Authorization", "Bearer " + std::string(64, '0')}}, 403},
        Refused{"ActionWithTokenAndMore", "POST", "/api/call", {{"Authorization", "Bearer " + kToken + "0"}}, 403},
        Refused{"ActionWithTokenCut", "POST", "/api/call", {{"Authorization", "Bearer " + kToken.substr(1)}}, 403},
        Refused{"ActionWithOtherScheme", "POST", "/api/call", {{"Authorization", "Basic " + kToken}}, 403},
        Refused{"ActionWithTokenInTheAddress", "POST", "/api/call?token=" + kToken, {}, 401},
        Refused{"StreamWithoutToken", "GET", "/api/events", {}, 401},
        Refused{"StreamWithWrongToken", "GET", "/api/events", {{"Authorization", "Bearer nope"}}, 403},
        Refused{"ActionByGet", "GET", "/api/call", {{"Authorization", "Bearer " + kToken}}, 404}),
    pomra::testing::PrintedName());

// ---- HEAD: every GET route answers it as GET, with the same status and head and no body.

// An answer's status line and header lines, as a raw connection reads them.
struct AnswerHead {
  std::string status;
  std::vector<std::string> fields;
};

AnswerHead readHead(LineClient& c) {
  AnswerHead head{c.readLine().value_or(""), {}};
  for (auto line = c.readLine(); line && *line != "\r"; line = c.readLine()) head.fields.push_back(*line);
  return head;
}

struct HeadRoute {
  std::string name;
  std::string path;
  std::string authorization;  // empty: none sent
  int status;                 // what GET answers
};

// Every GET route (the page's files, the stream) and two that GET does not serve,
// each without the token, with it and with a wrong one.
std::vector<HeadRoute> everyGetRouteByToken() {
  std::vector<std::pair<std::string, std::string>> paths;  // name, path
  for (const panel::Asset& asset : panel::panelAssets()) {
    const std::string path = asset.path == "index.html" ? "/" : "/" + std::string(asset.path);
    paths.emplace_back(path == "/" ? "Page" : pomra::testing::readableName(asset.path), path);
  }
  paths.emplace_back("Stream", "/api/events");
  paths.emplace_back("ActionByGet", "/api/call");
  paths.emplace_back("NoSuchPage", "/secret");
  const std::vector<std::tuple<std::string, std::string, int>> tokens = {
      {"WithoutToken", "", 401}, {"WithToken", "Bearer " + kToken, 200}, {"WithWrongToken", "Bearer nope", 403}};
  std::vector<HeadRoute> rows;
  for (const auto& [name, path] : paths) {
    for (const auto& [tokenName, authorization, streamStatus] : tokens) {
      const bool asset = path != "/api/events" && path != "/api/call" && path != "/secret";
      const int status = asset ? 200 : path == "/api/events" ? streamStatus : 404;
      rows.push_back({name + tokenName, path, authorization, status});
    }
  }
  return rows;
}

class HeadRequestTest : public PanelTest, public ::testing::WithParamInterface<HeadRoute> {};

TEST_P(HeadRequestTest, IsAnsweredAsGetWithoutTheBody) {
  const HeadRoute& r = GetParam();
  const std::string fields =
      "Host: x\r\n" + (r.authorization.empty() ? std::string() : "Authorization: " + r.authorization + "\r\n");
  AnswerHead asGet;
  {
    LineClient get(panel->port());
    get.sendRaw("GET " + r.path + " HTTP/1.1\r\n" + fields + "\r\n");
    asGet = readHead(get);
  }
  ASSERT_EQ(asGet.status.rfind("HTTP/1.1 " + std::to_string(r.status) + " ", 0), 0u) << asGet.status;
  LineClient head(panel->port());
  head.sendRaw("HEAD " + r.path + " HTTP/1.1\r\n" + fields + "\r\n");
  const AnswerHead asHead = readHead(head);
  EXPECT_EQ(asHead.status, asGet.status);
  EXPECT_EQ(asHead.fields, asGet.fields);
  if (r.path == "/api/events" && r.status == 200) {
    // The stream's head alone, then the close a stream's end brings; no frame.
    EXPECT_EQ(head.readLine(), std::nullopt);
    EXPECT_TRUE(head.closed()) << "the stream was kept open";
  } else {
    // The next request's answer comes next on the kept connection: no body between.
    head.sendRaw("GET /panel.css HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.readLine(), "HTTP/1.1 200 OK\r") << "a body came after the head";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HeadRequestTest, ::testing::ValuesIn(everyGetRouteByToken()),
                         pomra::testing::PrintedName());

TEST_F(PanelTest, AHeadOfTheStreamHoldsNoPlaceAmongTheStreams) {
  // More HEADs than places for streams, one after the other: each closes, and frees its place.
  for (int i = 0; i < 3; ++i) {
    LineClient head(panel->port());
    head.sendRaw("HEAD /api/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
    EXPECT_EQ(head.readLine(), "HTTP/1.1 200 OK\r") << i;
    EXPECT_TRUE(head.closedWithin(10s)) << i;
  }
  StreamReader first(panel->port(), kToken);
  StreamReader second(panel->port(), kToken);
  EXPECT_EQ(first.statusLine(), "HTTP/1.1 200 OK\r");
  EXPECT_EQ(second.statusLine(), "HTTP/1.1 200 OK\r");
}

// A visitor without the token (or with a wrong one) is told, in the page's language,
// where the token is: the file, who may read it, and whether it changes at every start.
TEST(PanelTokenNoticeTest, NamesTheFileItsReadersAndWhetherItLasts) {
  struct Case {
    const char* what;
    panel::TokenWhereabouts whereabouts;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const std::string file = "/var/lib/pomra-server/control-token";
  for (const Case& c : {
           Case{"a user's server", {"/home/ana/.local/state/pomra-server/control-token", "", false, true},
                {"/home/ana/.local/state/pomra-server/control-token", "só o usuário do servidor", "a cada início",
                 "imprimiu ao iniciar"},
                {"grupo"}},
           Case{"the service", {file, "pomra-admin", true, false},
                {file, "grupo pomra-admin", "sudo adduser $USER pomra-admin", "enquanto o arquivo existir"},
                {"a cada início", "imprimiu"}},
           Case{"a kept file without a group", {file, "", true, true}, {file, "só o usuário", "enquanto"}, {"a cada início"}},
       }) {
    panel::PanelOptions options;
    options.port = 0;
    options.token = kToken;
    options.tokenWhereabouts = c.whereabouts;
    asio::io_context io;
    Admission admission(Admission::sized(1024));
    panel::Panel panel(io, options, panel::PanelSeam{[](const std::string&, panel::PanelSeam::Done done) { done(std::nullopt); }},
                       admission);
    std::thread runner([&io] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    httplib::Client http("127.0.0.1", panel.port());
    for (const auto& [headers, status, opening] :
         {std::tuple{httplib::Headers{}, 401, "Este painel precisa do token de controle."},
          std::tuple{httplib::Headers{{"Authorization", "Bearer " + std::string(64, '0')}}, 403, "Token de controle errado."}}) {
      const auto reply = http.Get("/api/events", headers);
      ASSERT_TRUE(reply) << c.what;
      ASSERT_EQ(reply->status, status) << c.what;
      const std::string message = json::parse(reply->body)["error"]["message"];
      EXPECT_EQ(message.rfind(opening, 0), 0u) << c.what << ": " << message;
      for (const auto& part : c.says) EXPECT_NE(message.find(part), std::string::npos) << c.what << ": " << part;
      for (const auto& part : c.never) EXPECT_EQ(message.find(part), std::string::npos) << c.what << ": " << part;
    }
    asio::post(io, [&] {
      panel.stop();
      io.stop();
    });
    runner.join();
  }
}

TEST_F(PanelTest, WhatARequestMayCarryIsBounded) {
  const json before = state();
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  std::string deep = R"({"method":"sim.LiftNozzle","params":{"Pump":3,"Hose":1,"x":)";
  for (int i = 0; i < 9; ++i) deep += "[";
  for (int i = 0; i < 9; ++i) deep += "]";
  deep += "}}";
  const std::string big = R"({"method":"sim.LiftNozzle","params":{"Pump":3,"Hose":1,"x":")" + std::string(17000, 'x') + "\"}}";
  for (const Case& c : {Case{"larger than 16 KiB", big, 413}, Case{"nested too deep", deep, 400},
                        Case{"not JSON", "{\"method\":", 400}, Case{"not an object", "[1,2]", 400},
                        Case{"no method", R"({"params":{}})", 400},
                        Case{"a method that is not a control method", R"({"method":"Authorise","params":{"ID":103}})", 400},
                        Case{"a method name too long", R"({"method":"sim.)" + std::string(100, 'A') + "\"}", 400},
                        Case{"params that are not an object", R"({"method":"sim.LiftNozzle","params":[3,1]})", 400}}) {
    auto r = act(c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
  }
  EXPECT_EQ(state(), before);
}

// Requests that break a limit of the HTTP front, each on a connection of its own: the answer
// names the limit, and the connection closes after it.
struct BrokenRequest {
  const char* name;
  std::string bytes;
  std::string statusLine;
};

class BrokenRequestTest : public PanelTest, public ::testing::WithParamInterface<BrokenRequest> {};

std::string fields(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": f\r\n";
  return text;
}

TEST_P(BrokenRequestTest, IsAnsweredAndClosed) {
  LineClient c(panel->port());
  // In two parts, as a slow peer sends: the limits hold across reads.
  const std::string& bytes = GetParam().bytes;
  c.sendRaw(bytes.substr(0, bytes.size() / 2));
  c.sendRaw(bytes.substr(bytes.size() / 2));
  EXPECT_EQ(c.readLine(), GetParam().statusLine + "\r");
  EXPECT_TRUE(c.closedWithin(10s));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenRequestTest,
    ::testing::Values(
        BrokenRequest{"RequestLineTooLong", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
        BrokenRequest{"RequestLineWithoutEnd", "GET /" + std::string(5000, 'a'), "HTTP/1.1 414 URI Too Long"},
        BrokenRequest{"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'f') + "\r\n\r\n",
                      "HTTP/1.1 431 Request Header Fields Too Large"},
        BrokenRequest{"HeadWithoutEnd", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'f'),
                      "HTTP/1.1 431 Request Header Fields Too Large"},
        BrokenRequest{"TooManyFields", "GET / HTTP/1.1\r\n" + fields(65) + "\r\n",
                      "HTTP/1.1 431 Request Header Fields Too Large"},
        BrokenRequest{"BodyAnnouncedTooLarge", "POST /api/call HTTP/1.1\r\nContent-Length: 16385\r\n\r\n",
                      "HTTP/1.1 413 Payload Too Large"},
        BrokenRequest{"NotHttp", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        BrokenRequest{"Silent", "", "HTTP/1.1 408 Request Timeout"},
        BrokenRequest{"StoppedInTheHead", "GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout"},
        BrokenRequest{"StoppedInTheBody", "POST /api/call HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"m", "HTTP/1.1 408 Request Timeout"}),
    pomra::testing::PrintedName());

TEST_F(PanelTest, SixtyFourFieldsAreAcceptedAndAKeptAliveConnectionServesInTurnUntilIdle) {
  LineClient c(panel->port());
  // Two requests in one write: answered in turn on the same connection.
  const std::string get = "GET /panel.css HTTP/1.1\r\nHost: x\r\n" + fields(62) + "\r\n";
  c.sendRaw(get + get);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c.readLine(), "HTTP/1.1 200 OK\r");
    size_t length = 0;
    for (auto line = c.readLine(); line && *line != "\r"; line = c.readLine())
      if (line->rfind("Content-Length: ", 0) == 0) length = std::stoul(line->substr(16));
    ASSERT_GT(length, 0u);
    std::string body;
    while (body.size() < length) body += c.readLine().value_or("") + "\n";
  }
  EXPECT_TRUE(c.closedWithin(10s));  // idle past its deadline
}

// An action as an HTTP request of its own on a kept-alive connection.
std::string actionRequest(const json& body) {
  const std::string text = body.dump();
  return "POST /api/call HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The next answer on `c`: its status line and its body, the server's reply line; throws at the deadline.
std::pair<std::string, json> readAnswer(LineClient& c) {
  const auto status = c.readLine(10s);
  if (!status) throw std::runtime_error("no answer from the panel");
  for (auto line = c.readLine(10s); !line || *line != "\r"; line = c.readLine(10s))
    if (!line) throw std::runtime_error("the panel's answer stopped in its head");
  const auto body = c.readLine(10s);
  if (!body) throw std::runtime_error("the panel's answer has no body");
  return {*status, json::parse(*body)};
}

TEST_F(PanelTest, AnActionIsAnsweredOnceItsCommitIsDurableAndNothingElseWaitsForIt) {
  WriterGate& gate = WriterGate::instance();
  LineClient c(panel->port());
  gate.close();
  // Two requests in one write: the second keeps nothing, but is answered after the first.
  c.sendRaw(actionRequest({{"method", "sim.SetTankLevel"}, {"params", {{"Tank", 1}, {"VolumeMl", 7000000}}}}) +
            actionRequest({{"method", "sim.State"}}));
  ASSERT_TRUE(gate.waitUntilHeld()) << "the writer never came to commit the tank's level";

  // While the commit waits, a client is served, and so is another request to the panel.
  LineClient client(server->callPort());
  client.logon(41, 1);
  EXPECT_EQ(client.call("GetPumpsCount")["pCount"], 8);
  EXPECT_EQ(state()["Tanks"][0]["VolumeMl"], 7000000);
  EXPECT_EQ(c.readLine(0ms), std::nullopt) << "answered before the commit was durable";

  gate.open();
  const auto [setStatus, setReply] = readAnswer(c);
  EXPECT_EQ(setStatus, "HTTP/1.1 200 OK\r");
  EXPECT_EQ(setReply["result"], json::object()) << setReply.dump();
  const auto [stateStatus, stateReply] = readAnswer(c);
  EXPECT_EQ(stateStatus, "HTTP/1.1 200 OK\r");
  EXPECT_EQ(stateReply["result"]["Tanks"][0]["VolumeMl"], 7000000) << stateReply.dump();
}

// The panel of a server that keeps a state file.
class PanelStateFileTest : public PanelTest {
 protected:
  void SetUp() override {
    stateFile = folder.file("station.db");
    PanelTest::SetUp();
  }
  TempFolder folder;
};

TEST_F(PanelStateFileTest, AnActionWhoseCommitFailsIsAnsweredThatTheServerHasStopped) {
  // From now on no file of this process may be written: the tank's commit fails.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const rlimit none{0, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto r = act(R"({"method":"sim.SetTankLevel","params":{"Tank":1,"VolumeMl":7000000}})");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_TRUE(r) << "sim.SetTankLevel";
  EXPECT_EQ(r->status, 200);
  const json error = json::parse(r->body)["error"];
  EXPECT_EQ(error["code"], code(Result::CallRefused)) << r->body;
  const std::string message = error.value("message", "");
  EXPECT_EQ(message.rfind("the server has stopped: state file " + stateFile, 0), 0u) << message;
  // Every later action is refused the same way.
  r = act(R"({"method":"sim.State"})");
  ASSERT_TRUE(r) << "sim.State";
  EXPECT_EQ(json::parse(r->body)["error"]["message"], message);
}

TEST_F(PanelTest, ActionsAreTheControlMethodsAndRefusalsComeBackAsTheirErrors) {
  auto r = act(R"({"method":"sim.LiftNozzle","params":{"Pump":3,"Hose":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["result"], json::object());
  EXPECT_EQ(state()["Pumps"][2]["State"], 13);
  r = act(R"({"method":"sim.LiftNozzle","params":{"Pump":3,"Hose":2}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["error"]["code"], 11);
  r = act(R"({"method":"sim.NoSuchThing"})");
  EXPECT_EQ(json::parse(r->body)["error"]["code"], -32601);
}

TEST_F(PanelTest, TheStreamSendsTheStateAtOnceAndAgainWhenItChanges) {
  StreamReader stream(panel->port(), kToken);
  EXPECT_EQ(stream.statusLine(), "HTTP/1.1 200 OK\r");
  const json first = stream.nextState();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["Pumps"][2]["State"], 3);
  act(R"({"method":"sim.LiftNozzle","params":{"Pump":3,"Hose":1}})");
  json next = stream.nextState();
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next["Pumps"][2]["State"], 13);
  // A change made elsewhere (any client's control call) reaches the stream as well.
  LineClient other(server->callPort());
  other.authenticate(kToken);
  other.call("sim.HangNozzle", {{"Pump", 3}});
  next = stream.nextState();
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next["Pumps"][2]["State"], 3);
}

// Under the manual clock nothing moves on by itself, so every change must reach the
// page as it happens: logons, subscriptions, locks, traffic, faults, flow, card reads,
// clearing and logoffs, each one seen on the page exactly as sim.State then shows it.
TEST_F(PanelTest, EveryChangeReachesTheStreamAsItHappensUnderTheManualClock) {
  StreamReader stream(panel->port(), kToken);
  ASSERT_EQ(stream.statusLine(), "HTTP/1.1 200 OK\r");
  ASSERT_TRUE(stream.nextState().is_object());
  LineClient control(server->callPort());
  control.authenticate(kToken);
  LineClient cashier(server->callPort());
  const std::string session = cashier.logon(31, ClientType::Events);
  LineClient watcher(server->callPort());
  watcher.logon(32, 1);
  EventStream events(server->eventsPort(), session);
  const struct Step {
    const char* name;
    std::function<void()> act;
  } steps[] = {
      {"logons and a subscription", [] {}},
      {"a nozzle lifted and the pump authorised",
       [&] {
         control.call("sim.LiftNozzle", {{"Pump", 2}, {"Hose", 1}});
         cashier.call("Authorise", {{"ID", 102}});
       }},
      {"fuel flowing", [&] { control.call("sim.Advance", {{"Milliseconds", 5000}}); }},
      {"the delivery completed", [&] { control.call("sim.HangNozzle", {{"Pump", 2}}); }},
      {"the delivery locked",
       [&] { cashier.call("LockDelivery", {{"ID", control.call("sim.State")["Pumps"][1]["Stack"][0]}}); }},
      {"traffic switched", [&] { control.call("sim.SetTraffic", {{"On", false}, {"Rate", 12.5}}); }},
      {"a fault injected", [&] { control.call("sim.Fault", {{"Kind", "DropReplies"}, {"Client", 32}, {"Count", 2}}); }},
      {"a fault used", [&] { watcher.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetPumpsCount"}}); }},
      {"a card read", [&] { control.call("sim.ReadCard", {{"Pump", 4}, {"CardType", 1}, {"Tag", 77}}); }},
      {"a card read deleted", [&] { cashier.call("DeleteCardRead", {{"ID", 1}}); }},
      {"a tank refilled", [&] { control.call("sim.RefillTank", {{"Tank", 1}}); }},
      {"prices changed",
       [&] {
         cashier.call("SetHosePrices", {{"ID", 1021}, {"DurationType", 1}, {"PriceType", 1}, {"Price1", 6.1},
                                        {"Price2", 6.0}});
       }},
      {"the lock let go at logoff", [&] { cashier.call("ClientLogoff"); }},
      {"the faults cleared", [&] { control.call("sim.Fault", {{"Kind", "Clear"}}); }},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_TRUE(stream.reaches(state())) << step.name;
  }
  // Nobody stepped the clock: the clock's own moves are the 5 s asked for and nothing else.
  EXPECT_EQ(state()["ClockMs"], 5000);
}

// Each call that changes something is logged under the caller that made it.
TEST_F(PanelTest, TheLogNamesEachCallerAsWhatItIs) {
  act(R"({"method":"sim.LiftNozzle","params":{"Pump":3,"Hose":1}})");
  LineClient control(server->callPort());
  control.authenticate(kToken);
  control.call("sim.HangNozzle", {{"Pump", 3}});
  LineClient client(server->callPort());
  client.logon(33, 1);
  client.call("Authorise", {{"ID", 104}});
  LineClient stranger(server->callPort());
  stranger.errorCode("Authorise", {{"ID", 104}});
  std::lock_guard<std::mutex> lock(logMutex);
  const char* const expected[] = {
      R"(panel: sim\.LiftNozzle \{"Hose":1,"Pump":3\} -> ok)",
      R"(control connection \d+: sim\.HangNozzle \{"Pump":3\} -> ok)",
      R"(connection \d+: ClientLogonEx \{"ClientID":33,"ClientType":1\} -> ok)",
      R"(client 33: Authorise \{"ID":104\} -> ok)",
      R"(connection \d+: Authorise \{"ID":104\} -> error 1)",
  };
  for (const char* pattern : expected) {
    const std::regex line(pattern);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [&](const std::string& l) { return std::regex_match(l, line); }))
        << pattern;
  }
  // The token is never written, and the panel's own presentation of it names the panel.
  for (const auto& line : logLines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "panel: sim.Authenticate -> ok"), logLines.end());
}

TEST_F(PanelTest, OpenStreamsAreCountedAndAClosedOneFreesItsPlace) {
  auto first = std::make_unique<StreamReader>(panel->port(), kToken);
  StreamReader second(panel->port(), kToken);
  ASSERT_TRUE(first->nextState().is_object());
  ASSERT_TRUE(second.nextState().is_object());
  {
    StreamReader third(panel->port(), kToken);
    EXPECT_EQ(third.statusLine(), "HTTP/1.1 503 Service Unavailable\r");
  }
  first.reset();
  // The panel notices a closed stream when it next writes to it (within the keep-alive interval).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() < deadline) {
    StreamReader again(panel->port(), kToken);
    admitted = again.statusLine() == "HTTP/1.1 200 OK\r";
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace pomra::server::tests
