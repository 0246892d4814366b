// Writes a recorded session to a file: the header, then one JSON line per happening
// that the tap hears, with the simulated time, secrets replaced by placeholders. The
// file is bounded: at the limit a last entry says so and recording stops, while the
// server goes on serving.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Recording.h"
#include "Tap.h"

namespace pomra::server::record {

class Recorder final : public Tap {
 public:
  static constexpr size_t kDefaultLimitBytes = size_t{64} << 20;

  struct Options {
    std::string file;
    size_t limitBytes = kDefaultLimitBytes;
    std::string controlToken;      // never written
    std::function<int64_t()> now;  // the simulated time, in milliseconds of the model's clock
    std::function<void(const std::string&)> log;
    bool exclusive = false;  // the file must not exist yet (a name the server chose)
  };

  // Opens the file (mode 0600) and writes the header; throws std::runtime_error when it cannot.
  Recorder(Options options, const nlohmann::json& header);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Writes the last entry and closes the file; nothing is written afterwards.
  void stop(std::string_view reason);
  bool stopped() const { return file_ == nullptr; }
  size_t bytes() const { return bytes_; }

  void opened(uint64_t connection, bool calls) override;
  void closed(uint64_t connection) override;
  void request(uint64_t connection, std::string_view line) override;
  void reply(uint64_t connection, std::string_view line) override;
  void event(uint64_t connection, std::string_view line) override;
  void step(int64_t milliseconds) override;

 private:
  void write(const nlohmann::ordered_json& entry);
  void put(const std::string& line);  // one whole line, within the limit
  void entry(std::string_view kind, uint64_t connection, std::string_view line);

  Options options_;
  std::FILE* file_ = nullptr;
  size_t bytes_ = 0;
  Scrubber scrubber_;
  std::map<uint64_t, std::string> lastRequest_;  // the request each reply answers
};

}  // namespace pomra::server::record
