// The real library, loaded, initialised, driven and unloaded by the HAL simulator's loader
// again and again, and unloaded or left at exit without the host's stop call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halsim/DriverStationData.h"
#include "halsim/ExtensionLoader.h"
#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLibrary = BRIDGE_LIBRARY;
constexpr auto kTimeout = 10s;

bool IsLoaded() {
  // RTLD_NOLOAD never maps the library; it yields a handle only if the library is already
  // resident.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (library) {
    // A successful probe takes a reference of its own. Unless it is given back here, a later
    // unload would leave the library mapped.
    dlclose(library);
  }
  return library != nullptr;
}

korvo::InstanceHandle DefaultInstance() { return korvo::GetDefaultInstance().GetHandle(); }

// A listener of the test's own on the default instance: once it has seen a sync write, every
// notification of writes made before it has been handled.
class Sync {
 public:
  Sync()
      : m_listener(korvo::AddEntryListener(
            korvo::GetEntry(DefaultInstance(), "/unload_test/sync"),
            [this](const korvo::EntryNotification& notification) {
              std::lock_guard lock(m_mutex);
              m_seen = notification.value->GetDouble();
              m_changed.notify_all();
            },
            korvo::KORVO_NOTIFY_UPDATE)) {}
  ~Sync() { korvo::RemoveEntryListener(m_listener); }

  // Each call sends a number one higher than the last, so an earlier write still on its way cannot
  // end the wait: the second call waits for 2 while m_seen may still hold 1. Returns false if the
  // listener has not seen the number within kTimeout.
  bool Wait(korvo::Peer& client) {
    const double sync = ++m_sent;
    client.Set("/unload_test/sync", korvo::Value::MakeDouble(sync));
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kTimeout, [&] { return m_seen == sync; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  double m_seen = 0;
  double m_sent = 0;
  // Declared last, so the mutex, the condition variable and both numbers exist before the
  // constructor registers a callback that uses them.
  korvo::ListenerHandle m_listener;
};

// Waits until the driver-station data satisfy `done`.
template <typename Done>
bool WaitForData(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (true) {
    const halsim::DriverStationSnapshot snapshot = halsim::GetDriverStationSnapshot();
    if (done(snapshot)) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // The count comes from the snapshot just tested, so data that arrive after that snapshot are
    // not overlooked. The short wait brings the loop back to the deadline even when nothing new is
    // signalled.
    halsim::WaitForNewData(snapshot.newDataCount, 100ms);
  }
}

// The result tells only whether the client's write was accepted; whether the bridge acted on it
// has to be read from the driver-station data.
bool SetEnabled(korvo::Peer& client, bool enabled) {
  return client.Set("/sim/DS_CONTROL/mode/enabled?", korvo::Value::MakeBoolean(enabled));
}

// After the library is gone: a client's write changes nothing and no new data arrives.
void ExpectNothingRuns(korvo::Peer& client, Sync& sync) {
  EXPECT_FALSE(IsLoaded());
  const halsim::DriverStationSnapshot before = halsim::GetDriverStationSnapshot();
  // Writing the opposite of the current state means a surviving listener would show up as a
  // changed snapshot; repeating the same value could hide it.
  ASSERT_TRUE(SetEnabled(client, !before.enabled));
  // Once the sync is seen, a listener left behind would already have handled the write, so the
  // checks below do not pass merely because they ran early.
  ASSERT_TRUE(sync.Wait(client));
  EXPECT_EQ(halsim::WaitForNewData(before.newDataCount, 100ms), before.newDataCount);
  EXPECT_EQ(halsim::GetDriverStationSnapshot(), before);
}

TEST(UnloadTest, LoadDriveAndUnloadManyTimes) {
  korvo::Peer client(DefaultInstance());
  Sync sync;
  ::testing::internal::CaptureStdout();
  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Clears what the previous cycle left, so that the enabled flag and the positive match time
    // awaited below come from the library loaded in this cycle.
    halsim::ResetDriverStationData();
    std::unique_ptr<halsim::Extension> extension = halsim::Extension::Load(kLibrary);
    ASSERT_TRUE(IsLoaded());
    ASSERT_TRUE(SetEnabled(client, true));
    ASSERT_TRUE(WaitForData([](const halsim::DriverStationSnapshot& data) {
      return data.enabled && data.matchTime > 0;
    }));
    extension.reset();
    ExpectNothingRuns(client, sync);
  }
  // One capture spans all 30 cycles, so a single occurrence of the start message satisfies the
  // check.
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("DriverStationKorvo Initialized!"), std::string::npos);
}

TEST(UnloadTest, UnloadWhileClientsWrite) {
  std::atomic<bool> writing = true;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&writing, w] {
      static const char* const kKeys[] = {
          "/sim/DS_CONTROL/timing_hz",        "/sim/DS_CONTROL/mode/teleop?",
          "/sim/DS_CONTROL/mode/auto?",       "/sim/DS_CONTROL/mode/test?",
          "/sim/DS_CONTROL/mode/enabled?",    "/sim/DS_CONTROL/mode/estop?",
          "/sim/DS_CONTROL/alliance/station", "/sim/DS_CONTROL/alliance/red?"};
      korvo::Peer peer(DefaultInstance());
      // A fixed seed per writer gives each thread the same sequence of keys and values in every
      // run; only the interleaving of the threads varies.
      std::mt19937 random(w);
      while (writing) {
        const char* key = kKeys[random() % std::size(kKeys)];
        // The value's type is drawn without regard to the key, so the bridge also gets numbers
        // where it expects flags and flags where it expects numbers. Numbers run from 0 to 119.
        peer.Set(key, random() % 2 ? korvo::Value::MakeBoolean(random() % 2 == 0)
                                   : korvo::Value::MakeDouble(double(random() % 120)));
        peer.TakeChanges();
      }
    });
  }
  ::testing::internal::CaptureStdout();
  for (int cycle = 0; cycle < 20; ++cycle) {
    std::unique_ptr<halsim::Extension> extension = halsim::Extension::Load(kLibrary);
    const std::uint64_t seen = halsim::GetNewDataCount();
    // Waiting for a signal after the load lets the unload fall on a bridge that is already at
    // work, with the writers still sending.
    halsim::WaitForNewData(seen, kTimeout);
    extension.reset();
    // Not a fatal assertion: returning from the loop would destroy writer threads that are still
    // joinable, which terminates the process.
    EXPECT_FALSE(IsLoaded()) << "cycle " << cycle;
  }
  ::testing::internal::GetCapturedStdout();
  // The flag must be cleared before the joins, since each writer loops until it reads false.
  writing = false;
  for (std::thread& writer : writers) {
    writer.join();
  }
}

// Without the host's stop call, unloading the library stops the bridge in its destructor.
TEST(UnloadTest, UnloadWithoutStopCall) {
  korvo::Peer client(DefaultInstance());
  Sync sync;
  halsim::ResetDriverStationData();
  ::testing::internal::CaptureStdout();
  // Opened directly instead of through the loader, so the test holds the reference itself and the
  // dlclose below is what unloads the library, with no stop call before it.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto init =
      reinterpret_cast<HALSIM_InitExtensionFunction>(dlsym(library, "HALSIM_InitExtension"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(), 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(SetEnabled(client, true));
  ASSERT_TRUE(WaitForData([](const halsim::DriverStationSnapshot& data) {
    return data.enabled && data.matchTime > 0;
  }));
  // Dropping the last reference runs the destructors of the library's static objects before its
  // code is unmapped. A thread or listener that outlived them would run in unmapped code.
  EXPECT_EQ(dlclose(library), 0);
  ExpectNothingRuns(client, sync);
}

TEST(UnloadTest, StopWithoutInitialize) {
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto stop = reinterpret_cast<void (*)()>(dlsym(library, "HALSIM_StopExtension"));
  ASSERT_NE(stop, nullptr);
  // The first call finds a bridge that was never initialised, the second one that has already been
  // told to stop; both must return normally and leave the library unloadable.
  stop();
  stop();
  EXPECT_EQ(dlclose(library), 0);
  EXPECT_FALSE(IsLoaded());
}

// Exit at any moment, with the worker ticking and notifications on their way, is clean.
TEST(UnloadTest, ExitWithoutUnloading) {
  for (int delay : {0, 3, 10, 25, 60}) {
    // The probe is a process of its own because the exit itself is under test. Its standard output
    // is discarded, while its error output stays visible.
    const std::string command = std::string(BRIDGE_EXIT_PROBE) + " " + kLibrary + " " +
                                std::to_string(delay) + " >/dev/null";
    // A zero result needs the shell to run the probe and the probe to exit with 0; a crash on the
    // way out gives another value.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
}

}  // namespace
