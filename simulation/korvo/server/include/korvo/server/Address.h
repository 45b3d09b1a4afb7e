// Addresses as the server, the host and the command line take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvo/Korvo.h"

namespace korvo::server {

// The address the host serves on unless told otherwise.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 7355;

struct HostPort {
  std::string host;  // a name or an address; IPv6 without its brackets
  std::uint16_t port = 0;
};

// "HOST:PORT", with an IPv6 address in brackets ("[::1]:7355") and a port of 0 to 65535.
KORVO_API std::optional<HostPort> ParseHostPort(std::string_view text);

enum class AddressKind { kInvalid, kLoopback, kOther };

// Whether `address` is an IP address (no name), and whether it is a loopback one.
KORVO_API AddressKind ClassifyAddress(std::string_view address);

// Whether a WebSocket upgrade's Origin header ("http://host:port") names the same host and
// port as its Host header ("host:port"). Missing ports are the scheme's default ones.
KORVO_API bool IsSameOrigin(std::string_view origin, std::string_view host);

}  // namespace korvo::server
