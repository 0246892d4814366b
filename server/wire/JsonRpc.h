// The wire side of a call: JSON-RPC 2.0 requests parsed and checked in one place,
// typed access to their parameters, and the reply and event lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Types.h"
#include "pomra_codes.h"

namespace pomra::server {

// Bounds on what one line may hold, checked before the line is parsed.
constexpr size_t kMaxNesting = 32;    // arrays and objects inside one another; no request needs more than 3
constexpr size_t kMaxBatch = 64;      // requests in one batch

struct Request {
  std::string id;  // the id exactly as it came, echoed byte for byte; empty: no id (a notification)
  std::string method;
  nlohmann::json params;  // an object, or null when the request has none
  bool notification() const { return id.empty(); }
};

// A request that cannot be served: the error reply goes to `id` (its raw text; "null" when unknown).
struct BadRequest {
  std::string id;
  int32_t code;
  std::string message;
};

// One line: a single request, or a batch (a JSON array) of them. A batch entry that
// is not a valid request holds its error.
struct Message {
  struct Entry {
    std::optional<Request> request;
    std::optional<BadRequest> error;
  };
  bool batch = false;
  std::vector<Entry> entries;
};

// Parses one line; throws BadRequest when the line as a whole is refused (not JSON, a NUL
// or any byte after the value, nesting beyond kMaxNesting, an empty or oversized batch,
// or a single request that is not valid). Nothing on the way is recursive.
Message parseMessage(std::string_view line);

// Reply texts without their newline (a batch joins them); the id is raw JSON text.
std::string replyWithResult(std::string_view id, const nlohmann::json& result);
std::string replyWithError(std::string_view id, int32_t code, const std::string& message);
std::string errorLine(std::string_view id, int32_t code, const std::string& message);
// Append the line of one event (its sequence number, its type and its record, JSON text)
// in two parts: its start, up to the sequence number that each events connection counts on its
// own, and the rest, the same for every connection.
void appendEventStart(std::string& out, int64_t seq);
void appendEventRest(std::string& out, int16_t type, std::string_view record);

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
