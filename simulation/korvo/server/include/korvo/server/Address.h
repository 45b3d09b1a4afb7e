// Addresses as the server, the host and the command line take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether a WebSocket upgrade's Origin header ("http://host:port") names the same scheme,
// host and port as the request: plain HTTP (the only scheme served) and its Host header
// ("host:port"). A missing port is 80; hosts are compared without regard to case.
KORVO_API bool IsSameOrigin(std::string_view origin, std::string_view host);

// Whether a request's Host header ("host" or "host:port") names the server the way no other
// site can: an IPv4 address, an IPv6 address in brackets, "localhost", or one of
// `allowedNames`. Names are compared without regard to case and must match exactly (no
// trailing dot). Refusing every other name keeps out web pages whose own name was made to
// resolve to this machine.
KORVO_API bool IsAllowedHost(std::string_view host, const std::vector<std::string>& allowedNames);

// Whether `name` is a host name that can be allowed in the Host header: labels of letters,
// digits and hyphens (none first or last), 1 to 63 characters each, joined by single dots.
KORVO_API bool IsHostName(std::string_view name);

}  // namespace korvo::server
