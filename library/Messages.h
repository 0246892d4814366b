// The wire's messages as the library writes and reads them, with no document
// tree: requests are written straight into a reused buffer, and replies and
// event notifications are read in one pass with JsonScanner. Every line must
// hold exactly one JSON value and nothing after it but white space (a NUL or
// any other byte after the value makes the line bad).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "JsonScanner.h"

namespace pomra::library {

class Outputs;

// Writes one request line: {"jsonrpc":"2.0","method":M,"params":{...},"id":N}.
// The members' order means nothing in JSON; the id goes last so that a request
// can be written, inputs and all, before the session numbers it.
class RequestWriter {
 public:
  // Starts a request in `buffer`, dropping what it held but not its memory.
  void begin(std::string& buffer, std::string_view method);
  void add(const char* name, int64_t value);
  void add(const char* name, double value);  // finite values only
  void add(const char* name, std::string_view utf8);
  // Closes the request with its id (none for a notification) and the newline.
  std::string_view finish(std::string& buffer, const int64_t* id);

 private:
  void name(const char* name);
  std::string* out_ = nullptr;
  bool firstParam_ = true;
};

// Appends `utf8` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view utf8);

// How one line read from the calls connection relates to the call waiting for it.
enum class ReplyKind {
  Ours,  // the reply to this call (or an error the server could not tie to an id)
  Late,  // the reply to an earlier call that timed out: skip it
  Bad,   // not a reply to any call of ours
};

// Reads a reply line for the call numbered `id`. For Ours, `result` is the
// call's result code, and on success `outputs` are filled from the reply's
// "result" object (all or nothing).
ReplyKind readReply(std::string_view line, int64_t id, Outputs& outputs, int32_t& result);

// One member of an event's record; its key and text are kept in the record's
// storage. 16 bytes, so that a queued record costs little more than its text.
struct RecordMember {
  uint32_t keyOffset = 0;
  uint16_t keyLength = 0;
  JsonKind kind = JsonKind::Invalid;  // Object and Array stand for any nested value
  bool boolean = false;
  union {
    int64_t integer;         // JsonKind::Integer
    uint64_t unsignedValue;  // JsonKind::Unsigned
    double real;             // JsonKind::Real
    struct {
      uint32_t offset;
      uint32_t length;
    } text;                  // JsonKind::String
  } value{};
};

// An event's record, read once as it arrives; a fetch takes its outputs from
// here without reading the text again.
struct Record {
  std::string storage;  // the members' keys and texts, unescaped UTF-8
  std::vector<RecordMember> members;

  std::string_view key(const RecordMember& m) const { return {storage.data() + m.keyOffset, m.keyLength}; }
  std::string_view text(const RecordMember& m) const {
    return {storage.data() + m.value.text.offset, m.value.text.length};
  }
  // The memory the record holds, for the queue's bound in bytes.
  std::size_t bytes() const { return storage.capacity() + members.capacity() * sizeof(RecordMember); }
};

// One line read from the events connection.
struct Notification {
  enum class Kind {
    Event,    // an event: seq, type and record are set
    Other,    // a notification we do not use
    Refused,  // an error line: the server refused the subscription with `refusedWith`
    Bad,      // malformed, or an event without a usable Seq, Type or Record
  };
  Kind kind = Kind::Bad;
  int64_t seq = 0;
  int16_t type = 0;
  int32_t refusedWith = 0;
  Record record;
};

// Reads a notification line into `out` (its record's memory is reused).
void readNotification(std::string_view line, Notification& out);

// The library's result code for a JSON-RPC error code.
int32_t resultFromErrorCode(int64_t errorCode);

}  // namespace pomra::library
