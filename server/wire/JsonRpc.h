// The wire side of a call: JSON-RPC 2.0 requests parsed and checked in one place,
// typed access to their parameters, and the reply and event lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Records.h"
#include "Types.h"

namespace pomra::server {

namespace JsonRpc {
constexpr int32_t ParseError = -32700;
constexpr int32_t InvalidRequest = -32600;
constexpr int32_t MethodNotFound = -32601;
constexpr int32_t InvalidParams = -32602;
constexpr int32_t InternalError = -32603;
}  // namespace JsonRpc

struct Request {
  nlohmann::json id;  // null when the request has none
  bool notification = false;  // no id: no reply
  std::string method;
  nlohmann::json params;  // an object, or null when the request has none
};

// A request that cannot be served: the error reply goes to `id` (null when unknown).
struct BadRequest {
  nlohmann::json id;
  int32_t code;
  std::string message;
};

// Parses one line into a request; throws BadRequest.
Request parseRequest(std::string_view line);

std::string resultLine(const nlohmann::json& id, const nlohmann::json& result);
std::string errorLine(const nlohmann::json& id, int32_t code, const std::string& message);
std::string eventLine(int64_t seq, const wire::Record& record);

// Typed access to the "params" object of a request; every failure is an
// invalid-params error that names the parameter.
class Params {
 public:
  explicit Params(const nlohmann::json& params);

  bool has(const char* name) const { return params_.contains(name); }
  int64_t integer(const char* name, int64_t min, int64_t max) const;
  int32_t int32(const char* name) const;
  int16_t int16(const char* name) const;
  int64_t int64(const char* name) const;
  double real(const char* name) const;
  bool boolean(const char* name) const;
  std::string text(const char* name, size_t maxBytes) const;

 private:
  const nlohmann::json& get(const char* name) const;
  [[noreturn]] static void invalid(const char* name, const std::string& what);

  const nlohmann::json& params_;
};

}  // namespace pomra::server
