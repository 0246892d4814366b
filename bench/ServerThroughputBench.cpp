// The server's throughput against the loopback's, every process pinned to CPU 0:
//
// - the load sweep: closed-loop clients doing a small call (GetPumpsCount), all driven
//   by one thread with epoll, against the real pomra-server process and against a
//   single-threaded epoll echo server that answers the same bytes, interleaved round
//   by round, at 1, 16, 64 and 256 clients: calls/s, p99 and each peer's CPU per call;
// - the fan-out: events delivered per second, in total, to 1, 16 and 64 subscribed
//   events connections (batches of sim.EmitEvents on the manual clock), against one
//   process writing the same bytes to as many sockets, interleaved round by round;
//   and each peer's CPU per delivered event for every subscriber added.
//
// Two peers on different CPUs of a small machine pay a cross-CPU wake-up on every
// message, which swamps what is measured here: one CPU for all of them.
//
//   server_throughput_bench [rounds] [calls per run] [event batches per run]
//                           (default 5, 40000, 40; a batch is 1000 events)
//   POMRA_BENCH_SERVER=<pomra-server>   measures another build of the server
//   POMRA_BENCH_SERVER_LOG=1            lets the server's log through to stderr
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
using pomra::workbench::EventStream;
using pomra::workbench::LineClient;

using Clock = std::chrono::steady_clock;
constexpr int kClientCounts[] = {1, 16, 64, 256};
constexpr int kSubscriberCounts[] = {1, 16, 64};
constexpr long kEventBatch = 1000;  // events of one sim.EmitEvents: well under the server's backlog limit for one client

// ---------------------------------------------------------------- sockets

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The reply line to `request`, newline included, exactly as the peer sent it.
std::string exchange(LineClient& peer, const std::string& request) {
  peer.sendRaw(request);
  const auto line = peer.readLine(std::chrono::milliseconds(kTimeoutMs));
  if (!line) fail("no answer within " + std::to_string(kTimeoutMs) + " ms");
  return *line + "\n";
}

// ---------------------------------------------------------------- processes

// A plain echo server in a child process: every line it receives is answered with
// `reply`, on any number of connections, with epoll.
// Listens on the loopback at a port the system picks and forks: in the parent, the
// port (the listener closed); in the child, 0 and the listener in `listener`.
uint16_t forkListening(Process& process, int& listener) {
  listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1024) != 0)
    fail("listen");
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  process.pid = fork();
  if (process.pid < 0) fail("fork");
  if (process.pid == 0) return 0;
  children.push_back(process.pid);
  close(listener);
  return ntohs(address.sin_port);
}

uint16_t startEcho(Process& process, const std::string& reply) {
  int listener = -1;
  if (const uint16_t port = forkListening(process, listener)) return port;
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
    epoll_event ready[256];
    const int n = epoll_wait(poller, ready, 256, kTimeoutMs);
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

// ---------------------------------------------------------------- fan-out

// One subscribed socket as the driver reads it: it counts lines and keeps the end of
// what came, where the line that ends a batch is.
struct Reader {
  int fd = -1;
  long bytes = 0;  // this batch
  long lines = 0;  // this batch
  std::string tail;
  std::string* capture = nullptr;  // keeps every byte, when set
};

// Reads every socket until `done` says each has its whole batch; the lines received, in all.
template <typename Done>
long drainBatch(int poller, std::vector<Reader>& readers, Done done) {
  for (auto& r : readers) r.bytes = r.lines = 0, r.tail.clear();
  size_t left = readers.size();
  std::vector<bool> finished(readers.size(), false);
  long total = 0;
  char chunk[1 << 16];
  while (left > 0) {
    epoll_event ready[64];
    const int n = epoll_wait(poller, ready, 64, kTimeoutMs);
    if (n == 0) fail("a batch of events did not arrive within " + std::to_string(kTimeoutMs) + " ms");
    for (int k = 0; k < n; ++k) {
      const size_t i = ready[k].data.u64;
      Reader& r = readers[i];
      const ssize_t got = recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) fail("an events connection closed");
      const std::string_view text(chunk, static_cast<size_t>(got));
      for (const char* p = chunk; (p = static_cast<const char*>(std::memchr(p, '\n', chunk + got - p))); ++p) ++r.lines;
      r.bytes += got;
      if (r.capture) r.capture->append(text);
      r.tail.append(text.substr(text.size() > 512 ? text.size() - 512 : 0));
      if (r.tail.size() > 1024) r.tail.erase(0, r.tail.size() - 512);
      if (!finished[i] && done(r)) {
        finished[i] = true;
        total += r.lines;
        --left;
      }
    }
  }
  return total;
}

// Whether what came ends with the line that holds `marker`.
bool endsWithMarker(const Reader& r, const std::string& marker) {
  if (r.tail.empty() || r.tail.back() != '\n') return false;
  const size_t lineStart = r.tail.rfind('\n', r.tail.size() - 2);
  return r.tail.find(marker, lineStart == std::string::npos ? 0 : lineStart) != std::string::npos;
}

// The server's subscribers: a logon of type 7 each, with its events connection.
struct ServerFanOut {
  const RealServer& server;
  LineClient control;
  int poller = epoll_create1(0);
  std::vector<LineClient> logons;
  std::vector<EventStream> streams;
  std::vector<Reader> readers;
  long batches = 0;

  explicit ServerFanOut(const RealServer& s) : server(s), control(s.callPort) { control.authenticate(s.controlToken); }
  ~ServerFanOut() { close(poller); }

  void grow(size_t count) {
    streams.reserve(count);
    while (streams.size() < count) {
      logons.emplace_back(server.callPort);
      streams.emplace_back(server.eventsPort,
                           logons.back().logon(7000 + static_cast<int32_t>(logons.size()), pomra::ClientType::Events));
      readers.emplace_back().fd = streams.back().connection().fd();
      epoll_event event{EPOLLIN, {.u64 = readers.size() - 1}};
      epoll_ctl(poller, EPOLL_CTL_ADD, readers.back().fd, &event);
    }
  }
  long batch() {
    // Every eighth event of the load stores a card read; the store holds 10 000.
    if (++batches % 40 == 0) control.call("sim.ClearCardReads");
    const std::string name = control.call("sim.EmitEvents", {{"Count", kEventBatch}})["Marker"];
    const std::string marker = '"' + name + '"';
    return drainBatch(poller, readers, [&](const Reader& r) { return endsWithMarker(r, marker); });
  }
};

// One process that writes the same bytes to N sockets, all of a batch to each in turn,
// when its control connection says "go".
struct Writer {
  Process process;
  LineClient control;
  int poller = epoll_create1(0);
  std::vector<LineClient> sockets;
  std::vector<Reader> readers;
  long batchBytes;

  static uint16_t start(Process& process, const std::string& bytes) {
    int listener = -1;
    if (const uint16_t port = forkListening(process, listener)) return port;
    // The first connection is the control: "<n>\n" accepts sockets until there are n
    // and answers "ok"; "go\n" writes the bytes to every socket.
    const int control = accept(listener, nullptr, nullptr);
    std::vector<int> out;
    std::string line;
    for (char c; recv(control, &c, 1, 0) == 1;) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "go") {
        for (int fd : out) sendAll(fd, bytes);
      } else {
        for (const size_t want = std::stoul(line); out.size() < want;) {
          out.push_back(accept(listener, nullptr, nullptr));
          const int one = 1;
          setsockopt(out.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        sendAll(control, "ok\n");
      }
      line.clear();
    }
    _exit(0);
  }

  explicit Writer(const std::string& bytes)
      : control(start(process, bytes)), batchBytes(static_cast<long>(bytes.size())) {}
  ~Writer() { close(poller); }

  void grow(size_t count) {
    const uint16_t port = [&] {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      getpeername(control.fd(), reinterpret_cast<sockaddr*>(&address), &length);
      return ntohs(address.sin_port);
    }();
    while (sockets.size() < count) {
      sockets.emplace_back(port);
      readers.emplace_back().fd = sockets.back().fd();
      epoll_event event{EPOLLIN, {.u64 = readers.size() - 1}};
      epoll_ctl(poller, EPOLL_CTL_ADD, readers.back().fd, &event);
    }
    control.sendRaw(std::to_string(count) + "\n");
    if (control.readLine(std::chrono::milliseconds(kTimeoutMs)) != "ok") fail("the writer did not take its sockets");
  }
  long batch() {
    control.sendRaw("go\n");
    return drainBatch(poller, readers, [&](const Reader& r) { return r.bytes == batchBytes; });
  }
};

// Events delivered per second to 1, 16 and 64 subscribers, the server beside the writer.
void fanOut(const RealServer& server, int rounds, long batchesPerRun) {
  ServerFanOut subscribers(server);
  subscribers.grow(1);
  subscribers.batch();  // warm-up
  std::string bytes;
  subscribers.readers[0].capture = &bytes;
  subscribers.batch();
  subscribers.readers[0].capture = nullptr;
  Writer writer(bytes);
  std::printf("fan-out: batches of %ld events (sim.EmitEvents, %zu bytes to each subscriber), %ld batches per run, "
              "%d rounds per subscriber count, server and writer interleaved\n\n",
              kEventBatch, bytes.size(), batchesPerRun, rounds);
  std::printf("%12s %16s %16s %8s %16s %16s\n", "subscribers", "server events/s", "writer events/s", "ratio",
              "server CPU/event", "writer CPU/event");
  struct Point {
    int count;
    double serverUs, writerUs;  // CPU per event emitted, all its deliveries included
  };
  std::vector<Point> points;
  for (const int n : kSubscriberCounts) {
    subscribers.grow(static_cast<size_t>(n));
    writer.grow(static_cast<size_t>(n));
    subscribers.batch();
    writer.batch();
    std::vector<double> serverRates, writerRates, serverCpu, writerCpu;
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const bool onServer = (round + k) % 2 == 0;
        const pid_t peer = onServer ? server.process.pid() : writer.process.pid;
        const double cpuBefore = cpuSeconds(peer);
        const auto start = Clock::now();
        long lines = 0;
        for (long b = 0; b < batchesPerRun; ++b) lines += onServer ? subscribers.batch() : writer.batch();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = cpuSeconds(peer) - cpuBefore;
        (onServer ? serverRates : writerRates).push_back(static_cast<double>(lines) / seconds);
        (onServer ? serverCpu : writerCpu).push_back(cpu * 1e6 / static_cast<double>(lines));
      }
    }
    const double serverRate = median(serverRates), writerRate = median(writerRates);
    std::printf("%12d %16.0f %16.0f %7.1f%% %14.3fus %14.3fus\n", n, serverRate, writerRate, 100.0 * serverRate / writerRate,
                median(serverCpu), median(writerCpu));
    points.push_back({n, median(serverCpu) * n, median(writerCpu) * n});
  }
  std::printf("(wall-clock, the reader's work inside; medians over the rounds; CPU: the peer's own CPU time per "
              "delivered event, median)\n\n");
  const Point& first = points.front();
  for (size_t i = 1; i < points.size(); ++i) {
    const Point& p = points[i];
    const double added = p.count - first.count;
    const double serverSlope = (p.serverUs - first.serverUs) / added, writerSlope = (p.writerUs - first.writerUs) / added;
    std::printf("CPU per event for each subscriber added, %d to %d: server %.3f us, writer %.3f us, ratio %.2f\n",
                first.count, p.count, serverSlope, writerSlope, serverSlope / writerSlope);
  }
}

}  // namespace

int run(int argc, char* argv[]) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const long callsPerRun = argc > 2 ? std::atol(argv[2]) : 40000;
  const long batchesPerRun = argc > 3 ? std::atol(argv[3]) : 20;
  if (rounds < 1 || callsPerRun < 256 || batchesPerRun < 1)
    fail("usage: server_throughput_bench [rounds] [calls per run] [event batches per run]");
  signal(SIGPIPE, SIG_IGN);
  // Hundreds of connections, on this side and the peers' (which inherit the limit).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  pinToCpu0();  // before any child starts: they inherit it
  const char* program = std::getenv("POMRA_BENCH_SERVER");
  std::printf("server: %s\n", program ? program : POMRA_BENCH_SERVER_PATH);
  std::printf("all processes pinned to CPU 0 (sched_setaffinity, inherited by the server, the echo server and the "
              "writer); one driver thread\n");

  RealServer server({"--traffic", "off", "--manual-clock", "--state", ":memory:"});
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

  std::printf("%8s %14s %14s %8s %12s %12s %10s %12s %12s %8s\n", "clients", "server call/s", "echo call/s", "ratio",
              "server p99", "echo p99", "spread", "server CPU", "echo CPU", "ratio");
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
        const pid_t peer = onServer ? server.process.pid() : echo.pid;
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
    std::printf("%8d %14.0f %14.0f %7.1f%% %10.1fus %10.1fus %10s %10.1fus %10.1fus %8.2f\n", n, serverRate, echoRate,
                100.0 * serverRate / echoRate, percentile(serverLatencies, 0.99), percentile(echoLatencies, 0.99),
                spread, median(serverCpu), median(echoCpu), median(serverCpu) / median(echoCpu));
  }
  std::printf("(wall-clock; medians over the rounds; p99 over every call of every round; spread: the server's "
              "fastest round less its slowest, of its median; CPU: the peer's own CPU time per call, median)\n\n");
  serverClients.clear();
  echoClients.clear();

  fanOut(server, rounds, batchesPerRun);
  return 0;
}

int main(int argc, char* argv[]) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fail(e.what());  // ends the children too
  }
}
