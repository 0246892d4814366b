#include "Server.h"

#include <chrono>
#include <ctime>
#include <deque>

#include "ControlToken.h"
#include "Endpoint.h"
#include "Forecourt.h"
#include "Methods.h"
#include "Network.h"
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

struct Server::Impl {
  Impl(asio::io_context& io, ServerOptions o, Station station)
      : io(io),
        options(std::move(o)),
        store(options.stateFile),
        forecourt(std::move(station), options.startDateTime ? options.startDateTime : localOleNow(), options.seed,
                  [this](const Event& e) { report(e); }, [this](const std::string& line) { log(line); },
                  store.saved() ? &*store.saved() : nullptr),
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
        endpoint(forecourt, simulation, network, token, Endpoint::Options{options.manualClock, options.maxLineBytes},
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
    network.holdReplies({.requested = [this] { return store.requested(); },
                         .whenDurable = [this](StateStore::Commit commit, std::function<void()> send) {
                           afterCommit(commit, std::move(send));
                         }});
    network.serve(endpoint, Network::SessionHooks{
                                .loggedOn = [this](int32_t clientId, int16_t) { report(change::LoggedOn{clientId}); },
                                .subscribed = [this](int32_t clientId) { report(change::Subscribed{clientId}); },
                                .loggedOff =
                                    [this](int32_t clientId, const std::string&) {
                                      forecourt.releaseLocks(clientId);  // each lock let go is a change of its own
                                      report(change::LoggedOff{clientId});
                                    }},
                  [this](int32_t clientId) { return forecourt.holdsLocks(clientId); });
    if (!options.manualClock) {
      lastTick = std::chrono::steady_clock::now();
      tick();
    }
    forecourt.serverEvent(1, "Servidor iniciado");
  }

  // The writer has ended (everything queued is on the disk) before anything it would tell goes.
  ~Impl() {
    store.stopWriter();
    alive.reset();
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // The one road of every change. What an event of the forecourt's changed that must be
  // kept is queued for the state file's writer first, then its records go to the events
  // clients, held until that commit is durable; a change of the server's own (a logon, the
  // traffic, a fault) is told to the events clients where they hear of it. Last, the
  // watcher is told the parts either touched. A change that cannot be kept stops the
  // server before anything that followed it is sent.
  void report(const Event& event) {
    if (failed) return;
    store.record(event, forecourt);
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

  // A record to the events clients. One rendered while a handler runs is that call's:
  // its row must list its type (checked in builds with assertions only, off the
  // fan-out's path otherwise). While a commit is under way every record waits for the
  // last one asked for: it may tell of what that commit keeps, and those after it keep
  // their order behind it. It then goes to the logons there were when it was made, no
  // later one, as it would have gone at once.
  void fanOut(int16_t type, std::string_view body, std::optional<int32_t> except = std::nullopt) {
#ifndef NDEBUG
    if (const Method* method = runningMethod()) checkEvent(*method, type);
#endif
    if (store.requested() > durable)
      return heldRecords.push_back(
          {store.requested(), network.sessionGeneration(), type, std::string(body), except});
    network.fanOut(type, body, except);
  }

  // Runs `send` once `commit` is durable: at once when it is already.
  void afterCommit(StateStore::Commit commit, std::function<void()> send) {
    if (commit <= durable) return send();
    heldReplies.push_back({commit, std::move(send)});
  }

  // The writer's word that every commit up to `commit` is on the disk: what waited for
  // them goes, the events first, in the order they were held.
  void committed(StateStore::Commit commit) {
    if (failed) return;
    durable = commit;
    const bool records = !heldRecords.empty() && heldRecords.front().commit <= commit;
    while (!heldRecords.empty() && heldRecords.front().commit <= commit) {
      const HeldRecord& r = heldRecords.front();
      network.fanOut(r.type, r.body, r.except, r.logons);
      heldRecords.pop_front();
    }
    if (records && watched()) tellWatcher({});  // the count of events given out moved
    while (!heldReplies.empty() && heldReplies.front().commit <= commit) {
      const auto send = std::move(heldReplies.front().send);
      heldReplies.pop_front();
      send();
    }
  }

  void fail(const std::string& why) {
    failed = why;
    heldRecords.clear();  // they tell of what was not kept
    heldReplies.clear();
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
      simulation.advance(elapsed.count());
      tick();
    });
  }

  void stop() {
    network.stop();
    ticker.cancel();
  }

  // An event's record, or a reply, that waits for a commit.
  struct HeldRecord {
    StateStore::Commit commit;
    uint64_t logons;  // the newest logon when it was made: it goes to those, as it would have then
    int16_t type;
    std::string body;
    std::optional<int32_t> except;
  };
  struct HeldReply {
    StateStore::Commit commit;
    std::function<void()> send;
  };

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
  StateStore::Commit durable = 0;  // every commit up to this one is on the disk
  std::deque<HeldRecord> heldRecords;
  std::deque<HeldReply> heldReplies;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

Server::Server(asio::io_context& io, ServerOptions options, Station station)
    : impl_(std::make_unique<Impl>(io, std::move(options), std::move(station))) {}

Server::~Server() = default;

uint16_t Server::callPort() const { return impl_->network.callPort(); }
uint16_t Server::eventsPort() const { return impl_->network.eventsPort(); }
void Server::stop() { impl_->stop(); }
std::optional<std::string> Server::failure() const { return impl_->failed; }
Admission& Server::admission() { return impl_->network.admission(); }

std::optional<std::string> Server::handleControlLine(const std::string& line) {
  if (impl_->failed)
    return errorLine("null", code(Result::CallRefused), "the server has stopped: " + *impl_->failed);
  // The panel's reply waits, here, for what its call changed to be on the disk.
  const StateStore::Commit before = impl_->store.requested();
  std::optional<std::string> reply = impl_->endpoint.call(kInProcess, line).line;
  if (impl_->store.requested() == before) return reply;
  if (const auto failure = impl_->store.waitDurable(impl_->store.requested())) {
    if (!impl_->failed) impl_->fail(*failure);
    return errorLine("null", code(Result::CallRefused), "the server has stopped: " + *impl_->failed);
  }
  return reply;
}

}  // namespace pomra::server
