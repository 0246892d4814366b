/*
 * Runs one built-in scenario at a time on a background thread and reports its state and growing
 * transcript while it goes. A run request is looked up, parsed against the station and only then
 * recorded as running; the thread writes to a shared text buffer, then stores the outcome. One
 * mutex guards the run's name and state, and the buffer has its own, so a listing can read text
 * while the run writes.
 */
#include "Service.h"

#include <ostream>
#include <streambuf>

#include "Runner.h"
#include "Scenario.h"
#include "Server.h"
#include "Shipped.h"

namespace pomra::server::scenario {

using nlohmann::json;

// The transcript of a run, written on the run's thread and read on the io thread.
class ScenarioService::TranscriptBuffer : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // No put area is set up, so single characters arrive here and take the same locked, capped path
  // as longer writes.
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      const char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    // The cut happens once: with 32,760 bytes held, a 20-byte write is trimmed to 32,768 and the
    // 11-byte marker takes the text past the limit, so later writes are dropped.
    if (text_.size() < kMaxTranscriptBytes) {
      text_.append(s, static_cast<size_t>(n));
      if (text_.size() >= kMaxTranscriptBytes) {
        text_.resize(kMaxTranscriptBytes);
        text_ += "\n... (cut)\n";
      }
    }
    // Reports everything as written even when dropped, so the stream does not go bad after the
    // cut.
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

namespace {

}  // namespace

ScenarioService::ScenarioService(asio::io_context& io, Server& server, std::string token, std::string host,
                                 Station station)
    : io_(io), server_(server), token_(std::move(token)), host_(std::move(host)), station_(std::move(station)) {}

ScenarioService::~ScenarioService() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

// Both hooks capture this object and must not be called after it is destroyed.
ScenarioHooks ScenarioService::hooks() {
  return {[this] { return list(); }, [this](const std::string& name) { run(name); }};
}

json ScenarioService::list() const {
  json scenarios = json::array();
  for (const auto& s : shippedScenarios()) {
    const json document = json::parse(s.text, nullptr, false);
    scenarios.push_back(
        {{"Name", s.name}, {"Description", document.is_object() ? document.value("description", "") : ""}});
  }
  std::lock_guard lock(mutex_);
  return {{"Scenarios", scenarios},
          {"Run", {{"Name", runName_}, {"State", runState_}, {"Transcript", transcript_ ? transcript_->text() : ""}}}};
}

void ScenarioService::run(const std::string& name) {
  const ShippedScenario* shipped = findShipped(shippedScenarios(), name);
  // The code below dereferences the pointer, so it relies on refuse not returning.
  if (!shipped) refuse(Result::NotFound, "no shipped scenario " + name);
  Scenario scenario;
  try {
    scenario = parseScenario(std::string(shipped->text), station_);
  } catch (const ScenarioError& e) {
    refuse(Result::NotSupported, std::string("not for this station: ") + e.what());
  }
  {
    std::lock_guard lock(mutex_);
    if (runState_ == "running") refuse(Result::CallRefused, "scenario " + runName_ + " is running");
    runName_ = name;
    runState_ = "running";
    transcript_ = std::make_shared<TranscriptBuffer>();
  }
  if (thread_.joinable()) thread_.join();  // the last run's thread, which has ended
  // The thread holds its own reference to the buffer, separate from the member that the next run
  // replaces.
  thread_ = std::thread([this, scenario = std::move(scenario), transcript = transcript_] {
    std::ostream out(transcript.get());
    RunOptions options{.control = controlOn(io_, server_, token_, stopping_),
                       .host = host_,
                       .callPort = server_.callPort(),
                       .eventsPort = server_.eventsPort()};
    const bool passed = runScenario(scenario, options, out);
    {
      // Stored before the event is sent, so a client that lists on hearing it finds the final
      // state.
      std::lock_guard lock(mutex_);
      runState_ = passed ? "passed" : "failed";
    }
    // The events clients (the panel's operator's, a test's) hear that it ended, and how.
    options.control(json{{"jsonrpc", "2.0"},
                         {"id", 0},
                         {"method", "sim.ServerEvent"},
                         {"params", {{"Text", "scenario " + scenario.name + (passed ? " passed" : " failed")}}}}
                        .dump());
  });
}

}  // namespace pomra::server::scenario
