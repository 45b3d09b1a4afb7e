/*
 * Reads the text forms of network addresses and decides from them which Host and Origin headers a
 * request may carry. ParseAuthority does the splitting for ParseHostPort, IsSameOrigin and
 * IsAllowedHost, which differ in the port they assume when none is written. Everything works on
 * the text alone: no name is looked up, nothing is shared between calls, and malformed input comes
 * back as an empty optional, false or kInvalid.
 */
#include "korvo/server/Address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace korvo::server {
namespace {

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Five digits at most keep the value far inside an unsigned int, so the check against 65535 is
  // enough.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned int port = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing must also reach the end of the text, or "80x" would pass as 80.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// "host", "host:port", "[v6]" or "[v6]:port"; `defaultPort` when the port is left out.
std::optional<HostPort> ParseAuthority(std::string_view text,
                                       std::optional<std::uint16_t> defaultPort) {
  HostPort result;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    result.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    // An IPv6 address needs its brackets: "::1" leaves an empty host, and "fe80::1" leaves ":1" as
    // the port, so both are refused.
    const auto colon = text.find(':');
    result.host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (result.host.empty()) return std::nullopt;
  }
  if (rest.empty()) {
    if (!defaultPort) return std::nullopt;
    result.port = *defaultPort;
    return result;
  }
  if (rest.front() != ':') return std::nullopt;
  const auto port = ParsePort(rest.substr(1));
  if (!port) return std::nullopt;
  result.port = *port;
  return result;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix never matches. The casts matter
  // because tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view text) {
  return ParseAuthority(text, std::nullopt);
}

AddressKind ClassifyAddress(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return AddressKind::kInvalid;
  return parsed.is_loopback() ? AddressKind::kLoopback : AddressKind::kOther;
}

bool IsSameOrigin(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (!EqualsIgnoringCase(origin.substr(0, kScheme.size()), kScheme)) return false;
  const auto from = ParseAuthority(origin.substr(kScheme.size()), 80);
  const auto to = ParseAuthority(host, 80);
  return from && to && from->port == to->port && EqualsIgnoringCase(from->host, to->host);
}

bool IsAllowedHost(std::string_view host, const std::vector<std::string>& allowedNames) {
  // The port is whatever the client reached; only the name matters.
  const auto authority = ParseAuthority(host, 0);
  if (!authority) return false;
  boost::system::error_code ec;
  // An empty host was refused above, so front() is valid. Brackets admit an IPv6 literal and
  // nothing else: "[localhost]" fails.
  if (host.front() == '[') {
    boost::asio::ip::make_address_v6(authority->host, ec);
    return !ec;
  }
  boost::asio::ip::make_address_v4(authority->host, ec);
  if (!ec) return true;
  if (EqualsIgnoringCase(authority->host, "localhost")) return true;
  return std::any_of(allowedNames.begin(), allowedNames.end(), [&](const std::string& name) {
    return EqualsIgnoringCase(authority->host, name);
  });
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t labelStart = 0;
  // Runs one step past the end so that the last label is checked like those before a dot. "a..b"
  // and "a." both yield an empty label and fail.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '.') {
      const char c = name[i];
      const bool alphanumeric =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alphanumeric && c != '-') return false;
      continue;
    }
    const std::string_view label = name.substr(labelStart, i - labelStart);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    labelStart = i + 1;
  }
  return true;
}

}  // namespace korvo::server
