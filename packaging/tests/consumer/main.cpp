// Loads the extension given with --extension, serves the default instance at --listen and
// prints "enabled" once the driver-station data says so; stops on SIGTERM.
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "halsim/DriverStationData.h"
#include "halsim/ExtensionLoader.h"
#include "korvo/Korvo.h"
#include "korvo/server/Address.h"
#include "korvo/server/Server.h"

namespace {
// Written by the signal handler and read by the main loop, hence the volatile sig_atomic_t.
volatile std::sig_atomic_t stopping = 0;
}

int main(int argc, char** argv) {
  std::string extension, listen;
  // Arguments are read in pairs: a flag other than --extension sets the listen address, and a last
  // argument without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    (std::strcmp(argv[i], "--extension") == 0 ? extension : listen) = argv[i + 1];
  }
  const auto address = korvo::server::ParseHostPort(listen);
  if (extension.empty() || !address) {
    std::cerr << "usage: consumer --extension PATH --listen ADDR:PORT\n";
    return 2;
  }
  // Installed before the extension loads and the server starts, so a SIGTERM during start-up still
  // leads through the loop to server.Stop().
  std::signal(SIGTERM, [](int) { stopping = 1; });
  const auto loaded = halsim::Extension::Load(extension);
  korvo::server::Server server(korvo::GetDefaultInstance().GetHandle(), address->host,
                               address->port);
  server.Start();
  bool reported = false;
  for (std::uint64_t seen = 0; !stopping;) {
    seen = halsim::WaitForNewData(seen, std::chrono::milliseconds(50));
    if (!reported && halsim::GetDriverStationSnapshot().enabled) {
      // endl flushes, so a reader on a pipe gets the line at once.
      std::cout << "enabled" << std::endl;
      reported = true;
    }
  }
  server.Stop();
  return 0;
}
