// The host's command line. Every option lives here: its field in HostOptions, its definition
// in AddHostOptions and, for the server's options, what it sets in ServerOptionsFrom.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/server/Address.h"
#include "korvo/server/Server.h"

namespace halsim {

struct HostOptions {
  std::vector<std::string> extensions;
  bool noDefaultExtensions = false;
  std::string listen = std::string(korvo::server::kDefaultAddress) + ":" +
                       std::to_string(korvo::server::kDefaultPort);
  std::vector<std::string> allowedHosts;
  korvo::InstanceLimits limits;
  std::string clock = "real";
  std::string record;
  std::string replay;
  std::string replayErrors = "stop";
  // The token clients must show; ResolveToken fills it in from KORVO_TOKEN or at random.
  std::string token;
  bool noToken = false;
  std::size_t networkThreads = 0;  // 0: the server's default
};

// The environment variable that gives the host its token, as it gives clients theirs.
inline constexpr const char* kTokenVariable = "KORVO_TOKEN";

// Settles options.token once the command line is read: --no-token, none; --token or
// KORVO_TOKEN, that one; none given and a --listen address that is not loopback, one made at
// random; none otherwise. Returns why a token given is refused ("" when it is not).
std::string ResolveToken(HostOptions& options);

void AddHostOptions(CLI::App& app, HostOptions& options);

// What the host sets up from the options before anything runs: the default instance's limits.
void ApplyInstanceOptions(const HostOptions& options);

// Where --listen asks to serve: an IP address and a port; nothing for "none".
std::optional<korvo::server::HostPort> ListenAddress(const std::string& text);

korvo::server::ServerOptions ServerOptionsFrom(const HostOptions& options);

}  // namespace halsim
