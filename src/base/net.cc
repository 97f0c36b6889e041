#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace gate::net {

std::optional<Endpoint> parse_endpoint(std::string_view host, std::uint16_t port) {
  // inet_pton reads a C string; a NUL inside would hide the rest of the text.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  Endpoint e;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    e.len = sizeof(sockaddr_in);
    return e;
  }
  e.addr = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  return std::nullopt;
}

std::string address_text(std::string_view host, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::optional<Endpoint> e = parse_endpoint(host, port);
  if (!e) return std::string(host) + ":" + port_text;
  char text[INET6_ADDRSTRLEN] = {};
  if (e->addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&e->addr);
    (void)::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + port_text;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&e->addr);
  (void)::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
  // GCC 12 at -O3 takes the insertion of "[" in front of the temporary string
  // for a memcpy whose source and destination may overlap; they cannot.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  return "[" + std::string(text) + "]:" + port_text;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

}  // namespace gate::net
