// The output parameters of one operation, filled all or nothing from a JSON
// object (a reply's "result" or an event's "Record") whose members carry the
// parameters' names. A missing member or a value that does not fit the
// parameter's type fails the whole set and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "JsonScanner.h"
#include "Messages.h"
#include "olestr.h"

namespace pomra::library {

class Outputs {
 public:
  // Every target is the address of a variable: the exports refuse a null one.
  void add(const char* name, int16_t* target) { add(name, Kind::Int16, target); }
  void add(const char* name, int32_t* target) { add(name, Kind::Int32, target); }
  void add(const char* name, int64_t* target) { add(name, Kind::Int64, target); }
  void add(const char* name, double* target) { add(name, Kind::Float64, target); }
  void add(const char* name, BSTR* target) { add(name, Kind::Text, target); }
  // A text the library keeps for itself (UTF-8); it must be a JSON string.
  void add(const char* name, std::string* target) { add(name, Kind::Utf8, target); }

  bool empty() const { return slots_.empty(); }

  // Reads every output from the text of a JSON object and, only when all of
  // them fit, writes them to the caller's variables (out texts by the
  // release-and-replace rule). Answers 0 or BadReply. Throws std::bad_alloc
  // when memory runs out, before anything is written.
  int32_t fillFrom(std::string_view recordJson);
  // The same from an event's record as it was read on arrival.
  int32_t fillFrom(const Record& record);

  // One value as read, wherever it was read from.
  struct Scalar {
    JsonKind kind = JsonKind::Invalid;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0;
    std::string_view text;
  };

 private:
  enum class Kind { Int16, Int32, Int64, Float64, Text, Utf8 };
  struct Slot {
    const char* name;
    Kind kind;
    void* target;
    bool staged = false;
    int64_t integer = 0;
    double real = 0;
    std::u16string text;
    std::string utf8;
  };
  void add(const char* name, Kind kind, void* target) {
    slots_.push_back(Slot{name, kind, target, false, 0, 0, {}, {}});
  }
  class Index;  // finds the slot that takes a member
  // Checks one value against its slot's type and keeps it for commit().
  static bool stage(Slot& slot, const Scalar& value);
  // Writes every staged value; BadReply when one was missing.
  int32_t commit();
  std::vector<Slot> slots_;
};

// One call to the server, written as its operation hands over its arguments:
// inputs (values) go straight into the request line, as JSON parameters named
// like the operation's parameters; outputs (addresses) are kept for the reply.
class Request {
 public:
  // Starts the request line in `buffer`, reusing its memory.
  Request(const char* method, std::string& buffer) : buffer_(buffer) { writer_.begin(buffer, method); }

  void add(const char* name, int16_t value) { writer_.add(name, int64_t{value}); }
  void add(const char* name, uint16_t value) { writer_.add(name, int64_t{value}); }
  void add(const char* name, int32_t value) { writer_.add(name, int64_t{value}); }
  void add(const char* name, int64_t value) { writer_.add(name, value); }
  void add(const char* name, double value);  // a value that is not finite makes the request invalid
  void add(const char* name, BSTR text);     // an input text, sent as UTF-8
  void add(const char* name, std::string_view utf8) { writer_.add(name, utf8); }
  template <typename T>
  void add(const char* name, T* target) {
    outputs_.add(name, target);
  }

  // The whole line, numbered `id`.
  std::string_view finish(int64_t id) { return writer_.finish(buffer_, &id); }
  Outputs& outputs() { return outputs_; }
  bool valid() const { return valid_; }

 private:
  std::string& buffer_;
  RequestWriter writer_;
  Outputs outputs_;
  bool valid_ = true;
};

}  // namespace pomra::library
