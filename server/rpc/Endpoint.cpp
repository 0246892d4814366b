#include "Endpoint.h"

#include <algorithm>
#include <limits>

#include "Methods.h"
#include "Records.h"
#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(Result result, const std::string& detail = {}) {
  std::string message = resultText(code(result));
  if (!detail.empty()) message += ": " + detail;
  throw Refusal{code(result), message};
}

std::string brief(const json& params) {
  std::string text = params.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

constexpr const char* kFaultNames[] = {"DelayReplies", "DropReplies", "RefuseCalls", "MalformedLine", "OversizedLine"};

}  // namespace

Endpoint::Endpoint(Forecourt& forecourt, Simulation& simulation, Clients& clients, Options options, LogSink log)
    : forecourt_(forecourt), simulation_(simulation), clients_(clients), options_(options), log_(std::move(log)) {}

Reply Endpoint::call(ConnectionId connection, std::string_view line) {
  Reply reply;
  Request request;
  try {
    request = parseRequest(line);
  } catch (const BadRequest& e) {
    reply.line = errorLine(e.id, e.code, e.message);
    return reply;
  }
  const std::string& method = request.method;
  const bool simulation = method.rfind("sim.", 0) == 0;
  const std::optional<int32_t> client = clients_.clientOf(connection);
  const std::string who = client ? "client " + std::to_string(*client) + ": " : std::string("sim: ");

  json result;
  try {
    if (!simulation && takeFault(FaultKind::RefuseCalls, client)) refuse(Result::CallRefused, "fault injected");
    result = dispatch(connection, method, Params(request.params));
    if (!isQuery(method)) log(who + method + " " + brief(request.params) + " -> ok");
  } catch (const Refusal& e) {
    if (!isQuery(method)) log(who + method + " " + brief(request.params) + " -> error " + std::to_string(e.code));
    reply.line = errorLine(request.id, e.code, e.message);
    result = nullptr;
  } catch (const std::exception& e) {
    // A fault of the server's own must not end it for every client.
    log(who + method + ": internal error: " + e.what());
    reply.line = errorLine(request.id, JsonRpc::InternalError, "Internal error");
    result = nullptr;
  }
  reply.closeAfter = method == "ClientLogoff" && result.is_object();
  if (request.notification) {
    reply.line.reset();
    return reply;
  }
  if (!reply.line) reply.line = resultLine(request.id, result);
  if (!simulation) {
    if (takeFault(FaultKind::DropReplies, client)) {
      reply.line.reset();
      return reply;
    }
    if (takeFault(FaultKind::MalformedReply, client))
      reply.line = "{\"jsonrpc\":\"2.0\",\"id\":" + request.id.dump() + ",\"resu\n";
    if (takeFault(FaultKind::OversizedReply, client)) reply.line = oversizedLine();
    if (const Fault* delay = findFault(FaultKind::DelayReplies, client)) {
      reply.delayMs = delay->milliseconds;
      takeFault(FaultKind::DelayReplies, client);
    }
  }
  return reply;
}

Reply Endpoint::subscribe(ConnectionId connection, std::string_view line) {
  Reply refused;
  refused.closeAfter = true;
  try {
    const Request request = parseRequest(line);
    if (request.method != "Subscribe" || !request.params.is_object() || !request.params.contains("Session") ||
        !request.params["Session"].is_string())
      throw BadRequest{nullptr, JsonRpc::InvalidRequest, "Invalid Request: expected Subscribe with a Session"};
    clients_.subscribe(connection, request.params["Session"].get<std::string>());
    return {};
  } catch (const BadRequest& e) {
    refused.line = errorLine(nullptr, e.code, e.message);
  } catch (const Refusal& e) {
    refused.line = errorLine(nullptr, e.code, e.message);
  }
  return refused;
}

Reply Endpoint::lineTooLong() const {
  Reply reply;
  reply.line = errorLine(nullptr, JsonRpc::InvalidRequest,
                         "Invalid Request: line longer than " + std::to_string(options_.maxLineBytes) + " bytes");
  reply.closeAfter = true;
  return reply;
}

json Endpoint::dispatch(ConnectionId connection, const std::string& method, const Params& params) {
  if (method == "ClientLogonEx") return logOn(connection, params);
  if (method == "sim.Advance") {
    if (!options_.manualClock) refuse(Result::NotSupported, "the server runs on the real clock");
    simulation_.advance(params.integer("Milliseconds", 0, 3600000));
    return {{"ClockMs", forecourt_.nowMs()}};
  }
  if (method == "sim.State") return state();
  if (method == "sim.Fault") return injectFault(params);
  if (method.rfind("sim.", 0) == 0) return callForecourt(forecourt_, method, params, -1);
  if (method != "ClientLogoff" && method != "TestConnection" && !isForecourtMethod(method))
    throw Refusal{JsonRpc::MethodNotFound, "Method not found: " + method};
  const std::optional<int32_t> client = clients_.clientOf(connection);
  if (!client) refuse(Result::NotConnected, "log on with ClientLogonEx first");
  if (method == "ClientLogoff") {
    clients_.logOff(connection);
    return json::object();
  }
  if (method == "TestConnection") return json::object();
  return callForecourt(forecourt_, method, params, *client);
}

json Endpoint::logOn(ConnectionId connection, const Params& params) {
  if (clients_.clientOf(connection)) refuse(Result::AlreadyConnected);
  const auto clientId = static_cast<int32_t>(params.integer("ClientID", 1, std::numeric_limits<int32_t>::max()));
  const auto clientType = static_cast<int16_t>(params.integer("ClientType", 1, 32767));
  return {{"Session", clients_.logOn(connection, clientId, clientType)}};
}

json Endpoint::state() const {
  json s = wire::state(forecourt_);
  json clients = json::array();
  for (const auto& c : clients_.list())
    clients.push_back({{"ClientID", c.clientId}, {"ClientType", c.clientType}, {"Subscribed", c.subscribed}});
  s["Clients"] = clients;
  json pending = json::array();
  for (const auto& f : faults_)
    pending.push_back({{"Kind", kFaultNames[static_cast<int>(f.kind)]},
                       {"Client", f.client ? json(*f.client) : json(nullptr)},
                       {"Remaining", f.remaining},
                       {"Milliseconds", f.milliseconds}});
  s["Faults"] = pending;
  return s;
}

// ------------------------------------------------------------------ faults

const Endpoint::Fault* Endpoint::findFault(FaultKind kind, std::optional<int32_t> client) const {
  for (const auto& f : faults_)
    if (f.kind == kind && (!f.client || f.client == client)) return &f;
  return nullptr;
}

bool Endpoint::takeFault(FaultKind kind, std::optional<int32_t> client) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind || (it->client && it->client != client)) continue;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

std::string Endpoint::oversizedLine() const {
  return std::string(R"({"jsonrpc":"2.0","method":"Event","params":{"Padding":")") +
         std::string(options_.maxLineBytes + 16, 'x') + "\"}}\n";
}

json Endpoint::injectFault(const Params& params) {
  const std::string kind = params.text("Kind", 32);
  std::optional<int32_t> client;
  if (params.has("Client")) client = static_cast<int32_t>(params.integer("Client", 1, std::numeric_limits<int32_t>::max()));
  const int64_t count = params.has("Count") ? params.integer("Count", 0, 1000000) : 1;
  const std::string channel = params.has("Channel") ? params.text("Channel", 8) : std::string("calls");
  if (channel != "calls" && channel != "events")
    throw Refusal{JsonRpc::InvalidParams, "Invalid params: Channel: expected \"calls\" or \"events\""};
  const std::string target = client ? "client " + std::to_string(*client) : std::string("every client");

  if (kind == "Clear") {
    faults_.clear();
  } else if (kind == "DelayReplies") {
    const int64_t ms = params.integer("Milliseconds", 1, 600000);
    faults_.push_back({FaultKind::DelayReplies, client, count, ms});
  } else if (kind == "DropReplies") {
    faults_.push_back({FaultKind::DropReplies, client, count, 0});
  } else if (kind == "RefuseCalls") {
    faults_.push_back({FaultKind::RefuseCalls, client, count, 0});
  } else if (kind == "CloseConnection") {
    clients_.closeConnections(client);
  } else if (kind == "MalformedLine" || kind == "OversizedLine") {
    const bool malformed = kind == "MalformedLine";
    if (channel == "calls") {
      faults_.push_back({malformed ? FaultKind::MalformedReply : FaultKind::OversizedReply, client, count, 0});
    } else {
      clients_.sendOnEvents(client,
                            malformed ? std::string("{\"jsonrpc\":\"2.0\",\"method\":\"Event\",\"params\":{\"Seq\":\n")
                                      : oversizedLine(),
                            std::max<int64_t>(count, 1));
    }
  } else {
    throw Refusal{JsonRpc::InvalidParams, "Invalid params: Kind: unknown fault " + kind};
  }
  log("fault injected: " + kind + " for " + target);
  return json::object();
}

}  // namespace pomra::server
