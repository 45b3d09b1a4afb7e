// The simulator host with both extensions: halsim-host loads the driver-station extension
// and the practice match, prints both start-up lines, runs, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "HostProcess.h"

namespace {

using namespace std::chrono_literals;

TEST(HostTest, LoadsBesideTheBridgeAndStopsOnSigterm) {
  halsim_test::HostProcess host({"--extension", BRIDGE_LIBRARY, "--extension", MATCH_LIBRARY});
  EXPECT_TRUE(host.WaitForStdout("PracticeMatch Initializing.\nPracticeMatch Initialized!\n", 20s))
      << host.Stdout() << host.Stderr();
  EXPECT_NE(host.Stdout().find("DriverStationKorvo Initialized!"), std::string::npos)
      << host.Stdout();
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Stdout() << host.Stderr();
}

}  // namespace
