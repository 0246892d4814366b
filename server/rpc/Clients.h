// What the endpoint needs of the connections and their logons; the network provides it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pomra::server {

using ConnectionId = uint64_t;

class Clients {
 public:
  struct Info {
    int32_t clientId;
    int16_t clientType;
    bool subscribed;
  };
  virtual ~Clients() = default;

  // The client logged on over this calls connection; none before a logon or after its end.
  virtual std::optional<int32_t> clientOf(ConnectionId calls) const = 0;
  // Ties a logon to a calls connection and returns its session token; throws a Refusal.
  virtual std::string logOn(ConnectionId calls, int32_t clientId, int16_t clientType) = 0;
  // Ends the logon of a calls connection; the connection closes once the reply is out.
  virtual void logOff(ConnectionId calls) = 0;
  // A calls connection that presented the control token may use the control methods (sim.).
  virtual void authorise(ConnectionId calls) = 0;
  virtual bool authorised(ConnectionId calls) const = 0;
  // Ties an events connection to the logon holding the session token; throws a Refusal.
  virtual void subscribe(ConnectionId events, const std::string& session) = 0;
  virtual std::vector<Info> list() const = 0;
  // Closes both connections of one logged-on client, or of every one; throws a Refusal
  // when the named client is not logged on.
  virtual void closeConnections(std::optional<int32_t> client) = 0;
  // Sends a raw line `count` times on the events connection of one client or of every one.
  virtual void sendOnEvents(std::optional<int32_t> client, const std::string& line, int64_t count) = 0;
  // Events given out since the start, whoever received them.
  virtual int64_t eventsSent() const = 0;
};

// A logged-on client as sim.State lists it.
inline nlohmann::json clientState(const Clients::Info& c) {
  return {{"ClientID", c.clientId}, {"ClientType", c.clientType}, {"Subscribed", c.subscribed}};
}

}  // namespace pomra::server
