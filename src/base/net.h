// Socket addresses built from the address texts of the configuration. Pure:
// no I/O beyond the C library's address conversions; any thread may call it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gate::net {

// A socket address built from an address text and a port; flow information and
// scope id stay 0.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The IPv4 or IPv6 address `host` (numeric text only) with `port`; nothing
// when the text is neither.
[[nodiscard]] std::optional<Endpoint> parse_endpoint(std::string_view host, std::uint16_t port);

// "192.0.2.1:11491" or "[::1]:11491" in the canonical address form; the host
// as given when it is no address.
[[nodiscard]] std::string address_text(std::string_view host, std::uint16_t port);

}  // namespace gate::net
