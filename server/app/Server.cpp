#include "Server.h"

#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "ControlToken.h"
#include "Endpoint.h"
#include "Forecourt.h"
#include "Methods.h"
#include "Network.h"
#include "Records.h"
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

struct Server::Impl {
  Impl(asio::io_context& io, ServerOptions o, Station station)
      : options(std::move(o)),
        store(options.stateFile),
        forecourt(std::move(station), options.startDateTime ? options.startDateTime : localOleNow(), options.seed,
                  [this](const Event& e) { report(e); }, [this](const std::string& line) { log(line); },
                  store.saved() ? &*store.saved() : nullptr),
        simulation(forecourt, options.traffic ? std::optional<TrafficOptions>(
                                                    TrafficOptions{options.customersPerMinute, options.seed})
                                              : std::nullopt),
        network(io,
                Network::Options{.listenAddress = options.listenAddress,
                                 .callPort = options.callPort,
                                 .eventsPort = options.eventsPort,
                                 .maxLineBytes = options.maxLineBytes,
                                 .maxQueuedBytes = options.maxQueuedBytes,
                                 .ioUring = options.ioUring},
                [this](const std::string& line) { log(line); }),
        token(options.controlToken.empty() ? ControlToken::generate() : ControlToken(options.controlToken)),
        endpoint(forecourt, simulation, network, token, Endpoint::Options{options.manualClock, options.maxLineBytes},
                 [this](const std::string& line) { log(line); }),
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
                                .loggedOn =
                                    [this](int32_t clientId, int16_t) {
                                      clientNotice(clientId, 1, "Cliente " + std::to_string(clientId) + " conectado");
                                    },
                                .subscribed = [](int32_t) {},
                                .loggedOff =
                                    [this](int32_t clientId, const std::string&) {
                                      forecourt.releaseLocks(clientId);
                                      if (!network.stopped())
                                        clientNotice(clientId, 2, "Cliente " + std::to_string(clientId) + " desconectado");
                                    }});
    if (!options.manualClock) {
      lastTick = std::chrono::steady_clock::now();
      tick();
    }
    forecourt.serverEvent(1, "Servidor iniciado");
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  // Every change is kept before anybody hears of it; a change that cannot be kept stops the server.
  void report(const Event& e) {
    if (failed) return;
    try {
      store.record(e, forecourt);
    } catch (const StateError& error) {
      failed = error.what();
      log(*failed + "; stopping");
      stop();
      return;
    }
    for (const auto& record : renderer.render(e, forecourt)) network.fanOut(record.type, record.body);
    changed();
  }

  // A client's logon or logoff, told to every events client but that one.
  void clientNotice(int32_t clientId, int32_t eventId, const std::string& text) {
    for (const auto& record : renderer.render(event::ClientNotice{clientId, eventId, text}))
      network.fanOut(record.type, record.body, clientId);
  }

  void changed() const {
    if (options.changed) options.changed();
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
      changed();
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

std::optional<std::string> Server::handleControlLine(const std::string& line) {
  std::optional<std::string> reply = impl_->endpoint.call(kInProcess, line).line;
  const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (!(request.is_object() && request.contains("method") && request["method"].is_string() &&
        isQuery(request["method"].get<std::string>())))
    impl_->changed();
  return reply;
}

}  // namespace pomra::server
