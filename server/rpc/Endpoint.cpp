#include "Endpoint.h"

#include <algorithm>
#include <limits>

#include "Methods.h"
#include "Records.h"
#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {

std::string brief(const json& params) {
  std::string text = params.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

bool isSimulation(const std::string& method) { return method.rfind("sim.", 0) == 0; }

constexpr const char* kFaultNames[] = {"DelayReplies", "DropReplies", "RefuseCalls", "MalformedLine", "OversizedLine"};

}  // namespace

Endpoint::Endpoint(Forecourt& forecourt, Simulation& simulation, Clients& clients, const ControlToken& token,
                   Options options, LogSink log)
    : forecourt_(forecourt),
      simulation_(simulation),
      clients_(clients),
      token_(token),
      options_(options),
      log_(std::move(log)) {}

Reply Endpoint::call(ConnectionId connection, std::string_view line) {
  Reply reply;
  Message message;
  try {
    message = parseMessage(line);
  } catch (const BadRequest& e) {
    reply.line = errorLine(e.id, e.code, e.message);
    return reply;
  }
  std::vector<std::string> replies;
  bool simulationOnly = true;  // injected faults spare the control methods
  for (auto& entry : message.entries) {
    if (entry.error) {
      replies.push_back(replyWithError(entry.error->id, entry.error->code, entry.error->message));
      simulationOnly = false;
      continue;
    }
    simulationOnly = simulationOnly && isSimulation(entry.request->method);
    if (auto text = serve(connection, *entry.request, reply.closeAfter)) replies.push_back(std::move(*text));
  }
  if (replies.empty()) return reply;  // notifications only
  if (message.batch) {
    std::string batch = "[";
    for (const auto& text : replies) batch += (batch.size() > 1 ? "," : "") + text;
    reply.line = batch + "]\n";
  } else {
    reply.line = std::move(replies.front());
    reply.line->push_back('\n');
  }
  if (!simulationOnly && !faults_.empty()) {
    const auto& first = message.entries.front();
    applyReplyFaults(reply, clients_.clientOf(connection),
                     first.request && !first.request->notification() ? first.request->id : std::string("null"));
  }
  return reply;
}

std::optional<std::string> Endpoint::serve(ConnectionId connection, Request& request, bool& closeAfter) {
  const std::string& method = request.method;
  const std::optional<int32_t> client = clients_.clientOf(connection);
  // Queries are not logged; the line of any other call is only written when it is logged.
  const auto who = [&] { return client ? "client " + std::to_string(*client) + ": " : std::string("sim: "); };
  const auto logCall = [&](const std::string& outcome) {
    if (isQuery(method)) return;
    // The token is a secret: its request is logged without its parameters.
    const std::string what = method == "sim.Authenticate" ? method : method + " " + brief(request.params);
    log(who() + what + " -> " + outcome);
  };
  std::optional<std::string> error;
  json result;
  try {
    if (!isSimulation(method) && takeFault(FaultKind::RefuseCalls, client)) refuse(Result::CallRefused, "fault injected");
    result = dispatch(connection, client, method, Params(request.params));
    logCall("ok");
  } catch (const Refusal& e) {
    logCall("error " + std::to_string(e.code));
    error = replyWithError(request.notification() ? "null" : request.id, e.code, e.message);
  } catch (const std::exception& e) {
    // A fault of the server's own must not end it for every client.
    log(who() + method + ": internal error: " + e.what());
    error = replyWithError(request.notification() ? "null" : request.id, JsonRpc::InternalError, "Internal error");
  }
  if (method == "ClientLogoff" && !error) closeAfter = true;
  if (request.notification()) return std::nullopt;
  return error ? *error : replyWithResult(request.id, result);
}

void Endpoint::applyReplyFaults(Reply& reply, std::optional<int32_t> client, const std::string& id) {
  if (takeFault(FaultKind::DropReplies, client)) {
    reply.line.reset();
    return;
  }
  if (takeFault(FaultKind::MalformedReply, client)) reply.line = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"resu\n";
  if (takeFault(FaultKind::OversizedReply, client)) reply.line = oversizedLine();
  if (const Fault* delay = findFault(FaultKind::DelayReplies, client)) {
    reply.delayMs = delay->milliseconds;
    takeFault(FaultKind::DelayReplies, client);
  }
}

Reply Endpoint::subscribe(ConnectionId connection, std::string_view line) {
  Reply refused;
  refused.closeAfter = true;
  try {
    const Message message = parseMessage(line);
    const auto& request = message.entries.front().request;
    if (message.batch || !request || request->method != "Subscribe" || !request->params.is_object() ||
        !request->params.contains("Session") || !request->params["Session"].is_string())
      throw BadRequest{"null", JsonRpc::InvalidRequest, "Invalid Request: expected Subscribe with a Session"};
    clients_.subscribe(connection, request->params["Session"].get<std::string>());
    return {};
  } catch (const BadRequest& e) {
    refused.line = errorLine("null", e.code, e.message);
  } catch (const Refusal& e) {
    refused.line = errorLine("null", e.code, e.message);
  }
  return refused;
}

Reply Endpoint::lineTooLong() const {
  Reply reply;
  reply.line = errorLine("null", JsonRpc::InvalidRequest,
                         "Invalid Request: line longer than " + std::to_string(options_.maxLineBytes) + " bytes");
  reply.closeAfter = true;
  return reply;
}

json Endpoint::dispatch(ConnectionId connection, std::optional<int32_t> client, const std::string& method,
                        const Params& params) {
  if (method == "ClientLogonEx") return logOn(connection, params);
  if (isSimulation(method)) {
    if (method == "sim.Authenticate") {
      if (!token_.matches(params.text("Token", 256)))
        throw Refusal{JsonRpc::Unauthorised, "Unauthorised: not the control token"};
      clients_.authorise(connection);
      return json::object();
    }
    if (!clients_.authorised(connection))
      throw Refusal{JsonRpc::Unauthorised,
                    "Unauthorised: the control methods (sim.) need the control token; present it first with "
                    "sim.Authenticate {\"Token\": \"...\"} (the server names its file on stderr at start-up)"};
    if (method == "sim.Advance") {
      if (!options_.manualClock) refuse(Result::NotSupported, "the server runs on the real clock");
      simulation_.advance(params.integer("Milliseconds", 0, 3600000));
      return {{"ClockMs", forecourt_.nowMs()}};
    }
    if (method == "sim.SetTraffic") {
      const bool on = params.boolean("On");
      double rate = simulation_.traffic().customersPerMinute;
      if (params.has("Rate")) {
        rate = params.real("Rate");
        if (rate <= 0 || rate > 600) throw Refusal{JsonRpc::InvalidParams, "Invalid params: Rate: above 0, at most 600"};
      }
      simulation_.setTraffic(on, rate);
      log("traffic " + std::string(on ? "on" : "off") + ", " + std::to_string(rate) + " customers per minute");
      return json::object();
    }
    if (method == "sim.State") return state();
    if (method == "sim.Fault") return injectFault(params);
    return callForecourt(forecourt_, method, params, -1);
  }
  if (method != "ClientLogoff" && method != "TestConnection" && !isForecourtMethod(method))
    throw Refusal{JsonRpc::MethodNotFound, "Method not found: " + method};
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
  s["Traffic"] = {{"On", simulation_.trafficOn()}, {"CustomersPerMinute", simulation_.traffic().customersPerMinute}};
  s["ManualClock"] = options_.manualClock;
  s["EventsSent"] = clients_.eventsSent();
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

  const bool adds = kind == "DelayReplies" || kind == "DropReplies" || kind == "RefuseCalls" ||
                    ((kind == "MalformedLine" || kind == "OversizedLine") && channel == "calls");
  if (adds && faults_.size() >= kMaxFaults)
    refuse(Result::CallRefused, std::to_string(kMaxFaults) + " faults are pending already; clear them first");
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
