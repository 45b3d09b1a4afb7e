// The host's run: signals, options, the console, extensions, the robot's view, the robot and
// the server, in that order, and stopped in the reverse one.
#include "halsim/Host.h"

#include <cxxabi.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ClockHost.h"
#include "ConsoleCapture.h"
#include "ExceptionName.h"
#include "ExitWatch.h"
#include "HostExtensions.h"
#include "HostOptions.h"
#include "RobotView.h"
#include "Say.h"
#include "StopSignals.h"
#include "halsim/Dashboard.h"
#include "halsim/Text.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/cli/Suggest.h"
#include "korvo/server/Address.h"
#include "korvo/server/Server.h"

namespace halsim {
namespace {

using detail::Extensions;

constexpr const char* kDefaultDescription =
    "Runs a robot program against the HAL simulator and loads extension libraries that drive "
    "it.";

std::string Url(const std::string& scheme, const std::string& host, std::uint16_t port,
                const std::string& path) {
  const bool bracketed = host.find(':') != std::string::npos;
  return scheme + "://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port) + path;
}

std::string ProgramName(const HostProgram& program, int argc, char** argv) {
  if (!program.name.empty()) return program.name;
  if (argc < 1 || argv[0] == nullptr) return "halsim";
  const std::string path = argv[0];
  return path.substr(path.find_last_of('/') + 1);
}

// Loads what the options name, in order; prints why and returns false when one fails, with
// those loaded before it unloaded again.
bool LoadExtensions(const std::string& name, const HostOptions& options, Extensions& extensions,
                    bool& defaults) {
  defaults = options.extensions.empty() && !options.noDefaultExtensions;
  const std::vector<std::string> paths =
      defaults ? detail::FindDefaultExtensions() : options.extensions;
  if (const std::string twice = detail::NamedTwice(paths); !twice.empty()) {
    detail::Say(name, ": ", EscapeText(twice));
    return false;
  }
  for (const std::string& path : paths) {
    try {
      extensions.push_back(Extension::Load(path));
    } catch (const ExtensionError& error) {
      detail::Say(name, ": ", EscapeText(error.what()));
      detail::UnloadAll(extensions);
      return false;
    }
  }
  return true;
}

// Takes the address --listen names for the default instance and the dashboard, without
// serving yet; nothing for "none". Throws std::system_error when the address cannot be used.
std::unique_ptr<korvo::server::Server> Listen(const HostOptions& options) {
  const auto address = ListenAddress(options.listen);
  if (!address) return nullptr;
  auto server = std::make_unique<korvo::server::Server>(korvo::GetDefaultInstance().GetHandle(),
                                                        address->host, address->port,
                                                        ServerOptionsFrom(options));
  server->Listen();
  return server;
}

// Starts serving on the address Listen took, and says where.
// The token, when there is one, is printed once, in the dashboard's address, past the
// console: what clients read of the host's output never holds it.
void Serve(korvo::server::Server& server, const std::string& name, const HostOptions& options,
           detail::ConsoleCapture& console) {
  const auto address = ListenAddress(options.listen);
  dashboard::Register(server);
  server.Start();
  const bool loopback =
      korvo::server::ClassifyAddress(address->host) == korvo::server::AddressKind::kLoopback;
  if (!loopback && options.token.empty()) {
    detail::Say(name, ": warning: listening on ", address->host,
                ", not a loopback address, without a token (--no-token): every machine that "
                "reaches it can drive the robot");
  }
  // An address that stands for every address is browsed at this machine's loopback one.
  const bool wildcard = address->host == "0.0.0.0" || address->host == "::";
  const std::string shown = !wildcard ? address->host : address->host == "::" ? "::1" : "127.0.0.1";
  const std::string where = ", table service at " + Url("ws", shown, server.GetPort(), "/ws");
  if (options.token.empty()) {
    detail::Say(name, ": dashboard at ", Url("http", shown, server.GetPort(), "/"), where);
    return;
  }
  console.WriteUncaptured(name + ": dashboard at " +
                          Url("http", shown, server.GetPort(), "/?token=" + options.token) + where +
                          " (every client shows the token: " + kTokenVariable +
                          " for korvo and the Python client)\n");
}

// How long the host's stop may take before it ends the process without finishing.
constexpr std::chrono::seconds kStopBound{3};

// Ends the process with status 1 when what it watches has not finished within kStopBound:
// a robot hook (or an extension) that never returns would otherwise hold the host for ever,
// taking SIGINT and SIGTERM as requests it no longer reads, so that only SIGKILL could end it.
// `late` says what has not finished ("not stopped within 3 s: ...").
class StopWatchdog {
 public:
  StopWatchdog(const std::string& name, detail::ConsoleCapture& console, const std::string& late)
      : m_thread([this, name, &console, late] {
          std::unique_lock lock(m_mutex);
          if (m_finished.wait_for(lock, kStopBound, [this] { return m_done; })) return;
          // Past the console: what its thread holds when the process ends is lost.
          console.WriteUncaptured(name + ": " + late + "; exit status 1 without waiting for it\n");
          std::_Exit(1);
        }) {}
  ~StopWatchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_finished.notify_one();
    m_thread.join();
  }
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_finished;
  bool m_done = false;
  std::thread m_thread;  // last: it uses the members above
};

// While the host starts: a stop asked for then is taken once the start is done, and the start
// may take kStopBound more (a StopWatchdog's), so that an extension or a robot constructor that
// never returns does not hold the host.
class StartWatch {
 public:
  StartWatch(const std::string& name, const detail::StopSignals& signals,
             detail::ConsoleCapture& console)
      : m_wake(eventfd(0, EFD_CLOEXEC)) {
    if (m_wake < 0) return;  // the start is not watched
    m_thread = std::thread([this, name, &signals, &console] {
      if (!signals.WaitForRequest(m_wake)) return;
      const StopWatchdog watchdog(name, console,
                                  "not started within " + std::to_string(kStopBound.count()) +
                                      " s of the stop: an extension or the robot program's "
                                      "constructor has not returned");
      std::uint64_t started = 0;
      (void)!read(m_wake, &started, sizeof started);
    });
  }
  // The start is done.
  ~StartWatch() {
    if (m_wake < 0) return;
    const std::uint64_t started = 1;
    (void)!write(m_wake, &started, sizeof started);
    m_thread.join();
    close(m_wake);
  }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

 private:
  const int m_wake;  // readable once the start is done
  std::thread m_thread;
};

// Starts `robot`; says why and returns false when it cannot be started (its constructor
// started it already, or the clock takes no more timed parts), with the robot stopped again,
// as it must be before it is destroyed.
bool StartRobot(const std::string& name, RobotBase& robot) {
  try {
    robot.Start();
    return true;
  } catch (const std::logic_error& error) {
    detail::Say(name, ": the robot program failed to start: ", EscapeText(error.what()),
                " (the host starts the robot: its constructor must not call Start())");
  } catch (const std::exception& error) {
    detail::Say(name, ": the robot program failed to start: ", EscapeText(error.what()));
  }
  robot.Stop();
  return false;
}

// Makes the robot and starts it; says why and returns nothing when it cannot.
std::unique_ptr<RobotBase> MakeRobot(const std::string& name, const RobotFactory& makeRobot) {
  std::unique_ptr<RobotBase> made;
  try {
    made = makeRobot();
    if (!made) throw std::logic_error("no robot was made");
  } catch (const std::exception& error) {
    detail::Say(name, ": the robot program failed to start: ", EscapeText(error.what()));
    return nullptr;
  } catch (...) {
    detail::Say(name, ": the robot program failed to start: it threw ",
                detail::ExceptionTypeName(abi::__cxa_current_exception_type()));
    return nullptr;
  }
  if (!StartRobot(name, *made)) return nullptr;
  return made;
}

// The robot, started; stopped before it is destroyed.
struct RunningRobot {
  explicit RunningRobot(std::unique_ptr<RobotBase> started) : robot(std::move(started)) {}
  ~RunningRobot() { robot->Stop(); }
  RunningRobot(const RunningRobot&) = delete;
  RunningRobot& operator=(const RunningRobot&) = delete;

  std::unique_ptr<RobotBase> robot;
};

// The exit status for a command line that CLI11 refused, having said why: for a mistyped
// option, the nearest one, as CLI11 names only what it did not expect.
int ParseFailure(const std::string& name, const CLI::App& app, const CLI::ParseError& error,
                 int argc, char** argv) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    if (const auto unknown = korvo::cli::FindUnknownOption(argc, argv, {&app})) {
      detail::Say(name, ": unknown option \"", EscapeText(unknown->name), "\"; did you mean \"",
                  unknown->nearest, "\"?");
      return 2;
    }
  }
  app.exit(error);
  return 2;
}

}  // namespace

int RunHost(int argc, char** argv, const HostProgram& program, const RobotFactory& makeRobot) {
  // Taken before anything else, so that a signal that comes while the host starts waits for
  // the Wait below instead of ending the process.
  detail::StopSignals stopSignals;

  const std::string name = ProgramName(program, argc, argv);
  CLI::App app{program.description.empty() ? kDefaultDescription : program.description, name};
  app.footer(
      "Stop it with Ctrl-C (SIGINT) or SIGTERM; it then unloads the extensions and exits "
      "with status 0. Exit status 1: the address to listen on cannot be used, or the robot "
      "program failed to start or stopped because one of its hooks threw, or the stop did not "
      "finish within 3 s (a hook, a constructor or an extension that never returns). Exit "
      "status 2: bad usage or an extension that failed to load.");
  HostOptions options;
  AddHostOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    return ParseFailure(name, app, error, argc, argv);
  }
  if (const std::string refused = ResolveToken(options); !refused.empty()) {
    detail::Say(name, ": ", refused);
    return 2;
  }
  if (!stopSignals.Error().empty()) {
    detail::Say(name, ": ", stopSignals.Error());
    return 1;
  }

  const detail::ExitWatch exitWatch(name);
  const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
  // The clock is chosen before any extension can start a timed part.
  detail::ClockHost clock;
  if (!clock.Prepare(name, options, instance)) return 2;
  // From here on everything written to standard output and error is in the console too.
  detail::ConsoleCapture console(instance);
  std::optional<StartWatch> startWatch(std::in_place, name, stopSignals, console);

  Extensions extensions;
  bool defaults = false;
  if (!LoadExtensions(name, options, extensions, defaults)) return 2;
  const bool driverStation = detail::HasDriverStationTable();
  if (!driverStation) {
    detail::Say(name, ": warning: no driver-station extension: nothing drives this robot (load ",
                detail::kDefaultExtensions[0], " with --extension)");
  }
  detail::PublishLoaded(extensions, driverStation);

  ApplyInstanceOptions(options);
  if (!clock.Start()) {
    detail::UnloadAll(extensions);
    return 1;
  }
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, "/halsim/robot/code_running"),
                           korvo::Value::MakeBoolean(false));
  detail::RobotView view(instance);
  view.Start();
  // The address is taken before the robot program is made, so that one already in use ends
  // the host before any of the robot's code has run; it is served once the robot and the
  // replay run, so that a client never finds the host without them.
  std::unique_ptr<korvo::server::Server> server;
  bool listening = true;
  try {
    server = Listen(options);
  } catch (const std::system_error& error) {
    // The message names the address and the cause ("Address already in use").
    detail::Say(name, ": ", error.what());
    listening = false;
  }
  std::unique_ptr<RobotBase> made = listening ? MakeRobot(name, makeRobot) : nullptr;
  if (!made) {
    if (server) server->Stop();
    clock.Stop();
    view.Stop();
    detail::UnloadAll(extensions);
    return 1;
  }

  int status = 0;
  std::string failure;
  std::optional<StopWatchdog> watchdog;  // from the start of the stop to its end
  {
    RunningRobot robot(std::move(made));
    clock.StartReplay();
    try {
      if (server) Serve(*server, name, options, console);
    } catch (const std::system_error& error) {
      // The server's threads could not be started.
      detail::Say(name, ": ", error.what());
      status = 1;
    }
    startWatch.reset();
    if (status == 0) {
      detail::Say(name, ": ", detail::DescribeLoaded(extensions, defaults),
                  "; robot program running, press Ctrl-C to stop");
      if (const int signal = stopSignals.Wait(); signal != 0) {
        detail::Say(name, ": ", (signal == SIGINT ? "SIGINT" : "SIGTERM"), " received, stopping");
      } else {
        detail::Say(name, ": ", stopSignals.Error());
        status = 1;
      }
    }
    watchdog.emplace(name, console,
                     "not stopped within " + std::to_string(kStopBound.count()) +
                         " s: a robot hook or an extension has not returned");
    // Clients go first, so that none writes into an extension being unloaded; then the robot.
    if (server) server->Stop();
    clock.Stop();
    robot.robot->Stop();
    failure = robot.robot->GetFailure();
  }
  view.Stop();
  detail::UnloadAll(extensions);
  if (!failure.empty()) {
    detail::Say(name, ": exit status 1: the robot program had stopped (", EscapeText(failure), ")");
    status = 1;
  }
  return status;
}

}  // namespace halsim
