/*
 * Turns the callbacks of a tap into lines of a bounded file. Requests, replies and events pass
 * through the scrubber and entry(), the other happenings through write(), and both paths meet in
 * put(), which checks the limit before it writes. A null file_ is the stopped state, and since
 * put() may close the file, callers test file_ again before flushing.
 */
#include "Recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pomra::server::record {

using nlohmann::json;
using entry_json = nlohmann::ordered_json;  // the kind and the time first, as a reader scans them

namespace {

// Room kept below the limit for the last entry, which says why the recording ended.
constexpr size_t kLastEntryBytes = 256;

std::string withoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

Recorder::Recorder(Options options, const json& header)
    : options_(std::move(options)), scrubber_(options_.controlToken) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options_.exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(options_.file.c_str(), flags, 0600);
  if (fd < 0) throw std::runtime_error("cannot record to " + options_.file + ": " + std::strerror(errno));
  file_ = ::fdopen(fd, "w");
  // The descriptor belongs to this function until fdopen takes it, and a constructor that throws
  // gets no destructor call, so it has to be closed by hand.
  if (!file_) {
    ::close(fd);
    throw std::runtime_error("cannot record to " + options_.file + ": " + std::strerror(errno));
  }
  entry_json first{{"t", "header"}};
  for (const auto& [key, value] : header.items()) first[key] = value;
  write(std::move(first));
}

Recorder::~Recorder() { stop("the server stopped"); }

void Recorder::stop(std::string_view reason) {
  // A second call does nothing, so the destructor adds no other end entry after an earlier stop.
  // The end entry bypasses put() and uses the room that put() holds back.
  if (!file_) return;
  const std::string line = entry_json{{"t", "end"}, {"ms", options_.now()}, {"reason", reason}}.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  bytes_ += line.size();
  std::fclose(file_);
  file_ = nullptr;
}

void Recorder::write(const entry_json& entry) {
  if (file_) put(entry.dump(-1, ' ', false, entry_json::error_handler_t::replace) + "\n");
}

void Recorder::put(const std::string& line) {
  // With a limit of 1000 and 700 bytes written, a line of 44 bytes still fits (700 + 44 + 256 =
  // 1000), while one of 45 ends the recording and is itself dropped. The file must be open here,
  // which write() and entry() check.
  if (bytes_ + line.size() + kLastEntryBytes > options_.limitBytes) {
    const std::string why = "the recording reached its limit of " + std::to_string(options_.limitBytes) + " bytes";
    stop(why);
    if (options_.log) options_.log("recording: stopped: " + why + ": " + options_.file + "; the server goes on");
    return;
  }
  bytes_ += line.size();
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    const std::string why = std::string("cannot write: ") + std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    if (options_.log) options_.log("recording: stopped: " + why + ": " + options_.file + "; the server goes on");
  }
}

// The entries of lines, the most numerous, are written without building a document:
// the same members in the same order as write() would give them.
void Recorder::entry(std::string_view kind, uint64_t connection, std::string_view line) {
  if (!file_) return;
  std::string out = "{\"t\":\"";
  out += kind;
  out += "\",\"ms\":" + std::to_string(options_.now()) + ",\"c\":" + std::to_string(connection) + ",\"line\":";
  // dump() quotes and escapes the line, and replaces invalid UTF-8 where the default handler would
  // throw. The kind goes in unescaped, so it must be a plain word.
  out += json(withoutNewline(line)).dump(-1, ' ', false, json::error_handler_t::replace);
  out += "}\n";
  put(out);
}

void Recorder::opened(uint64_t connection, bool calls) {
  write({{"t", "open"}, {"ms", options_.now()}, {"c", connection}, {"port", calls ? "calls" : "events"}});
}

void Recorder::closed(uint64_t connection) {
  lastRequest_.erase(connection);
  scrubber_.closed(connection);
  write({{"t", "close"}, {"ms", options_.now()}, {"c", connection}});
  if (file_) std::fflush(file_);
}

// Once stopped (at the limit) nothing is looked at any more: the server serves on at full speed.
void Recorder::request(uint64_t connection, std::string_view line) {
  if (!file_) return;
  // Kept unscrubbed, one per connection, because reply() hands it to the scrubber to tell whether
  // a logon is being answered.
  lastRequest_[connection] = std::string(line);
  entry("request", connection, scrubber_.request(line));
}

void Recorder::reply(uint64_t connection, std::string_view line) {
  if (!file_) return;
  entry("reply", connection, scrubber_.reply(connection, lastRequest_[connection], line));
  // Pushes the finished exchange out to the file; events may stay in the stdio buffer until a
  // later flush.
  if (file_) std::fflush(file_);
}

void Recorder::event(uint64_t connection, std::string_view line) {
  if (file_) entry("event", connection, scrubber_.other(line));
}

void Recorder::step(int64_t milliseconds) {
  write({{"t", "step"}, {"ms", options_.now()}, {"elapsed", milliseconds}});
  if (file_) std::fflush(file_);
}

}  // namespace pomra::server::record
