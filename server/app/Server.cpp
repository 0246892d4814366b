#include "Server.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "ControlToken.h"
#include "Endpoint.h"
#include "Forecourt.h"
#include "Methods.h"
#include "Network.h"
#include "Recorder.h"
#include "StationFile.h"
#include "EventRecords.h"
#include "StationState.h"
#include "Simulation.h"
#include "StateStore.h"

namespace pomra::server {

double localOleNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // Days from 30 December 1899 to the local calendar date, then the time of day.
  std::tm base{};
  base.tm_year = local.tm_year;
  base.tm_mon = local.tm_mon;
  base.tm_mday = local.tm_mday;
  base.tm_hour = 12;  // noon keeps daylight-saving shifts away from the date
  const std::time_t dayNoon = timegm(&base);
  const long days = static_cast<long>(dayNoon / 86400) + 25569;  // 1 January 1970 is day 25569
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(ms) / 1000.0;
  return static_cast<double>(days) + seconds / 86400.0;
}

namespace {

// The parts of the station that an event or a change touched, as the panel is sent them.
wire::StationDelta deltaOf(const Event& event, const Forecourt& f) {
  wire::StationDelta delta;
  const auto putDelivery = [&](int32_t id) {
    if (const auto it = f.deliveries().find(id); it != f.deliveries().end())
      delta.put("Deliveries", wire::deliveryState(f, it->second));
  };
  std::visit(Overloaded{
                 [&](const event::PumpChanged& e) {
                   delta.put("Pumps", wire::pumpState(f, e.pumpIndex));
                   putDelivery(f.pumps()[static_cast<size_t>(e.pumpIndex)].activeDelivery);
                 },
                 [&](const event::DeliveryStarted& e) {
                   putDelivery(e.deliveryId);
                   delta.set("NextDeliveryID", f.nextDeliveryId());
                 },
                 [&](const event::DeliveryCompleted& e) {
                   putDelivery(e.deliveryId);
                   const Delivery& d = f.deliveryById(e.deliveryId);
                   delta.put("Hoses", wire::hoseState(f, d.pumpIndex, d.hoseIndex));
                 },
                 [&](const event::DeliveryCleared& e) {
                   if (e.deliveryId) delta.drop("Deliveries", e.deliveryId);
                 },
                 [&](const event::DeliveryFlowed& e) { putDelivery(e.deliveryId); },
                 [&](const event::DeliveryLocked& e) { putDelivery(e.deliveryId); },
                 [&](const event::ClockMoved&) {
                   delta.set("ClockMs", f.nowMs());
                   delta.set("DateTime", f.now());
                 },
                 [&](const event::TankChanged& e) { delta.put("Tanks", wire::tankState(f, e.tankIndex)); },
                 [&](const event::PricesChanged& e) { delta.put("Hoses", wire::hoseState(f, e.pumpIndex, e.hoseIndex)); },
                 [&](const event::CardReadStored& e) {
                   delta.put("CardReads", wire::cardReadState(f, e.read));
                   delta.set("NextCardReadID", f.nextCardReadId());
                 },
                 [&](const event::CardReadsDeleted& e) {
                   for (int32_t id : e.ids) delta.drop("CardReads", id);
                 },
                 // Only told to the events clients: the events count moves.
                 [](const event::LogEntry&) {},
                 [](const event::ServerNotice&) {},
                 [](const event::ClientNotice&) {},
                 [](const event::ZigBeeStatus&) {},
             },
             event);
  return delta;
}

wire::StationDelta deltaOf(const Change& change, const Clients& clients, const Faults& faults,
                           const Simulation& simulation) {
  wire::StationDelta delta;
  const auto putClient = [&](int32_t id) {
    for (const auto& info : clients.list())
      if (info.clientId == id) delta.put("Clients", clientState(info));
  };
  std::visit(Overloaded{
                 [&](const change::LoggedOn& e) { putClient(e.clientId); },
                 [&](const change::Subscribed& e) { putClient(e.clientId); },
                 [&](const change::LoggedOff& e) { delta.drop("Clients", e.clientId); },
                 [&](const change::TrafficSet&) {
                   delta.set("Traffic", wire::traffic(simulation.trafficOn(), simulation.traffic().customersPerMinute));
                 },
                 [&](const change::FaultsChanged&) { delta.set("Faults", faults.state()); },
             },
             change);
  return delta;
}

}  // namespace

struct Server::Impl : Recordings {
  Impl(asio::io_context& io, ServerOptions o, Station station)
      : io(io),
        options(std::move(o)),
        store(options.stateFile),
        forecourt(std::move(station), options.startDateTime ? options.startDateTime : localOleNow(), options.seed,
                  [this](const Event& e) { report(e); }, [this](const std::string& line) { log(line); },
                  store.saved()         ? &*store.saved()
                  : options.startFrom ? &*options.startFrom
                                      : nullptr),
        simulation(forecourt, options.traffic ? std::optional<TrafficOptions>(TrafficOptions{
                                                    options.customersPerMinute, options.seed, options.staff})
                                              : std::nullopt),
        network(io,
                Network::Options{.listenAddress = options.listenAddress,
                                 .callPort = options.callPort,
                                 .eventsPort = options.eventsPort,
                                 .maxLineBytes = options.maxLineBytes,
                                 .maxQueuedBytes = options.maxQueuedBytes,
                                 .maxConnections = options.maxConnections,
                                 .operatorReserve = options.operatorReserve,
                                 .panelConnections = options.panelConnections,
                                 .idleClientAfter = options.idleClientAfter,
                                 .ioUring = options.ioUring},
                [this](const std::string& line) { log(line); }),
        token(options.controlToken.empty() ? ControlToken::generate() : ControlToken(options.controlToken)),
        endpoint(forecourt, simulation, network, token,
                 Endpoint::Options{options.manualClock, options.maxLineBytes, options.scenarios},
                 [this](const std::string& line) { log(line); }, [this](const Change& c) { report(c); }),
        ticker(io) {
    if (options.stateFile == StateStore::kInMemory) {
      log("state: in memory only, nothing is kept across runs");
    } else if (store.saved()) {
      log("state: carrying on from " + options.stateFile + ": " + std::to_string(forecourt.deliveryCount()) +
          " completed deliveries not cleared, " + std::to_string(forecourt.cardReads().size()) +
          " card reads, next delivery ID " + std::to_string(forecourt.nextDeliveryId()));
    } else {
      log("state: new state file " + options.stateFile + ", seeded from the station");
    }
    if (!store.saved()) store.seed(forecourt);
    // The writer's word comes back to the io thread; none is run once the server is gone.
    store.startWriter(
        [this, alive = std::weak_ptr<bool>(alive)](StateStore::Commit commit) {
          asio::post(this->io, [this, alive, commit] {
            if (alive.lock()) committed(commit);
          });
        },
        [this, alive = std::weak_ptr<bool>(alive)](const std::string& why) {
          asio::post(this->io, [this, alive, why] {
            if (alive.lock() && !failed) fail(why);
          });
        });
    network.serve(endpoint, Network::SessionHooks{
                                .loggedOn = [this](int32_t clientId, int16_t) { report(change::LoggedOn{clientId}); },
                                .subscribed = [this](int32_t clientId) { report(change::Subscribed{clientId}); },
                                .loggedOff =
                                    [this](int32_t clientId, const std::string&) {
                                      forecourt.releaseLocks(clientId);  // each lock let go is a change of its own
                                      report(change::LoggedOff{clientId});
                                    }},
                  [this](int32_t clientId) { return forecourt.holdsLocks(clientId); });
    endpoint.setRecordings(this);
    if (!options.manualClock && options.wallClock) {
      lastTick = std::chrono::steady_clock::now();
      tick();
    }
    forecourt.serverEvent(1, "Servidor iniciado");
    if (!options.recordFile.empty()) beginRecording(options.recordFile, false, "command line");
  }

  // The writer has ended (everything queued is on the disk) before anything it would tell goes.
  ~Impl() override {
    setTap(nullptr);
    store.stopWriter();
    alive.reset();
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // The one road of every change. What an event of the forecourt's changed that must be
  // kept is queued for the state file's writer first: its commit holds every record from
  // now on in the outbox, and the reply of the line being served, until it is durable.
  // Then its records go to the events clients; a change of the server's own (a logon, the
  // traffic, a fault) is told to the events clients where they hear of it. Last, the
  // watcher is told the parts either touched. A change that cannot be kept stops the
  // server before anything that followed it is sent.
  void report(const Event& event) {
    if (failed) return;
    if (const StateStore::Commit commit = store.record(event, forecourt)) {
      network.outbox().asked(commit);
      endpoint.kept(commit);
    }
    for (const auto& record : renderer.render(event, forecourt)) fanOut(record.type, record.body);
    if (watched()) tellWatcher(deltaOf(event, forecourt));
  }

  void report(const Change& change) {
    if (failed) return;
    if (const auto* on = std::get_if<change::LoggedOn>(&change)) {
      clientNotice(on->clientId, 1, "Cliente " + std::to_string(on->clientId) + " conectado");
    } else if (const auto* off = std::get_if<change::LoggedOff>(&change); off && !network.stopped()) {
      clientNotice(off->clientId, 2, "Cliente " + std::to_string(off->clientId) + " desconectado");
    }
    if (watched()) tellWatcher(deltaOf(change, network, endpoint.faults(), simulation));
  }

  bool watched() const { return options.changed && options.watched && options.watched(); }

  // Every change moves the count of events given out, which the panel shows as a rate.
  void tellWatcher(wire::StationDelta delta) {
    delta.set("EventsSent", network.eventsSent());
    options.changed(delta);
  }

  // A client's logon or logoff, told to every events client but that one.
  void clientNotice(int32_t clientId, int32_t eventId, const std::string& text) {
    for (const auto& record : renderer.render(event::ClientNotice{clientId, eventId, text}))
      fanOut(record.type, record.body, clientId);
  }

  // A record to the events clients, through the outbox (which holds it while a commit is
  // under way). One rendered while a handler runs is that call's: its row must list its
  // type (checked in builds with assertions only, off the fan-out's path otherwise).
  void fanOut(int16_t type, std::string_view body, std::optional<int32_t> except = std::nullopt) {
#ifndef NDEBUG
    if (const Method* method = runningMethod()) checkEvent(*method, type);
#endif
    network.outbox().record(type, body, except);
  }

  // The writer's word that every commit up to `commit` is on the disk: what waited for
  // them goes.
  void committed(StateStore::Commit commit) {
    if (failed) return;
    if (network.outbox().committed(commit) && watched()) tellWatcher({});  // the count of events given out moved
  }

  // Nothing held goes; a control line whose reply waited is told the server stopped.
  void fail(const std::string& why) {
    failed = why;
    network.outbox().fail(why);
    log(why + "; stopping");
    stop();
    if (options.failed) options.failed(why);
  }

  // The real clock: the model follows the wall clock in steps.
  void tick() {
    ticker.expires_after(std::chrono::milliseconds(Forecourt::kStepMs));
    ticker.async_wait([this](std::error_code ec) {
      if (ec || network.stopped()) return;
      const auto now = std::chrono::steady_clock::now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick);
      lastTick += elapsed;
      if (tap) tap->step(elapsed.count());
      simulation.advance(elapsed.count());
      tick();
    });
  }

  void stop() {
    network.stop();
    ticker.cancel();
  }

  // ---- recording the session (server/record)

  void setTap(record::Tap* t) {
    tap = t;
    network.setTap(t);
  }

  // Everything a replay needs to start the same station in the same state: the options,
  // the station, and what the state file keeps as it stands now.
  nlohmann::json header(std::string_view started) const {
    const double msPerDay = 86400000.0;
    return {{"format", record::kFormatVersion},
            {"server", POMRA_SERVER_VERSION},
            {"started", started},
            {"station", options.stationDescription.is_null() ? builtInStationDescription() : options.stationDescription},
            {"seed", options.seed},
            {"traffic", simulation.customers() != nullptr},
            {"rate", simulation.traffic().customersPerMinute},
            {"staff", {{"cashierDelayMs", options.staff.cashierDelayMs}}},
            {"manualClock", options.manualClock},
            {"clockMs", forecourt.nowMs()},
            {"eventsSent", network.eventsSent()},
            // The controller's date-time at clock 0, whatever SetDateTime did since.
            {"startDateTime", forecourt.now() - static_cast<double>(forecourt.nowMs()) / msPerDay},
            {"saved", record::savedToJson(record::snapshot(forecourt))}};
  }

  void beginRecording(const std::string& file, bool exclusive, std::string_view started) {
    recorder = std::make_unique<record::Recorder>(
        record::Recorder::Options{.file = file,
                                  .limitBytes = options.recordLimitBytes,
                                  .controlToken = token.value(),
                                  .now = [this] { return forecourt.nowMs(); },
                                  .log = [this](const std::string& line) { log(line); },
                                  .exclusive = exclusive},
        header(started));
    setTap(recorder.get());
    log("recording: to " + file + " (at most " + std::to_string(options.recordLimitBytes) + " bytes)");
  }

  // A recording started while the station runs must begin where a new server's replay can:
  // nothing under way that the header does not hold.
  void checkAtRest() const {
    const auto busy = [](const std::string& what) {
      refuse(Result::CallRefused, "the station is not at rest: " + what +
                                      "; a recording starts only while no pump is busy, no customer is present "
                                      "and no client is logged on (or from the start, with --record)");
    };
    if (simulation.customers())
      busy("the simulated customers have been at work since the start, and a replay cannot rebuild their draws");
    for (const auto& p : forecourt.pumps())
      if (p.state != PumpState::Idle || !p.online || p.auth || p.activeDelivery || p.timerDueMs >= 0 || p.liftedHose)
        busy("pump " + std::to_string(p.cfg.number) + " is busy");
    if (!network.list().empty()) busy("client " + std::to_string(network.list().front().clientId) + " is logged on");
    if (!endpoint.faults().empty()) busy("faults are pending");
  }

  nlohmann::json startRecording() override {
    if (recorder && !recorder->stopped()) refuse(Result::CallRefused, "a recording is under way");
    if (options.recordingsDir.empty()) refuse(Result::NotSupported, "this server has no folder for recordings");
    checkAtRest();
    const std::string folder = options.recordingsDir;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      refuse(Result::CallRefused, "cannot make the folder of recordings: " + std::string(std::strerror(errno)));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 0077) != 0)
      refuse(Result::CallRefused, "the folder of recordings is not a folder of this server's own (mode 0700)");
    // A name of the server's own, from the wall clock; a second one within the same second gets a number.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1; n <= 100; ++n) {
      std::string name = std::string("recording-") + stamp;
      if (n > 1) name.append("-").append(std::to_string(n));
      name += ".jsonl";
      const std::string path = (std::filesystem::path(folder) / name).string();
      if (std::filesystem::exists(path)) continue;
      try {
        beginRecording(path, true, "control");
      } catch (const std::runtime_error& e) {
        refuse(Result::CallRefused, e.what());
      }
      recordingName = name;
      return {{"File", name}, {"Bytes", recorder->bytes()}};
    }
    refuse(Result::CallRefused, "too many recordings named for this second");
  }

  nlohmann::json stopRecording() override {
    // Stopping when nothing records changes nothing, and says so with an empty name.
    if (!recorder) return {{"File", ""}, {"Bytes", 0}};
    const std::string name = recordingName.empty() ? options.recordFile : recordingName;
    const bool running = !recorder->stopped();  // else it stopped at its limit, and said so
    recorder->stop("stopped by sim.Record");
    const size_t bytes = recorder->bytes();
    setTap(nullptr);
    recorder.reset();
    recordingName.clear();
    if (running) log("recording: stopped: " + name);
    return {{"File", std::filesystem::path(name).filename().string()}, {"Bytes", bytes}};
  }

  asio::io_context& io;
  ServerOptions options;
  StateStore store;
  Forecourt forecourt;
  Simulation simulation;
  Network network;
  ControlToken token;
  Endpoint endpoint;
  asio::steady_timer ticker;
  wire::RecordRenderer renderer;
  std::chrono::steady_clock::time_point lastTick;
  std::optional<std::string> failed;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  record::Tap* tap = nullptr;  // hears every happening while a recording (or a replay) listens
  std::unique_ptr<record::Recorder> recorder;  // last: it writes its last entry while the station still stands
  std::string recordingName;  // the file sim.Record named
};

Server::Server(asio::io_context& io, ServerOptions options, Station station)
    : impl_(std::make_unique<Impl>(io, std::move(options), std::move(station))) {}

Server::~Server() = default;

uint16_t Server::callPort() const { return impl_->network.callPort(); }
uint16_t Server::eventsPort() const { return impl_->network.eventsPort(); }
void Server::stop() { impl_->stop(); }
std::optional<std::string> Server::failure() const { return impl_->failed; }
Admission& Server::admission() { return impl_->network.admission(); }

namespace {

// The reply to a control line once the server has stopped on its own.
std::string stoppedLine(const std::string& why) {
  return errorLine("null", code(Result::CallRefused), "the server has stopped: " + why);
}

}  // namespace

void Server::handleControlLine(const std::string& line, ControlReply done) {
  if (impl_->failed) return done(stoppedLine(*impl_->failed));
  record::Tap* tap = impl_->tap;
  if (tap) tap->request(kInProcess, line);
  Reply reply = impl_->endpoint.call(kInProcess, line);
  // Recorded as it is made, as a connection's is. A line that started or stopped the
  // recording (sim.Record) leaves its reply out of it.
  if (impl_->tap && impl_->tap == tap && reply.line) impl_->tap->reply(kInProcess, *reply.line);
  // Like a connection's, the reply waits in the outbox for what the line changed to be on the disk.
  impl_->network.outbox().reply(
      reply.commit, [done = std::move(done), line = std::move(reply.line)](const std::optional<std::string>& failure) {
        done(failure ? std::optional<std::string>(stoppedLine(*failure)) : line);
      });
}

void Server::step(int64_t milliseconds) {
  if (impl_->tap) impl_->tap->step(milliseconds);
  impl_->simulation.advance(milliseconds);
}

void Server::setEventsSent(int64_t count) { impl_->network.setEventsSent(count); }

void Server::watch(record::Tap* tap) { impl_->setTap(tap); }

}  // namespace pomra::server
