#include "Server.h"

#include <chrono>
#include <ctime>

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
      : options(std::move(o)),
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

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // The one road of every change. An event of the forecourt's is kept first, if it touches
  // what must be kept, then its records go to the events clients; a change of the server's
  // own (a logon, the traffic, a fault) is told to the events clients where they hear of
  // it. Last, the watcher is told the parts either touched. A change that cannot be kept
  // stops the server.
  void report(const Event& event) {
    if (failed) return;
    try {
      store.record(event, forecourt);
    } catch (const StateError& error) {
      return fail(error.what());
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

  // A record to the events clients. One rendered while a handler runs is that call's:
  // its row must list its type (checked in builds with assertions only, off the
  // fan-out's path otherwise).
  void fanOut(int16_t type, std::string_view body, std::optional<int32_t> except = std::nullopt) {
#ifndef NDEBUG
    if (const Method* method = runningMethod()) checkEvent(*method, type);
#endif
    network.fanOut(type, body, except);
  }

  void fail(const std::string& why) {
    failed = why;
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
  return impl_->endpoint.call(kInProcess, line).line;
}

}  // namespace pomra::server
