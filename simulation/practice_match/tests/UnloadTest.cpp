// The real library beside the real driver-station extension, loaded and unloaded by the HAL
// simulator's loader on the default instance: unloading it mid-match stops its thread and
// leaves the robot disabled.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "halsim/DriverStationData.h"
#include "halsim/ExtensionLoader.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBridge = BRIDGE_LIBRARY;
constexpr const char* kMatch = MATCH_LIBRARY;
constexpr auto kTimeout = 10s;

// RTLD_NOLOAD loads nothing and gives a handle only if the library is already in the process. That
// handle counts as a reference, so it is closed again; otherwise the probe itself would keep the
// library in memory.
bool IsLoaded(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (library) {
    dlclose(library);
  }
  return library != nullptr;
}

// /proc/self/task holds one entry per thread; the test on the first character skips "." and "..".
// Gives 0 when the directory cannot be opened.
int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      count += task->d_name[0] != '.';
    }
    closedir(tasks);
  }
  return count;
}

std::string Phase() {
  const auto value = korvo::GetEntryValue(
      korvo::GetEntry(korvo::GetDefaultInstance().GetHandle(), "/sim/MATCH/phase"));
  return value ? value->GetString() : "";
}

template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // Wakes on new driver-station data or after 20 ms, so conditions that such data does not
    // signal, like the thread count, are still polled.
    halsim::WaitForNewData(halsim::GetNewDataCount(), 20ms);
  }
  return true;
}

TEST(UnloadTest, UnloadMidMatchStopsTheThreadAndLeavesTheRobotDisabled) {
  ::testing::internal::CaptureStdout();
  std::unique_ptr<halsim::Extension> bridge = halsim::Extension::Load(kBridge);
  korvo::Peer client(korvo::GetDefaultInstance().GetHandle());
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Taken once the bridge and the client exist, so their threads are in the baseline and the
    // match must add exactly one.
    const int threads = ThreadCount();
    std::unique_ptr<halsim::Extension> match = halsim::Extension::Load(kMatch);
    EXPECT_EQ(ThreadCount(), threads + 1);
    // 30 s of autonomous outlasts the 10 s allowed for the wait below, so the unload falls inside
    // a running period.
    ASSERT_TRUE(client.Set({{{"/sim/MATCH/auto_s", korvo::Value::MakeDouble(30)},
                             {"/sim/MATCH/command", korvo::Value::MakeString("start")}}}));
    ASSERT_TRUE(WaitUntil([] {
      const halsim::DriverStationSnapshot data = halsim::GetDriverStationSnapshot();
      return data.enabled && data.autonomous;
    }));
    EXPECT_EQ(Phase(), "autonomous");

    match.reset();
    // Stop returns once the bridge has handled the disable.
    EXPECT_FALSE(halsim::GetDriverStationSnapshot().enabled);
    EXPECT_EQ(Phase(), "aborted");
    EXPECT_FALSE(IsLoaded(kMatch));
    // A joined thread may linger in /proc for a moment.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; })) << ThreadCount();
    client.TakeChanges();
  }
  // The bridge goes only after the last match, since each match's stop waits for it to handle the
  // disable.
  bridge.reset();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("PracticeMatch Initialized!"), std::string::npos) << output;
}

TEST(UnloadTest, StopWithoutInitializeAndRepeated) {
  // Opened with dlopen, not the loader, so the stop function runs with no initialization before
  // it.
  void* library = dlopen(kMatch, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto stop = reinterpret_cast<void (*)()>(dlsym(library, "HALSIM_StopExtension"));
  ASSERT_NE(stop, nullptr);
  stop();
  stop();
  EXPECT_EQ(dlclose(library), 0);
  EXPECT_FALSE(IsLoaded(kMatch));
}

}  // namespace
