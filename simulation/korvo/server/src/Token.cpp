/*
 * Looks for the server's token in a request's query, then its cookies, then its Authorization
 * field, and reports the first place that matches; a wrong token in one place does not stop the
 * search in the next. Values are compared as they stand in the request, without decoding.
 * ProveToken and TokenCookie both take the cookie's name from CookieName, so they agree on it.
 */
#include "Token.h"

#include <boost/beast/http/field.hpp>
#include <cctype>
#include <optional>

namespace korvo::server::detail {
namespace {

namespace http = boost::beast::http;

// Browsers do not keep cookies apart by port, so the port in the name stops two servers on one
// host from overwriting each other's.
std::string CookieName(std::uint16_t port) { return "korvo_token_" + std::to_string(port); }

// The value of `name` among "a=1&b=2" pairs, or nothing.
std::optional<std::string_view> Parameter(std::string_view pairs, std::string_view name,
                                          char separator) {
  while (!pairs.empty()) {
    const std::size_t end = pairs.find(separator);
    std::string_view pair = pairs.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size check keeps the index in range, and the '=' keeps "tokens=x" from matching "token".
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    // Without this, npos + 1 would wrap to 0, nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    pairs.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is looked at, whatever `given` holds.
  unsigned difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char byte = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    // Bits are only ever added, so a difference in length or in an early byte cannot be undone by
    // later ones.
    difference |= byte ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

TokenProof ProveToken(const http::request<http::string_body>& request, std::string_view token,
                      std::uint16_t port) {
  const std::string_view target = request.target();
  if (const std::size_t query = target.find('?'); query != std::string_view::npos) {
    const auto given = Parameter(target.substr(query + 1), "token", '&');
    if (given && SameSecret(*given, token)) return TokenProof::kQuery;
  }
  const std::string cookie = CookieName(port);
  // A request may have several Cookie fields; Beast keeps fields of one name together.
  for (auto field = request.find(http::field::cookie);
       field != request.end() && field->name() == http::field::cookie; ++field) {
    const auto given = Parameter(field->value(), cookie, ';');
    if (given && SameSecret(*given, token)) return TokenProof::kCookie;
  }
  // With several such fields none is considered, as the lookup below would return just the first.
  if (request.count(http::field::authorization) == 1) {
    const std::string_view value = request[http::field::authorization];
    const std::size_t space = value.find(' ');
    if (space != std::string_view::npos && EqualsIgnoringCase(value.substr(0, space), "Bearer") &&
        SameSecret(value.substr(space + 1), token)) {
      return TokenProof::kBearer;
    }
  }
  return TokenProof::kNone;
}

// The token goes in unescaped, so it must not contain a ';', at which ProveToken splits.
std::string TokenCookie(std::string_view token, std::uint16_t port) {
  // Not for scripts of the page (HttpOnly), and sent with no request that another site starts.
  return CookieName(port) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace korvo::server::detail
