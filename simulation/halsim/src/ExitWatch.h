// A call of exit() or quick_exit() while the host runs (from a robot hook, another thread of
// the robot program or an extension) ends the process at once, with the status it was given
// and without the host's stop. An ExitWatch says so on standard error, naming the host, so
// that the end is not silent: exit(0) would otherwise read as a host that stopped as asked.
#pragma once

#include <string>

namespace halsim::detail {

class ExitWatch {
 public:
  // From here on a call of exit() in this process is said; `name` starts the line.
  explicit ExitWatch(const std::string& name);
  // The host's run is over: an exit() from here on (main returning) is the program's own.
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
};

}  // namespace halsim::detail
