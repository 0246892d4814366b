#include "JsonRpc.h"

#include <cmath>
#include <limits>

namespace pomra::server {

using nlohmann::json;

namespace {

std::string toLine(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

bool isValidId(const json& id) { return id.is_string() || id.is_number() || id.is_null(); }

}  // namespace

Request parseRequest(std::string_view line) {
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded()) throw BadRequest{nullptr, JsonRpc::ParseError, "Parse error"};
  json id = nullptr;
  if (message.is_object() && message.contains("id") && isValidId(message["id"])) id = message["id"];
  if (!message.is_object() || message.value("jsonrpc", json()) != "2.0" || !message.contains("method") ||
      !message["method"].is_string() || (message.contains("id") && !isValidId(message["id"])))
    throw BadRequest{id, JsonRpc::InvalidRequest, "Invalid Request"};
  Request request;
  request.notification = !message.contains("id");
  request.id = std::move(id);
  request.method = message["method"].get<std::string>();
  if (message.contains("params")) request.params = std::move(message["params"]);
  return request;
}

std::string resultLine(const json& id, const json& result) {
  return toLine({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string errorLine(const json& id, int32_t code, const std::string& message) {
  return toLine({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string eventLine(int64_t seq, const wire::Record& record) {
  return R"({"jsonrpc":"2.0","method":"Event","params":{"Seq":)" + std::to_string(seq) + R"(,"Type":)" +
         std::to_string(record.type) + R"(,"Record":)" +
         record.body.dump(-1, ' ', false, json::error_handler_t::replace) + "}}\n";
}

namespace {

const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}
}  // namespace

Params::Params(const json& params) : params_(params.is_null() ? emptyObject() : params) {
  if (!params_.is_object()) throw Refusal{JsonRpc::InvalidParams, "params must be an object"};
}

const json& Params::get(const char* name) const {
  auto it = params_.find(name);
  if (it == params_.end()) invalid(name, "missing");
  return *it;
}

void Params::invalid(const char* name, const std::string& what) {
  throw Refusal{JsonRpc::InvalidParams, std::string("Invalid params: ") + name + ": " + what};
}

int64_t Params::integer(const char* name, int64_t min, int64_t max) const {
  const json& v = get(name);
  if (!v.is_number_integer()) invalid(name, "expected an integer");
  const std::string range = "expected " + std::to_string(min) + " to " + std::to_string(max);
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    invalid(name, range);
  const int64_t n = v.get<int64_t>();
  if (n < min || n > max) invalid(name, range);
  return n;
}

int32_t Params::int32(const char* name) const {
  return static_cast<int32_t>(integer(name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int16_t Params::int16(const char* name) const {
  return static_cast<int16_t>(integer(name, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

int64_t Params::int64(const char* name) const {
  return integer(name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

double Params::real(const char* name) const {
  const json& v = get(name);
  if (!v.is_number()) invalid(name, "expected a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) invalid(name, "expected a finite number");
  return d;
}

bool Params::boolean(const char* name) const {
  const json& v = get(name);
  if (!v.is_boolean()) invalid(name, "expected true or false");
  return v.get<bool>();
}

std::string Params::text(const char* name, size_t maxBytes) const {
  const json& v = get(name);
  if (!v.is_string()) invalid(name, "expected a string");
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > maxBytes) invalid(name, "longer than " + std::to_string(maxBytes) + " bytes");
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) invalid(name, "control characters are not allowed");
  return s;
}

}  // namespace pomra::server
