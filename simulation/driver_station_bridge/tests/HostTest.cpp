// The simulator host with the extension: halsim-host --extension <library> prints the
// extension's two start-up lines, runs, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "HostProcess.h"

namespace {

using namespace std::chrono_literals;

TEST(HostTest, PrintsBothStartUpLinesAndStopsOnSigterm) {
  halsim_test::HostProcess host({"--extension", BRIDGE_LIBRARY});
  EXPECT_TRUE(host.WaitForStdout(
      "DriverStationKorvo Initializing.\nDriverStationKorvo Initialized!\n", 20s))
      << host.Stdout() << host.Stderr();
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Stdout() << host.Stderr();
}

}  // namespace
