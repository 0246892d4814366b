// A client of an installed PomraClient.dll: loads the library from the path
// given, logs on to a running server and authorises pump 1, the way any
// program of a station would. Prints one line per step; exits 0 when every
// step succeeded.
//
//   installed-client <library> <host> <call port> <events port>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "olestr.h"
#include "pomra_api.h"

namespace {

constexpr int32_t kClientId = 40;
constexpr int16_t kPollingClient = 1;
constexpr int32_t kCallTimeoutMs = 10000;
constexpr int32_t kPump1 = 101;
constexpr char kAuthorised = '0' + 5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "installed-client: %s\n", what.c_str());
  std::exit(1);
}

template <typename Fn>
Fn entryPoint(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (!found) fail(std::string("no entry point ") + name);
  return reinterpret_cast<Fn>(found);
}

BSTR asciiText(const std::string& ascii) {
  const std::u16string wide(ascii.begin(), ascii.end());
  return SysAllocString(wide.c_str());
}

// Pump states are one digit each.
std::string digits(BSTR value) {
  std::string out;
  for (uint32_t i = 0; i < SysStringLen(value); ++i) out += static_cast<char>(value[i]);
  return out;
}

uint16_t port(const char* arg) {
  const long value = std::strtol(arg, nullptr, 10);
  if (value <= 0 || value > 65535) fail(std::string("not a port: ") + arg);
  return static_cast<uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: installed-client <library> <host> <call port> <events port>");
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) fail(dlerror());

  namespace api = pomra::api;
  const auto logon = entryPoint<api::ClientLogonEx_fn>(library, "ClientLogonEx");
  const auto authorise = entryPoint<api::Authorise_fn>(library, "Authorise");
  const auto statuses = entryPoint<api::GetAllPumpStatuses_fn>(library, "GetAllPumpStatuses");
  const auto logoff = entryPoint<api::ClientLogoff_fn>(library, "ClientLogoff");
  auto check = [](const char* step, int32_t result) {
    std::printf("%s: result %d\n", step, result);
    if (result != 0) std::exit(1);
  };

  BSTR host = asciiText(argv[2]);
  check("logon", logon(kClientId, kPollingClient, host, port(argv[3]), port(argv[4]), kCallTimeoutMs, 0, 0, 0));
  SysFreeString(host);
  check("authorise pump 1", authorise(kPump1));

  BSTR states = nullptr, hoses = nullptr, deliveries = nullptr;
  check("pump statuses", statuses(&states, &hoses, &deliveries));
  const std::string pumpStates = digits(states);
  SysFreeString(states);
  SysFreeString(hoses);
  SysFreeString(deliveries);
  std::printf("pump states: %s\n", pumpStates.c_str());
  if (pumpStates.empty() || pumpStates[0] != kAuthorised) fail("pump 1 is not authorised");

  check("logoff", logoff());
  return 0;
}
