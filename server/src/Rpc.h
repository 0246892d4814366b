// The call methods of the forecourt: parameter checks and dispatch to the model.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Forecourt.h"

namespace pomra::server {

namespace JsonRpc {
constexpr int32_t ParseError = -32700;
constexpr int32_t InvalidRequest = -32600;
constexpr int32_t MethodNotFound = -32601;
constexpr int32_t InvalidParams = -32602;
constexpr int32_t InternalError = -32603;
}  // namespace JsonRpc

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

// True for the methods that call() below answers.
bool isForecourtMethod(const std::string& method);

// Runs one forecourt method for a client (clientId -1 for the sim. methods) and
// returns its result object; throws RpcError. A method that fails changes nothing.
nlohmann::json callForecourt(Forecourt& forecourt, const std::string& method, const Params& params, int32_t clientId);

// True when the method only reads: such calls are not written to the log.
bool isQuery(const std::string& method);

}  // namespace pomra::server
