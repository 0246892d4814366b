// The server's throughput against the loopback's: closed-loop clients doing a
// small call (GetPumpsCount) against the real pomra-server process and against a
// plain echo server that answers the same bytes, interleaved round by round; then
// the events one raw reader receives from the server, wall-clock with the
// server's work inside it. Every process runs on CPU 0: two peers on different
// CPUs of a small machine pay a cross-CPU wake-up on every message, which swamps
// what is measured here.
//
//   server_throughput_bench [rounds] [calls per run] [events]
//                           (default 5, 20000, 1000000)
//   POMRA_BENCH_SERVER=<pomra-server>   measures another build of the server
//   POMRA_BENCH_SERVER_LOG=1            lets the server's log through to stderr
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BenchServer.h"
#include "LineClient.h"
#include "pomra_codes.h"

namespace {

using namespace pomra::bench;
using pomra::testing::EventStream;
using pomra::testing::LineClient;

using Clock = std::chrono::steady_clock;
constexpr int kClientCounts[] = {1, 4, 16};
constexpr long kEventBatch = 1000;  // well under the server's backlog limit for one client

// ---------------------------------------------------------------- sockets

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits for fd to be readable, at most kTimeoutMs.
void awaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, kTimeoutMs);
  if (ready == 0) fail("no answer within " + std::to_string(kTimeoutMs) + " ms");
  if (ready < 0) fail(std::string("poll: ") + std::strerror(errno));
}

// The reply line to `request`, newline included, exactly as the peer sent it.
std::string exchange(LineClient& peer, const std::string& request) {
  peer.sendRaw(request);
  const auto line = peer.readLine(std::chrono::milliseconds(kTimeoutMs));
  if (!line) fail("no answer within " + std::to_string(kTimeoutMs) + " ms");
  return *line + "\n";
}

// ---------------------------------------------------------------- processes

// CPU seconds the process's main thread has run, to the nanosecond (the scheduler's own count).
double cpuSeconds(const Process& process) {
  std::ifstream stat("/proc/" + std::to_string(process.pid) + "/schedstat");
  double nanoseconds = 0;
  stat >> nanoseconds;
  return nanoseconds / 1e9;
}

// A plain echo server in a child process: every line it receives is answered with
// `reply`, on any number of connections, with epoll.
uint16_t startEcho(Process& process, const std::string& reply) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0)
    fail("echo listen");
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  process.pid = fork();
  if (process.pid < 0) fail("fork");
  if (process.pid > 0) children.push_back(process.pid);
  if (process.pid != 0) {
    close(listener);
    return ntohs(address.sin_port);
  }
  const int poller = epoll_create1(0);
  epoll_event listen{EPOLLIN, {.fd = listener}};
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &listen);
  std::string out;
  for (;;) {
    epoll_event ready[64];
    const int n = epoll_wait(poller, ready, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        const int client = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event event{EPOLLIN, {.fd = client}};
        epoll_ctl(poller, EPOLL_CTL_ADD, client, &event);
        continue;
      }
      char chunk[65536];
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      out.clear();
      for (ssize_t k = 0; k < got; ++k)
        if (chunk[k] == '\n') out += reply;
      if (!out.empty()) send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
}

// ---------------------------------------------------------------- closed-loop calls

struct Run {
  double callsPerSecond;
  std::vector<double> latenciesUs;
};

// Each client sends the request, waits for its whole reply, and sends again,
// until every client has made `callsPerClient` calls.
Run closedLoop(const std::vector<int>& clients, const std::string& request, long callsPerClient) {
  const int poller = epoll_create1(0);
  struct State {
    long left;
    size_t newlinesOwed = 0;
    Clock::time_point sent;
  };
  std::vector<State> states(clients.size(), State{callsPerClient, 0, {}});
  Run run{0, {}};
  run.latenciesUs.reserve(clients.size() * static_cast<size_t>(callsPerClient));
  const auto start = Clock::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    epoll_event event{EPOLLIN, {.u64 = i}};
    epoll_ctl(poller, EPOLL_CTL_ADD, clients[i], &event);
    states[i].sent = Clock::now();
    sendAll(clients[i], request);
    --states[i].left;
  }
  size_t busy = clients.size();
  while (busy > 0) {
    epoll_event ready[16];
    const int n = epoll_wait(poller, ready, 16, kTimeoutMs);
    if (n == 0) fail("a call had no reply within " + std::to_string(kTimeoutMs) + " ms");
    for (int r = 0; r < n; ++r) {
      const size_t i = ready[r].data.u64;
      char chunk[4096];
      const ssize_t got = recv(clients[i], chunk, sizeof chunk, 0);
      if (got <= 0) fail("connection closed during a run");
      if (std::memchr(chunk, '\n', static_cast<size_t>(got)) == nullptr) continue;  // the rest follows
      const auto now = Clock::now();
      run.latenciesUs.push_back(std::chrono::duration<double, std::micro>(now - states[i].sent).count());
      if (states[i].left == 0) {
        --busy;
        continue;
      }
      --states[i].left;
      states[i].sent = now;
      sendAll(clients[i], request);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(poller);
  run.callsPerSecond = static_cast<double>(run.latenciesUs.size()) / seconds;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------- events

// Events from the server to one raw reader that only splits lines: batches of
// sim.EmitEvents, each ending with a server event that names it.
void eventsProduced(const RealServer& server, long total) {
  LineClient calls(server.callPort);
  EventStream subscribed(server.eventsPort, calls.logon(7001, pomra::ClientType::Events));
  const int events = subscribed.connection().fd();
  LineClient control(server.callPort);
  control.authenticate(server.controlToken);

  std::string partial;
  long lines = 0;
  long batches = 0;
  // Emits one batch and reads until its marker event has arrived.
  auto batch = [&](long count) {
    // Every eighth event of the load stores a card read; the store holds 10 000.
    if (++batches % 40 == 0) control.call("sim.ClearCardReads");
    const std::string name = control.call("sim.EmitEvents", {{"Count", count}})["Marker"];
    const std::string marker = '"' + name + '"';
    for (;;) {
      awaitReadable(events);
      char chunk[1 << 16];
      const ssize_t got = recv(events, chunk, sizeof chunk, 0);
      if (got <= 0) fail("events connection closed");
      partial.append(chunk, static_cast<size_t>(got));
      size_t from = 0;
      bool found = false;
      for (size_t end; (end = partial.find('\n', from)) != std::string::npos; from = end + 1) {
        ++lines;
        // The marker is a short server event: only short lines need a look.
        if (end - from < 200 && std::string_view(partial).substr(from, end - from).find(marker) != std::string::npos)
          found = true;
      }
      partial.erase(0, from);
      if (found) return;
    }
  };

  batch(kEventBatch);  // warm-up, and what waited since the subscription
  lines = 0;
  const Process& process = server.process;
  const double cpuBefore = cpuSeconds(process);
  const auto start = Clock::now();
  for (long emitted = 0; emitted < total; emitted += kEventBatch) batch(kEventBatch);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds(process) - cpuBefore;
  std::printf("events produced to one raw reader: %ld events in %.3f s wall-clock = %.0f events/s "
              "(server CPU %.3f s, %.2f us per event)\n",
              lines, seconds, static_cast<double>(lines) / seconds, cpu, cpu * 1e6 / static_cast<double>(lines));
}

}  // namespace

int run(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const long callsPerRun = argc > 2 ? std::atol(argv[2]) : 20000;
  const long events = argc > 3 ? std::atol(argv[3]) : 1000000;
  if (rounds < 1 || callsPerRun < 16 || events < kEventBatch) fail("usage: server_throughput_bench [rounds] [calls per run] [events]");
  signal(SIGPIPE, SIG_IGN);
  pinToCpu0();  // before any child starts: they inherit it
  const char* program = std::getenv("POMRA_BENCH_SERVER");
  std::printf("server: %s\n", program ? program : POMRA_BENCH_SERVER_PATH);
  std::printf("all processes pinned to CPU 0 (sched_setaffinity, inherited by the server and the echo server)\n");

  char folderName[] = "/tmp/server-throughput-XXXXXX";
  if (!mkdtemp(folderName)) fail("mkdtemp");
  const std::filesystem::path folder = folderName;

  RealServer server;
  startServer(server, folder, {"--traffic", "off", "--manual-clock", "--state", ":memory:"});
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"GetPumpsCount"})" "\n";
  std::vector<LineClient> serverClients, echoClients;
  std::vector<int> serverFds, echoFds;  // the clients' sockets, which the timed loops use as they are
  for (int i = 0; i < kClientCounts[std::size(kClientCounts) - 1]; ++i) {
    serverClients.emplace_back(server.callPort).logon(100 + i, 1);
    serverFds.push_back(serverClients.back().fd());
  }
  const std::string reply = exchange(serverClients[0], request);
  Process echo;
  const uint16_t echoPort = startEcho(echo, reply);
  for (int i = 0; i < kClientCounts[std::size(kClientCounts) - 1]; ++i) {
    echoClients.emplace_back(echoPort);
    echoFds.push_back(echoClients.back().fd());
  }
  if (exchange(echoClients[0], request) != reply) fail("the echo server does not answer the server's bytes");
  std::printf("call: %zu request bytes, %zu reply bytes; %d rounds of %ld calls per client count, server and echo "
              "interleaved\n\n",
              request.size(), reply.size(), rounds, callsPerRun);

  std::printf("%8s %14s %14s %8s %12s %12s %10s %12s %12s\n", "clients", "server call/s", "echo call/s", "ratio",
              "server p99", "echo p99", "spread", "server CPU", "echo CPU");
  for (const int n : kClientCounts) {
    const std::vector<int> s(serverFds.begin(), serverFds.begin() + n);
    const std::vector<int> e(echoFds.begin(), echoFds.begin() + n);
    std::vector<double> serverRates, echoRates, serverLatencies, echoLatencies, serverCpu, echoCpu;
    // Warm-up: at least one call each (a client with none to make would never stop).
    closedLoop(s, request, std::max(1L, callsPerRun / n / 10));
    closedLoop(e, request, std::max(1L, callsPerRun / n / 10));
    for (int round = 0; round < rounds; ++round) {
      // Alternate which goes first, so that neither always follows the other.
      for (int k = 0; k < 2; ++k) {
        const bool onServer = (round + k) % 2 == 0;
        const Process& peer = onServer ? server.process : echo;
        const double cpuBefore = cpuSeconds(peer);
        Run run = closedLoop(onServer ? s : e, request, callsPerRun / n);
        const double cpuPerCall = (cpuSeconds(peer) - cpuBefore) * 1e6 / static_cast<double>(run.latenciesUs.size());
        (onServer ? serverCpu : echoCpu).push_back(cpuPerCall);
        (onServer ? serverRates : echoRates).push_back(run.callsPerSecond);
        auto& latencies = onServer ? serverLatencies : echoLatencies;
        latencies.insert(latencies.end(), run.latenciesUs.begin(), run.latenciesUs.end());
      }
    }
    const double serverRate = median(serverRates), echoRate = median(echoRates);
    const auto [low, high] = std::minmax_element(serverRates.begin(), serverRates.end());
    char spread[32];
    std::snprintf(spread, sizeof spread, "%.0f%%", 100.0 * (*high - *low) / serverRate);
    std::printf("%8d %14.0f %14.0f %7.1f%% %10.1fus %10.1fus %10s %10.1fus %10.1fus\n", n, serverRate, echoRate,
                100.0 * serverRate / echoRate, percentile(serverLatencies, 0.99), percentile(echoLatencies, 0.99),
                spread, median(serverCpu), median(echoCpu));
  }
  std::printf("(wall-clock; medians over the rounds; p99 over every call of every round; spread: the server's "
              "fastest round less its slowest, of its median; CPU: the peer's own CPU time per call, median)\n\n");
  serverClients.clear();
  echoClients.clear();

  eventsProduced(server, events);
  std::filesystem::remove_all(folder);
  return 0;
}

int main(int argc, char* argv[]) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fail(e.what());  // ends the children too
  }
}
