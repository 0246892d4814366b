// The output parameters of one operation, filled all or nothing from a JSON
// object (a reply's "result" or an event's "Record") whose members carry the
// parameters' names. A missing member or a value that does not fit the
// parameter's type fails the whole set and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "JsonScanner.h"
#include "olestr.h"

namespace pomra::library {

class Outputs {
 public:
  // An output the caller did not ask for (a null address) is skipped.
  void add(const char* name, int16_t* target) { add(name, Kind::Int16, target); }
  void add(const char* name, int32_t* target) { add(name, Kind::Int32, target); }
  void add(const char* name, int64_t* target) { add(name, Kind::Int64, target); }
  void add(const char* name, double* target) { add(name, Kind::Float64, target); }
  void add(const char* name, BSTR* target) { add(name, Kind::Text, target); }

  bool empty() const { return slots_.empty(); }

  // Reads every output from `record` and, only when all of them fit, writes
  // them to the caller's variables (out texts by the release-and-replace
  // rule). Answers 0 or BadReply. Throws std::bad_alloc when memory runs out,
  // before anything is written.
  int32_t fillFrom(const nlohmann::json& record);
  // The same from the text of a JSON object, read with JsonScanner.
  int32_t fillFrom(std::string_view recordJson);

 private:
  enum class Kind { Int16, Int32, Int64, Float64, Text };
  struct Slot {
    const char* name;
    Kind kind;
    void* target;
    bool staged = false;
    int64_t integer = 0;
    double real = 0;
    std::u16string text;
  };
  void add(const char* name, Kind kind, void* target) {
    if (target != nullptr) slots_.push_back(Slot{name, kind, target, false, 0, 0, {}});
  }
  // Checks one value against its slot's type and keeps it for commit().
  static bool stage(Slot& slot, const JsonScalar& value);
  // Writes every staged value; BadReply when one was missing.
  int32_t commit();
  std::vector<Slot> slots_;
};

// One call to the server: its method, its inputs as JSON parameters named like
// the operation's parameters, and its outputs. Overloads tell inputs (values)
// from outputs (addresses), so an operation's whole argument list can be
// handed over parameter by parameter.
class Request {
 public:
  explicit Request(const char* method) : method_(method), params_(nlohmann::json::object()) {}

  void add(const char* name, int16_t value) { params_[name] = value; }
  void add(const char* name, uint16_t value) { params_[name] = value; }
  void add(const char* name, int32_t value) { params_[name] = value; }
  void add(const char* name, int64_t value) { params_[name] = value; }
  void add(const char* name, double value);  // a value that is not finite makes the request invalid
  void add(const char* name, BSTR text);     // an input text, sent as UTF-8
  template <typename T>
  void add(const char* name, T* target) {
    outputs_.add(name, target);
  }

  const char* method() const { return method_; }
  const nlohmann::json& params() const { return params_; }
  Outputs& outputs() { return outputs_; }
  bool valid() const { return valid_; }

 private:
  const char* method_;
  nlohmann::json params_;
  Outputs outputs_;
  bool valid_ = true;
};

}  // namespace pomra::library
