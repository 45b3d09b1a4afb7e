// The host's run: options, signals, extensions, the robot and the server, in that order, and
// stopped in the reverse one.
#include "halsim/Host.h"

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "HostOptions.h"
#include "halsim/Dashboard.h"
#include "halsim/ExtensionLoader.h"
#include "korvo/Korvo.h"
#include "korvo/server/Address.h"
#include "korvo/server/Server.h"

namespace halsim {
namespace {

constexpr const char* kDefaultDescription =
    "Runs a robot program against the HAL simulator and loads extension libraries that drive "
    "it.";

std::string Url(const std::string& scheme, const std::string& host, std::uint16_t port,
                const std::string& path) {
  const bool bracketed = host.find(':') != std::string::npos;
  return scheme + "://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
}

using Extensions = std::vector<std::unique_ptr<Extension>>;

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

std::string ProgramName(const HostProgram& program, int argc, char** argv) {
  if (!program.name.empty()) return program.name;
  if (argc < 1 || argv[0] == nullptr) return "halsim";
  const std::string path = argv[0];
  return path.substr(path.find_last_of('/') + 1);
}

// Waits for one of `signals`, which every thread has blocked, and returns its number.
int WaitForSignal(const std::string& name, const sigset_t& signals) {
  int signal = 0;
  if (const int error = sigwait(&signals, &signal); error != 0) {
    std::cerr << name << ": waiting for a signal failed: " << std::strerror(error) << '\n';
    return 0;
  }
  return signal;
}

// Serves the default instance and the dashboard where --listen says; nothing for "none".
// Throws std::system_error when the address cannot be used.
std::unique_ptr<korvo::server::Server> Serve(const std::string& name, const HostOptions& options) {
  const auto address = ListenAddress(options.listen);
  if (!address) return nullptr;
  auto server = std::make_unique<korvo::server::Server>(korvo::GetDefaultInstance().GetHandle(),
                                                        address->host, address->port,
                                                        ServerOptionsFrom(options));
  dashboard::Register(*server);
  server->Start();
  if (korvo::server::ClassifyAddress(address->host) != korvo::server::AddressKind::kLoopback) {
    std::cerr << name << ": warning: listening on " << address->host
              << ", not a loopback address: every machine that reaches it can drive the robot"
              << std::endl;
  }
  std::cerr << name << ": dashboard at " << Url("http", address->host, server->GetPort(), "/")
            << ", table service at " << Url("ws", address->host, server->GetPort(), "/ws")
            << std::endl;
  return server;
}

// The robot, started; stopped before it is destroyed.
struct RunningRobot {
  explicit RunningRobot(std::unique_ptr<RobotBase> made) : robot(std::move(made)) {
    robot->Start();
  }
  ~RunningRobot() { robot->Stop(); }
  RunningRobot(const RunningRobot&) = delete;
  RunningRobot& operator=(const RunningRobot&) = delete;

  std::unique_ptr<RobotBase> robot;
};

}  // namespace

int RunHost(int argc, char** argv, const HostProgram& program, const RobotFactory& makeRobot) {
  const std::string name = ProgramName(program, argc, argv);
  CLI::App app{program.description.empty() ? kDefaultDescription : program.description, name};
  app.footer(
      "Stop it with Ctrl-C (SIGINT) or SIGTERM; it then unloads the extensions and exits "
      "with status 0. Exit status 1: the address to listen on cannot be used, or the robot "
      "program failed to start. Exit status 2: bad usage or an extension that failed to load.");
  HostOptions options;
  AddHostOptions(app, options);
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
    std::cerr << name << ": cannot block SIGINT and SIGTERM: " << std::strerror(error) << '\n';
    return 1;
  }

  Extensions extensions;
  for (const std::string& path : options.extensions) {
    try {
      extensions.push_back(Extension::Load(path));
    } catch (const ExtensionError& error) {
      std::cerr << name << ": " << error.what() << '\n';
      UnloadAll(extensions);
      return 2;
    }
  }

  ApplyInstanceOptions(options);
  std::unique_ptr<RobotBase> made;
  try {
    made = makeRobot();
    if (!made) throw std::logic_error("no robot was made");
  } catch (const std::exception& error) {
    std::cerr << name << ": the robot program failed to start: " << error.what() << '\n';
  }
  if (!made) {
    UnloadAll(extensions);
    return 1;
  }

  int status = 0;
  {
    RunningRobot robot(std::move(made));
    std::unique_ptr<korvo::server::Server> server;
    try {
      server = Serve(name, options);
    } catch (const std::system_error& error) {
      // The message names the address and the cause ("Address already in use").
      std::cerr << name << ": " << error.what() << '\n';
      status = 1;
    }
    if (status == 0) {
      std::cerr << name << ": " << DescribeLoaded(extensions)
                << "; robot program running, press Ctrl-C to stop" << std::endl;
      if (const int signal = WaitForSignal(name, stopSignals); signal != 0) {
        std::cerr << name << ": " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
                  << " received, stopping" << std::endl;
      } else {
        status = 1;
      }
    }
    // Clients go first, so that none writes into an extension being unloaded; then the robot.
    if (server) server->Stop();
  }
  UnloadAll(extensions);
  return status;
}

}  // namespace halsim
