#include "ExitWatch.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halsim::detail {
namespace {

// Plain storage, with no destructor, so that the handler reads it whatever exit() has
// destroyed before it runs.
std::atomic<pid_t> g_watchedProcess{0};  // 0 while no host runs
char g_message[512];

// The process that the host runs in, not a child that the robot program forked: a child's
// exit() is its own business.
void SayExit() {
  if (g_watchedProcess.load() != getpid()) return;
  g_watchedProcess = 0;
  (void)!write(STDERR_FILENO, g_message, std::strlen(g_message));
}

}  // namespace

ExitWatch::ExitWatch(const std::string& name) {
  static const bool registered = std::atexit(SayExit) == 0 && std::at_quick_exit(SayExit) == 0;
  (void)registered;
  std::snprintf(g_message, sizeof g_message,
                "%s: exit() was called while the host ran (by the robot program or an "
                "extension): the process ends at once, with the status it gave, without "
                "stopping the robot or unloading the extensions\n",
                name.c_str());
  g_watchedProcess = getpid();
}

ExitWatch::~ExitWatch() { g_watchedProcess = 0; }

}  // namespace halsim::detail
