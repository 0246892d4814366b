// The shipped scenarios on a running server, for the control methods (the panel): lists
// them, and runs one at a time on a thread of its own against the server's own ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "Methods.h"
#include "Station.h"

namespace pomra::server {
class Server;
}

namespace pomra::server::scenario {

class ScenarioService {
 public:
  // `host` is where the scripted clients connect: the server's listening address (its
  // loopback when it listens on every address).
  ScenarioService(asio::io_context& io, Server& server, std::string token, std::string host, Station station);
  // Ends a run under way (its control lines get no reply once `stopping`), then waits for it.
  ~ScenarioService();
  ScenarioService(const ScenarioService&) = delete;
  ScenarioService& operator=(const ScenarioService&) = delete;

  // The hooks the control methods call, on the io thread.
  ScenarioHooks hooks();

  // {"Scenarios": [{"Name", "Description"}...], "Run": {"Name", "State", "Transcript"}}, State
  // "none", "running", "passed" or "failed".
  nlohmann::json list() const;
  // Starts a shipped scenario; refuses (Refusal) an unknown name (10), one that does not fit
  // this station (2), and any while another runs (18).
  void run(const std::string& name);

  // Transcripts are kept up to this many bytes, the rest cut, so that sim.Scenarios' reply stays
  // within the line limit once escaped.
  static constexpr size_t kMaxTranscriptBytes = 32 * 1024;

 private:
  class TranscriptBuffer;
  asio::io_context& io_;
  Server& server_;
  std::string token_;
  std::string host_;
  Station station_;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::string runName_;
  std::string runState_ = "none";
  std::shared_ptr<TranscriptBuffer> transcript_;
  std::thread thread_;
};

}  // namespace pomra::server::scenario
