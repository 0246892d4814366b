// Listening addresses as people read them: address:port in messages, and the
// host of an address that a browser on this machine can open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pomra::server {

// The host as it stands before ":port" or in a URL: an IPv6 address in brackets.
inline std::string hostText(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// For instance 127.0.0.1:5123 or [::1]:5123.
inline std::string endpointText(const std::string& address, uint16_t port) {
  return hostText(address) + ":" + std::to_string(port);
}

// A wildcard address (0.0.0.0, ::) listens everywhere but is no place a browser can
// open: the loopback of its family reaches the same server from this machine.
inline std::string browsableAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1 && v4.s_addr == htonl(INADDR_ANY)) return "127.0.0.1";
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6)) return "::1";
  return address;
}

// Another socket holds the port; what() names it, for instance "127.0.0.1:5123 is in use".
class PortInUse : public std::runtime_error {
 public:
  PortInUse(const std::string& address, uint16_t port) : std::runtime_error(endpointText(address, port) + " is in use") {}
};

}  // namespace pomra::server
