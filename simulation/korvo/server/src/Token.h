// The server's token (docs/protocol.md, Tokens): how a request shows it, and how it is
// compared.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvo::server::detail {

// How a request shows the token, if it does.
enum class TokenProof { kNone, kQuery, kCookie, kBearer };

// Whether `request` carries `token`: in its query ("?token=..."), in the cookie the server
// set for `port`, or as "Authorization: Bearer ...". Each is compared in constant time.
TokenProof ProveToken(const boost::beast::http::request<boost::beast::http::string_body>& request,
                      std::string_view token, std::uint16_t port);

// The Set-Cookie value that lets a page loaded with the token in its address load the rest
// (its scripts, its WebSocket) without it.
std::string TokenCookie(std::string_view token, std::uint16_t port);

// Whether `given` is `expected`, in a time that depends on `expected`'s length only.
bool SameSecret(std::string_view given, std::string_view expected);

}  // namespace korvo::server::detail
