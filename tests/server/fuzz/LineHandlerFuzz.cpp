// libFuzzer target: the server's line handler against a fresh station. Each input is
// split into lines and fed to the endpoint as calls from a connection that presented
// the control token, from one that did not, and as the Subscribe of an events connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "ControlToken.h"
#include "Endpoint.h"
#include "Forecourt.h"
#include "Simulation.h"
#include "StationFile.h"

namespace pomra::server {
namespace {

// Logons as the network keeps them, without a network.
class FakeClients final : public Clients {
 public:
  // The explicit optional gives both branches of the conditional a common type, which nullopt and
  // a plain integer lack.
  std::optional<int32_t> clientOf(ConnectionId calls) const override {
    auto it = logons_.find(calls);
    return it == logons_.end() ? std::nullopt : std::optional<int32_t>(it->second.first);
  }
  // The map is keyed by connection, so a client ID in use is found by scanning the values, and is
  // refused even when the same connection holds it. Logging on again under a free ID replaces the
  // connection's earlier logon. The session text depends only on the connection: connection 2 gets
  // "session-2".
  std::string logOn(ConnectionId calls, int32_t clientId, int16_t clientType) override {
    for (const auto& [connection, logon] : logons_)
      if (logon.first == clientId) throw Refusal{8, "taken"};
    logons_[calls] = {clientId, clientType};
    return "session-" + std::to_string(calls);
  }
  void logOff(ConnectionId calls) override { logons_.erase(calls); }
  // No sessions are stored: the text is rebuilt from the current logons, so a session stops being
  // accepted as soon as its connection logs off.
  void subscribe(ConnectionId, const std::string& session) override {
    for (const auto& [connection, logon] : logons_)
      if (session == "session-" + std::to_string(connection)) return;
    throw Refusal{1, "unknown session"};
  }
  std::vector<Info> list() const override {
    std::vector<Info> list;
    for (const auto& [connection, logon] : logons_) list.push_back({logon.first, logon.second, false});
    return list;
  }
  // Only the refusal is imitated. Logons stay as they are, and a call without a client does
  // nothing.
  void closeConnections(std::optional<int32_t> client) override {
    if (client && !std::any_of(logons_.begin(), logons_.end(), [&](const auto& l) { return l.second.first == *client; }))
      throw Refusal{10, "no such client"};
  }
  void sendOnEvents(std::optional<int32_t>, const std::string&, int64_t) override {}
  // Kept apart from the logons, so logging off does not withdraw it.
  void authorise(ConnectionId calls) override { authorised_.insert(calls); }
  bool authorised(ConnectionId calls) const override { return authorised_.count(calls) != 0; }
  int64_t eventsSent() const override { return 0; }

 private:
  std::map<ConnectionId, std::pair<int32_t, int16_t>> logons_;
  std::set<ConnectionId> authorised_;
};

const Station& station() {
  static const Station s = builtInStation();
  return s;
}

}  // namespace
}  // namespace pomra::server

// The forecourt, simulation, clients and endpoint are rebuilt for each input, so no logon or pump
// state carries over from an earlier one. Only the constant token and station are shared between
// runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pomra::server;
  static const ControlToken token("fuzz-control-token-0123456789abcdef");
  Forecourt forecourt(station(), 45658.0, 1, nullptr, nullptr);
  Simulation simulation(forecourt, TrafficOptions{});
  FakeClients clients;
  // Authorised directly, so that inputs reach the control methods without having to contain the
  // token.
  clients.authorise(1);
  Endpoint endpoint(forecourt, simulation, clients, token, Endpoint::Options{true, pomra::Defaults::MaxLineBytes}, nullptr);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0, n = 0;
  // The <= also yields the empty piece after a final newline: "a\n" gives "a" and then "", and an
  // empty input still gives one empty line.
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    // Lines take turns by position: the first, fourth and seventh go to connection 1, so an
    // input's line order also decides who sends what.
    switch (n++ % 3) {
      case 0: endpoint.call(1, line); break;
      case 1: endpoint.call(2, line); break;
      default: endpoint.subscribe(3, line); break;
    }
    start = end + 1;
  }
  return 0;
}
