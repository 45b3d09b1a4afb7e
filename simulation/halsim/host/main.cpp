// halsim-host: loads extension libraries into the HAL simulator and runs a small robot program
// against the simulated driver station until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "RobotProgram.h"
#include "halsim/Dashboard.h"
#include "halsim/ExtensionLoader.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/server/Address.h"
#include "korvo/server/Server.h"

namespace {

struct Options {
  std::vector<std::string> extensions;
  std::string listen = std::string(korvo::server::kDefaultAddress) + ":" +
                       std::to_string(korvo::server::kDefaultPort);
  std::vector<std::string> allowedHosts;
  korvo::InstanceLimits limits;
};

// Where --listen asks to serve: an IP address and a port; nothing for "none".
std::optional<korvo::server::HostPort> ListenAddress(const std::string& text) {
  if (text == "none") return std::nullopt;
  auto address = korvo::server::ParseHostPort(text);
  if (address && address->host == "localhost") address->host = korvo::server::kDefaultAddress;
  return address;
}

std::string CheckListen(const std::string& text) {
  if (text == "none") return {};
  const auto address = ListenAddress(text);
  if (!address ||
      korvo::server::ClassifyAddress(address->host) == korvo::server::AddressKind::kInvalid) {
    return "expected ADDR:PORT with an IP address ([ADDR]:PORT for IPv6) or none, got \"" + text +
           "\"";
  }
  return {};
}

std::string CheckHostName(const std::string& text) {
  if (korvo::server::IsHostName(text)) return {};
  return "expected a host name (letters, digits, hyphens and dots, no port), got \"" + text + "\"";
}

std::string CheckPositive(const std::string& text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) {
    return "expected a whole number of at least 1, got \"" + text + "\"";
  }
  return {};
}

std::string Url(const std::string& scheme, const std::string& host, std::uint16_t port,
                const std::string& path) {
  const bool bracketed = host.find(':') != std::string::npos;
  return scheme + "://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
}

using Extensions = std::vector<std::unique_ptr<halsim::Extension>>;

// Unloads in the reverse order of loading, so a later extension never outlives one it may use.
void UnloadAll(Extensions& extensions) {
  while (!extensions.empty()) extensions.pop_back();
}

std::string DescribeLoaded(const Extensions& extensions) {
  if (extensions.empty()) return "no extensions loaded";
  std::string paths;
  for (const auto& extension : extensions) {
    paths += (paths.empty() ? "" : ", ") + extension->GetPath();
  }
  const std::size_t count = extensions.size();
  return "loaded " + std::to_string(count) + (count == 1 ? " extension (" : " extensions (") +
         paths + ")";
}

// Waits for one of `signals`, which every thread has blocked, and returns its number.
int WaitForSignal(const sigset_t& signals) {
  int signal = 0;
  if (const int error = sigwait(&signals, &signal); error != 0) {
    std::cerr << "halsim-host: waiting for a signal failed: " << std::strerror(error) << '\n';
    return 0;
  }
  return signal;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs a small robot program against the HAL simulator's driver-station data and loads "
      "extension libraries that drive it. The robot program prints a line whenever what it "
      "sees changes and publishes it in the default Korvo instance under /halsim/ds/.",
      "halsim-host"};
  app.footer(
      "Stop it with Ctrl-C (SIGINT) or SIGTERM; it then unloads the extensions and exits "
      "with status 0. Exit status 1: the address to listen on cannot be used. Exit status 2: "
      "bad usage or an extension that failed to load.");
  Options options;
  app.add_option("--extension", options.extensions,
                 "Extension library to load (a path; a name without a slash is looked up in "
                 "the current directory). May be given several times; loaded in that order, "
                 "and the host exits with status 2 if one fails to load")
      ->type_name("PATH")
      ->allow_extra_args(false);
  app.add_option("--listen", options.listen,
                 "Serve the default Korvo instance over WebSocket and HTTP at ADDR:PORT (an IP "
                 "address; port 0 picks a free one), or none to serve nothing. Any address "
                 "but a loopback one lets every machine that reaches it drive the robot")
      ->type_name("ADDR:PORT|none")
      ->capture_default_str()
      ->check(CLI::Validator(CheckListen, ""));
  app.add_option("--allow-host", options.allowedHosts,
                 "Also answer requests that name the server NAME (in their Host header), as "
                 "browsers do for http://NAME:PORT/. IP addresses and localhost are always "
                 "answered; any other name is refused, so that no web page whose name was made "
                 "to resolve to this machine can drive the robot. Allow only names you control. "
                 "May be given several times")
      ->type_name("NAME")
      ->allow_extra_args(false)
      ->check(CLI::Validator(CheckHostName, ""));
  app.add_option("--max-entries", options.limits.maxEntries,
                 "Most entries the table service holds; a client's write that would create "
                 "more is refused")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Validator(CheckPositive, ""));
  app.add_option("--max-bytes", options.limits.maxBytes,
                 "Most bytes of keys and values the table service holds; a client's write "
                 "that would pass it is refused")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Validator(CheckPositive, ""));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }

  // Blocked before any extension runs, so every thread an extension starts inherits the mask
  // and the signals reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (const int error = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); error != 0) {
    std::cerr << "halsim-host: cannot block SIGINT and SIGTERM: " << std::strerror(error) << '\n';
    return 1;
  }

  Extensions extensions;
  for (const std::string& path : options.extensions) {
    try {
      extensions.push_back(halsim::Extension::Load(path));
    } catch (const halsim::ExtensionError& error) {
      std::cerr << "halsim-host: " << error.what() << '\n';
      UnloadAll(extensions);
      return 2;
    }
  }

  int status = 0;
  {
    const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
    korvo::SetInstanceLimits(instance, options.limits);
    halsim::RobotProgram robot(instance,
                               [](const std::string& line) { std::cout << line << std::endl; });
    std::unique_ptr<korvo::server::Server> server;
    if (const auto address = ListenAddress(options.listen)) {
      korvo::server::ServerOptions serverOptions;
      // What the robot program publishes is the host's alone: no client may fake it.
      serverOptions.readOnlyPrefixes = {"/halsim/"};
      serverOptions.allowedHosts = options.allowedHosts;
      server = std::make_unique<korvo::server::Server>(instance, address->host, address->port,
                                                       std::move(serverOptions));
      halsim::dashboard::Register(*server);
      try {
        server->Start();
      } catch (const std::system_error& error) {
        // The message names the address and the cause ("Address already in use").
        std::cerr << "halsim-host: " << error.what() << '\n';
        robot.Stop();
        server.reset();
        UnloadAll(extensions);
        return 1;
      }
      if (korvo::server::ClassifyAddress(address->host) != korvo::server::AddressKind::kLoopback) {
        std::cerr << "halsim-host: warning: listening on " << address->host
                  << ", not a loopback address: every machine that reaches it can drive the "
                     "robot"
                  << std::endl;
      }
      std::cerr << "halsim-host: dashboard at "
                << Url("http", address->host, server->GetPort(), "/") << ", table service at "
                << Url("ws", address->host, server->GetPort(), "/ws") << std::endl;
    }
    std::cerr << "halsim-host: " << DescribeLoaded(extensions)
              << "; robot program running, press Ctrl-C to stop" << std::endl;
    if (const int signal = WaitForSignal(stopSignals); signal != 0) {
      std::cerr << "halsim-host: " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
                << " received, stopping" << std::endl;
    } else {
      status = 1;
    }
    // Clients go first, so that none writes into an extension being unloaded.
    if (server) server->Stop();
    robot.Stop();
  }
  UnloadAll(extensions);
  return status;
}
