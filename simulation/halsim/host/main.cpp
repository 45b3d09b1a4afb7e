// halsim-host: loads extension libraries into the HAL simulator and runs a small robot program
// against the simulated driver station until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "RobotProgram.h"
#include "halsim/ExtensionLoader.h"
#include "korvo/Korvo.h"

namespace {

struct Options {
  std::vector<std::string> extensions;
};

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
      "with status 0. Exit status 2: bad usage or an extension that failed to load.");
  Options options;
  app.add_option("--extension", options.extensions,
                 "Extension library to load (a path; a name without a slash is looked up in "
                 "the current directory). May be given several times; loaded in that order, "
                 "and the host exits with status 2 if one fails to load")
      ->type_name("PATH")
      ->allow_extra_args(false);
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
    halsim::RobotProgram robot(korvo::GetDefaultInstance().GetHandle(),
                               [](const std::string& line) { std::cout << line << std::endl; });
    std::cerr << "halsim-host: " << DescribeLoaded(extensions)
              << "; robot program running, press Ctrl-C to stop" << std::endl;
    if (const int signal = WaitForSignal(stopSignals); signal != 0) {
      std::cerr << "halsim-host: " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
                << " received, stopping" << std::endl;
    } else {
      status = 1;
    }
    robot.Stop();
  }
  UnloadAll(extensions);
  return status;
}
