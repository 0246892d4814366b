// pomra-server put together from its options: the files it keeps, the server, the
// panel, the shipped scenarios and a scripted one, and the signals that stop it.
#pragma once

#include <filesystem>
#include <string>

#include "Options.h"

namespace pomra::program {

// Serves until SIGINT or SIGTERM, or runs the scenario the options name; returns the
// process's status. Throws what stops a start (a port in use, a bad station or state file).
int run(ProgramOptions& options);

// A folder under the system's temporary folder that only this process uses (mode 0700),
// removed with what it holds when the program ends: a scenario's or an exam's own files.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where the server's own clients (a scenario's, an exam's program) connect: the listening
// address, or the loopback when it is every address.
std::string clientHost(const std::string& listenAddress);

// A line of the log on stderr, with the time of day.
void logLine(const std::string& line);
// Sizes the room on every port from the descriptors the process may open; returns the log line that says so.
std::string sizeRoom(server::ServerOptions& options);

}  // namespace pomra::program
