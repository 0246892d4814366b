/*
 * Turns calls into JSON-RPC request lines, and the server's lines back into results and events. A
 * request goes through begin, its add calls and finish, in that order, on one buffer the caller
 * owns. On the way back one JsonScanner pass gathers what a line says in local variables, and a
 * line is accepted only after it has been read to its end, so its members may come in whatever
 * order. readReply then hands the text of "result" to Outputs, while readNotification copies an
 * event's record into storage of its own, which outlives the line.
 */
#include "Messages.h"

#include <charconv>
#include <limits>

#include "Outputs.h"
#include "pomra_codes.h"

namespace pomra::library {
namespace {

// The range is checked before the cast because narrowing could turn a foreign number into a known
// one: 4294967296 is 2^32, whose low 32 bits are 0.
bool isKnownResult(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
  return resultText(static_cast<int32_t>(value)) != nullptr;
}

template <typename T>
void appendNumber(std::string& out, T value) {
  // Room enough for the longest int64_t (20 characters with its sign) and the shortest form of a
  // double (at most 24). to_chars writes no terminator, hence the append up to its end pointer.
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

// ---- Requests ------------------------------------------------------------------

void appendJsonString(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are copied in runs, not one by one: a run is flushed when an escape
  // interrupts it and once more after the loop.
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The unsigned type matters here: UTF-8 bytes from 0x80 up would be negative as a signed char,
    // fall below 0x20 and be escaped one by one.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(utf8.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(utf8.data() + plain, utf8.size() - plain);
  out.push_back('"');
}

// Leaves the "params" object open for the add calls and keeps a pointer to `buffer`, which must
// therefore stay alive and in place until finish.
void RequestWriter::begin(std::string& buffer, std::string_view method) {
  out_ = &buffer;
  buffer.clear();
  buffer += R"({"jsonrpc":"2.0","method":)";
  appendJsonString(buffer, method);
  buffer += R"(,"params":{)";
  firstParam_ = true;
}

void RequestWriter::name(const char* name) {
  if (!firstParam_) out_->push_back(',');
  firstParam_ = false;
  appendJsonString(*out_, name);
  out_->push_back(':');
}

void RequestWriter::add(const char* name, int64_t value) {
  this->name(name);
  appendNumber(*out_, value);
}

void RequestWriter::add(const char* name, double value) {
  this->name(name);
  // Marks where this number begins, so that the search below cannot find a point or an "e" in the
  // text before it. 2.0 is written as "2" and becomes "2.0"; 1e+30 already has its "e" and stays.
  const std::size_t start = out_->size();
  appendNumber(*out_, value);
  // The shortest form of a whole number has no point; keep it a JSON real.
  if (out_->find_first_of(".e", start) == std::string::npos) *out_ += ".0";
}

void RequestWriter::add(const char* name, std::string_view utf8) {
  this->name(name);
  appendJsonString(*out_, utf8);
}

// `buffer` must be the one given to begin. The first brace closes "params", the last one the
// request. The returned view points into `buffer` and holds until that is next changed.
std::string_view RequestWriter::finish(std::string& buffer, const int64_t* id) {
  buffer.push_back('}');
  if (id != nullptr) {
    buffer += R"(,"id":)";
    appendNumber(buffer, *id);
  }
  buffer += "}\n";
  out_ = nullptr;
  return buffer;
}

// ---- Replies -------------------------------------------------------------------

int32_t resultFromErrorCode(int64_t errorCode) {
  // The protocol's own codes are translated first; what remains is taken as one of the library's
  // result codes, if the table knows it.
  switch (errorCode) {
    case JsonRpc::ParseError:      // the server could not parse what we sent
    case JsonRpc::InvalidRequest:  // ... or found it no valid request
      return code(Result::InternalError);
    case JsonRpc::MethodNotFound:
      return code(Result::NotSupported);
    case JsonRpc::InvalidParams:
      return code(Result::InvalidParameter);
    default:
      break;
  }
  // A failure must never read as success, and a code outside our table has
  // no explanation: both count as a refused call.
  if (errorCode == 0 || !isKnownResult(errorCode)) return code(Result::CallRefused);
  return static_cast<int32_t>(errorCode);
}

ReplyKind readReply(std::string_view line, int64_t id, Outputs& outputs, int32_t& result) {
  enum class Id { Missing, Null, Integer, Other };
  enum class Error { Missing, NotObject, NoCode, Coded };
  Id idKind = Id::Missing;
  int64_t replyId = 0;
  Error error = Error::Missing;
  int32_t errorResult = 0;
  std::size_t resultBegin = 0;
  // Zero can serve as "absent" because a value inside the object ends past offset 0.
  std::size_t resultEnd = 0;  // 0: no "result" member

  JsonScanner scanner(line);
  std::string key;
  JsonScalar value;
  if (!scanner.beginObject()) return ReplyKind::Bad;
  while (scanner.nextMember(key)) {
    if (key == "id") {
      if (!scanner.readScalar(value)) {
        // A nested value is no scalar, yet the line may still be well formed, so it is stepped
        // over and the id counts as Other.
        if (!scanner.skipValue()) return ReplyKind::Bad;
        idKind = Id::Other;
      } else if (value.kind == JsonKind::Null) {
        idKind = Id::Null;
      } else if (value.kind == JsonKind::Integer) {
        idKind = Id::Integer;
        replyId = value.integer;
      } else {
        idKind = Id::Other;
      }
    } else if (key == "error") {
      // An "error" that is no object, null included, makes the reply a BadReply further down, even
      // when a "result" stands beside it.
      if (scanner.peek() != JsonKind::Object) {
        if (!scanner.skipValue()) return ReplyKind::Bad;
        error = Error::NotObject;
        continue;
      }
      scanner.beginObject();
      error = Error::NoCode;
      // Reusing `key` is fine, as the outer name has been dealt with. A malformed error object
      // also ends this loop; the failed() check after the outer loop catches that.
      while (scanner.nextMember(key)) {
        if (key != "code") {
          if (!scanner.skipValue()) return ReplyKind::Bad;
        } else if (!scanner.readScalar(value)) {
          if (!scanner.skipValue()) return ReplyKind::Bad;
          error = Error::NoCode;
        } else if (value.kind == JsonKind::Integer) {
          error = Error::Coded;
          errorResult = resultFromErrorCode(value.integer);
        } else if (value.kind == JsonKind::Unsigned) {
          error = Error::Coded;  // an integer past int64: outside our table
          errorResult = code(Result::CallRefused);
        } else {
          error = Error::NoCode;
        }
      }
    } else if (key == "result") {
      if (!scanner.skipValue(&resultBegin, &resultEnd)) return ReplyKind::Bad;
    } else if (!scanner.skipValue()) {
      return ReplyKind::Bad;
    }
  }
  // nextMember answers false both at the closing brace and on malformed text, so failed() has to
  // tell them apart; atEnd() turns down anything left after the object.
  if (scanner.failed() || !scanner.atEnd()) return ReplyKind::Bad;

  switch (idKind) {
    case Id::Missing:
    case Id::Other:
      return ReplyKind::Bad;
    case Id::Null:
      // The server could not read a request's id; only an error can carry that.
      if (error == Error::Missing || error == Error::NotObject) return ReplyKind::Bad;
      break;
    case Id::Integer:
      // Ids below the awaited one belong to calls already given up. While waiting for 7, a reply
      // to 5 is Late and gets skipped, but 9, 0 or -1 is Bad.
      if (replyId != id) return replyId < id && replyId > 0 ? ReplyKind::Late : ReplyKind::Bad;
      break;
  }
  // The error is judged before "result", so a reply that has both counts as failed and leaves the
  // outputs alone.
  switch (error) {
    case Error::NotObject:
    case Error::NoCode:
      // The id matched or was null, so the call has been answered, however poorly: Ours with
      // BadReply, not Bad.
      result = code(Result::BadReply);
      return ReplyKind::Ours;
    case Error::Coded:
      result = errorResult;
      return ReplyKind::Ours;
    case Error::Missing:
      break;
  }
  if (resultEnd == 0) {
    result = code(Result::BadReply);
  } else {
    // The offsets count from the start of `line`, so this cuts out exactly the "result" value,
    // which fillFrom scans again for the members it wants.
    result = outputs.fillFrom(line.substr(resultBegin, resultEnd - resultBegin));
  }
  return ReplyKind::Ours;
}

// ---- Notifications -------------------------------------------------------------

namespace {

// Reads the record object that comes next into `record`, member by member.
bool readRecord(JsonScanner& scanner, std::string& key, JsonScalar& value, Record& record) {
  if (!scanner.beginObject()) return false;
  while (scanner.nextMember(key)) {
    // A key longer than a record member's can be is no field of ours.
    if (key.size() > std::numeric_limits<uint16_t>::max()) return false;
    RecordMember member;
    // Offsets, not pointers, because `storage` may move as it grows. They are taken just before
    // the text is appended: with 10 bytes stored, the key "Price" gets offset 10 and length 5.
    member.keyOffset = static_cast<uint32_t>(record.storage.size());
    member.keyLength = static_cast<uint16_t>(key.size());
    record.storage += key;
    if (scanner.readScalar(value)) {
      member.kind = value.kind;
      member.boolean = value.boolean;
      switch (value.kind) {
        case JsonKind::Integer: member.value.integer = value.integer; break;
        case JsonKind::Unsigned: member.value.unsignedValue = value.unsignedValue; break;
        case JsonKind::Real: member.value.real = value.real; break;
        case JsonKind::String:
          member.value.text.offset = static_cast<uint32_t>(record.storage.size());
          member.value.text.length = static_cast<uint32_t>(value.text.size());
          record.storage += value.text;
          break;
        default: break;
      }
    } else {
      // The member keeps its kind though its value is dropped, so an output of that name is
      // refused by Outputs::stage.
      member.kind = scanner.peek();  // a nested value, which no output takes
      if (!scanner.skipValue()) return false;
    }
    record.members.push_back(member);
  }
  return !scanner.failed();
}

}  // namespace

void readNotification(std::string_view line, Notification& out) {
  // Set first, so that each early return below reports Bad. The record may then be half filled, so
  // `kind` must be looked at before anything else.
  out.kind = Notification::Kind::Bad;
  out.record.storage.clear();
  out.record.members.clear();
  JsonScanner scanner(line);
  std::string key;
  JsonScalar value;
  bool hasMethod = false;
  bool isEvent = false;
  bool hasError = false;
  bool hasRecord = false;
  // Stands when the error object has no integer code.
  int32_t refused = code(Result::CallRefused);
  bool hasType = false;
  bool hasSeq = false;
  int64_t type = 0;
  int64_t seq = 0;
  if (!scanner.beginObject()) return;
  while (scanner.nextMember(key)) {
    if (key == "method") {
      if (!scanner.readScalar(value) || value.kind != JsonKind::String) return;
      hasMethod = true;
      isEvent = value.text == "Event";
    } else if (key == "error" && scanner.peek() == JsonKind::Object) {
      hasError = true;
      scanner.beginObject();
      while (scanner.nextMember(key)) {
        if (key == "code" && scanner.readScalar(value)) {
          if (value.kind == JsonKind::Integer) refused = resultFromErrorCode(value.integer);
        } else if (!scanner.skipValue()) {
          return;
        }
      }
    } else if (key == "params" && scanner.peek() == JsonKind::Object) {
      scanner.beginObject();
      while (scanner.nextMember(key)) {
        // A nested Type or Seq is not read here but skipped further down, and the event then lacks
        // it unless another member supplies it.
        if ((key == "Type" || key == "Seq") && scanner.peek() != JsonKind::Object &&
            scanner.peek() != JsonKind::Array) {
          if (!scanner.readScalar(value)) return;
          const bool integer = value.kind == JsonKind::Integer;
          if (key == "Type") {
            // A later duplicate overrides an earlier one, flag included, so a usable Type followed
            // by a text one leaves the event without a Type.
            hasType = integer;
            type = value.integer;
          } else {
            hasSeq = integer;
            seq = value.integer;
          }
        } else if (key == "Record" && scanner.peek() == JsonKind::Object) {
          // The keys and texts all come from this line, so its length is a fair estimate that
          // spares repeated growth.
          out.record.storage.reserve(line.size());
          // Cleared again in case "Record" occurs twice: the last one replaces the first instead
          // of being added to it.
          out.record.storage.clear();
          out.record.members.clear();
          if (!readRecord(scanner, key, value, out.record)) return;
          hasRecord = true;
        } else if (!scanner.skipValue()) {
          return;
        }
      }
    } else if (!scanner.skipValue()) {
      return;
    }
  }
  if (scanner.failed() || !scanner.atEnd()) return;
  // An error object outranks "method": a line with both is a refusal.
  if (hasError) {
    out.kind = Notification::Kind::Refused;
    out.refusedWith = refused;
    return;
  }
  if (!hasMethod) return;
  if (!isEvent) {
    out.kind = Notification::Kind::Other;
    return;
  }
  if (!hasType || !hasSeq || !hasRecord) return;
  // Type 0 would read as an empty queue and stall whoever drains it.
  if (type <= 0 || type > std::numeric_limits<int16_t>::max()) return;
  // The next sequence number must exist.
  if (seq == std::numeric_limits<int64_t>::max()) return;
  out.kind = Notification::Kind::Event;
  // Loses nothing: 32767 is the highest type let through above, and 32768 has already been turned
  // down.
  out.type = static_cast<int16_t>(type);
  out.seq = seq;
}

}  // namespace pomra::library
