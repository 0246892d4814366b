/*
 * Turns one received line into the reply to send back, with call() for the calls port and
 * subscribe() for the events port. A line of calls is parsed into entries, and serve() runs each
 * through dispatch(), which checks access and then runs the method's handler. Refusals travel up
 * as exceptions and become error replies in serve(). The replies are then joined into one line,
 * and only after that are injected reply faults applied to it.
 */
#include "Endpoint.h"

#include <algorithm>
#include <utility>

#include "pomra_codes.h"

namespace pomra::server {

using nlohmann::json;

namespace {

// Invalid UTF-8 is replaced rather than thrown on. serve() logs "ok" inside its try block, so a
// throw here would turn a call that has already taken effect into an internal error.
std::string brief(const json& params) {
  std::string text = params.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

// Injected faults touch only the client library's methods.
bool sparedByFaults(const Method* method) { return method && method->family != Family::Client; }

// Points the endpoint at the reply of the line it serves, for as long as it serves it.
class ServingReply {
 public:
  // exchange() stores the new pointer and hands back the previous one, so a call served inside
  // another puts the outer reply back when it ends. The reply must outlive this object, which is
  // why call() declares it first.
  ServingReply(Reply*& slot, Reply& reply) : slot_(slot), outer_(std::exchange(slot, &reply)) {}
  ~ServingReply() { slot_ = outer_; }
  ServingReply(const ServingReply&) = delete;
  ServingReply& operator=(const ServingReply&) = delete;

 private:
  Reply*& slot_;
  Reply* outer_;
};

}  // namespace

// An empty report becomes a function that does nothing, so report_ can be called without a check.
// The callback given to faults_ captures this, so the endpoint has to stay at its address.
Endpoint::Endpoint(Forecourt& forecourt, Simulation& simulation, Clients& clients, const ControlToken& token,
                   Options options, LogSink log, Report report)
    : forecourt_(forecourt),
      simulation_(simulation),
      clients_(clients),
      token_(token),
      options_(options),
      log_(std::move(log)),
      report_(report ? std::move(report) : Report([](const Change&) {})),
      faults_(options.maxLineBytes, [this] { report_(change::FaultsChanged{}); }) {}

Reply Endpoint::call(ConnectionId connection, std::string_view line) {
  Reply reply;
  const ServingReply serving(serving_, reply);  // the commits its handlers' changes ask for are its own
  Message message;
  try {
    message = parseMessage(line);
  } catch (const BadRequest& e) {
    reply.line = errorLine(e.id, e.code, e.message);
    return reply;
  }
  std::vector<std::string> replies;
  bool sparedOnly = true;  // injected faults spare the control methods and rpc.discover
  for (auto& entry : message.entries) {
    // A bad entry gets its own error, and the rest of the batch is still served.
    if (entry.error) {
      replies.push_back(replyWithError(entry.error->id, entry.error->code, entry.error->message));
      sparedOnly = false;
      continue;
    }
    const Method* method = findMethod(entry.request->method);
    sparedOnly = sparedOnly && sparedByFaults(method);
    if (auto text = serve(connection, method, *entry.request, reply.closeAfter)) replies.push_back(std::move(*text));
  }
  if (replies.empty()) return reply;  // notifications only
  if (message.batch) {
    std::string batch = "[";
    // Only the opening bracket is there before the first reply, so the comma starts with the
    // second: replies a and b give [a,b].
    for (const auto& text : replies) batch += (batch.size() > 1 ? "," : "") + text;
    reply.line = batch + "]\n";
  } else {
    reply.line = std::move(replies.front());
    reply.line->push_back('\n');
  }
  // The client is looked up again after all entries have run, so a logon or logoff in this very
  // line already counts. One entry that is not spared is enough to expose the whole batch to the
  // faults.
  if (!sparedOnly && !faults_.empty()) {
    const auto& first = message.entries.front();
    applyReplyFaults(reply, clients_.clientOf(connection),
                     first.request && !first.request->notification() ? first.request->id : std::string("null"));
  }
  return reply;
}

// A client number takes precedence over the connection, so after a logon the log says "client 3"
// and not "connection 7".
std::string Endpoint::caller(ConnectionId connection, std::optional<int32_t> client) const {
  if (client) return "client " + std::to_string(*client);
  if (connection == kInProcess) return "panel";
  return (clients_.authorised(connection) ? "control connection " : "connection ") + std::to_string(connection);
}

std::optional<std::string> Endpoint::serve(ConnectionId connection, const Method* method, Request& request,
                                           bool& closeAfter) {
  const std::string& name = request.method;
  Call call{forecourt_, simulation_, clients_,   faults_, token_, options_.manualClock,
            report_,    connection, clients_.clientOf(connection), recordings_, options_.scenarios};
  // Queries are not logged; the line of any other call is only written when it is logged.
  const auto logCall = [&](const std::string& outcome) {
    // An unknown method has no row and is therefore logged.
    if (method && !method->changes) return;
    // A request that carries a secret (the control token) is logged without its parameters.
    const bool secret = method && std::any_of(method->params.begin(), method->params.end(),
                                              [](const Field& f) { return f.secret; });
    const std::string what = secret ? name : name + " " + brief(request.params);
    log(caller(connection, call.client) + ": " + what + " -> " + outcome);
  };
  std::optional<std::string> error;
  json result;
  try {
    // Comes before dispatch(), so an injected refusal wins over the access check and the handler
    // never runs. The spared test stands first so that a spared method does not use up a fault.
    if (!sparedByFaults(method) && faults_.take(Faults::Kind::RefuseCalls, call.client))
      refuse(Result::CallRefused, "fault injected");
    result = dispatch(method, name, call, Params(request.params));
    logCall("ok");
  } catch (const Refusal& e) {
    logCall("error " + std::to_string(e.code));
    error = replyWithError(request.notification() ? "null" : request.id, e.code, e.message);
  } catch (const std::exception& e) {
    // A fault of the server's own must not end it for every client.
    log(caller(connection, call.client) + ": " + name + ": internal error: " + e.what());
    error = replyWithError(request.notification() ? "null" : request.id, JsonRpc::InternalError, "Internal error");
  }
  // Stands before the return for notifications, so a successful logoff sent without an id closes
  // the connection too.
  if (name == "ClientLogoff" && !error) closeAfter = true;
  if (request.notification()) return std::nullopt;
  return error ? *error : replyWithResult(request.id, result);
}

json Endpoint::dispatch(const Method* method, const std::string& name, Call& call, const Params& params) {
  // A method of the events port is answered here as if it did not exist.
  if (!method || method->port != Port::Calls) throw Refusal{JsonRpc::MethodNotFound, "Method not found: " + name};
  switch (method->access) {
    case Access::Anyone:
      break;
    case Access::LoggedOn:
      if (!call.client) refuse(Result::NotConnected, "log on with ClientLogonEx first");
      break;
    case Access::ControlToken:
      if (!clients_.authorised(call.connection))
        throw Refusal{JsonRpc::Unauthorised,
                      "Unauthorised: the control methods (sim.) need the control token; present it first with "
                      "sim.Authenticate {\"Token\": \"...\"} (the server names its file on stderr at start-up)"};
      break;
  }
  // While the handler runs, the records it causes are its own (checkEvent); a code it
  // refuses with must be one its row lists.
  const RunningMethod running(*method);
  try {
    return method->handler(call, params);
  } catch (const Refusal& e) {
    // Only refusals from the handler are checked against the row; those of the access checks above
    // are thrown outside this try. The bare throw passes the same refusal on to serve().
    checkRefusal(*method, e.code);
    throw;
  }
}

void Endpoint::applyReplyFaults(Reply& reply, std::optional<int32_t> client, const std::string& id) {
  using Kind = Faults::Kind;
  // A dropped reply returns at once, so the faults below are not taken and remain for a later
  // reply. When both a malformed and an oversized reply are due, both are taken and the oversized
  // line is the one sent.
  if (faults_.take(Kind::DropReplies, client)) {
    reply.line.reset();
    return;
  }
  if (faults_.take(Kind::MalformedReply, client)) reply.line = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"resu\n";
  if (faults_.take(Kind::OversizedReply, client)) reply.line = faults_.oversizedLine();
  reply.delayMs = faults_.takeDelay(client);
}

Reply Endpoint::subscribe(ConnectionId connection, std::string_view line) {
  Reply refused;
  refused.closeAfter = true;
  try {
    const Message message = parseMessage(line);
    const auto& request = message.entries.front().request;
    // Each test guards the next: the request must exist before it is read, and Session must be
    // present before operator[], which on a const json requires the key.
    if (message.batch || !request || request->method != "Subscribe" || !request->params.is_object() ||
        !request->params.contains("Session") || !request->params["Session"].is_string())
      throw BadRequest{"null", JsonRpc::InvalidRequest, "Invalid Request: expected Subscribe with a Session"};
    clients_.subscribe(connection, request->params["Session"].get<std::string>());
    // Success sends no line and returns a default Reply; only the refusals below carry closeAfter.
    return {};
  } catch (const BadRequest& e) {
    refused.line = errorLine("null", e.code, e.message);
  } catch (const Refusal& e) {
    refused.line = errorLine("null", e.code, e.message);
  }
  return refused;
}

// The id is null because the line is refused without being parsed.
Reply Endpoint::lineTooLong() const {
  Reply reply;
  reply.line = errorLine("null", JsonRpc::InvalidRequest,
                         "Invalid Request: line longer than " + std::to_string(options_.maxLineBytes) + " bytes");
  reply.closeAfter = true;
  return reply;
}

}  // namespace pomra::server
