// The watch on the robot's hooks: a call that runs too long is named until it returns or
// throws, the watch stopping right after included; calls that return in time, or that are
// thrown out of, are not. How its messages give times.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HookWatch.h"
#include "korvo/Instance.h"
#include "korvo/Peer.h"

namespace halsim::detail {
namespace {

using namespace std::chrono_literals;

class HookWatchTest : public ::testing::Test {
 protected:
  HookWatchTest() : m_instance(korvo::CreateInstance()), m_peer(m_instance) {}
  ~HookWatchTest() override { korvo::DestroyInstance(m_instance); }

  // Waits until the entry holds `hook`, noting each value it takes, as a client sees them.
  bool WaitFor(const std::string& hook) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (m_seen.empty() || m_seen.back() != hook) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (const korvo::EntryUpdate& change : m_peer.WaitForChanges(1ms)) {
        if (change.key == HookWatch::kKey) m_seen.push_back(change.value->GetString());
      }
    }
    return true;
  }

  const korvo::InstanceHandle m_instance;
  korvo::Peer m_peer;
  std::vector<std::string> m_seen;
};

TEST_F(HookWatchTest, NamesACallThatRunsTooLongUntilItReturns) {
  testing::internal::CaptureStderr();
  {
    // Long enough that a call which returns at once is never taken for a stuck one, on a
    // loaded machine too.
    HookWatch watch(m_instance, 200ms);
    ASSERT_TRUE(WaitFor(""));
    // In time, and thrown out of: neither is named.
    { const HookWatch::Call call(watch, "RobotInit"); }
    try {
      const HookWatch::Call call(watch, "TeleopInit");
      throw std::runtime_error("no motors");
    } catch (const std::runtime_error&) {
    }
    {
      const HookWatch::Call call(watch, "TeleopPeriodic");
      ASSERT_TRUE(WaitFor("TeleopPeriodic"));
    }
    ASSERT_TRUE(WaitFor(""));
    // A later call that runs too long is named again.
    {
      const HookWatch::Call call(watch, "DisabledPeriodic");
      ASSERT_TRUE(WaitFor("DisabledPeriodic"));
    }
    ASSERT_TRUE(WaitFor(""));
    // One that throws once it was named is said to have thrown, not returned.
    try {
      const HookWatch::Call call(watch, "AutonomousPeriodic");
      ASSERT_TRUE(WaitFor("AutonomousPeriodic"));
      throw std::runtime_error("no encoder");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(WaitFor(""));
    // The last hook holds up the robot's stop, not other hooks.
    {
      const HookWatch::Call call(watch, "RobotEnd");
      ASSERT_TRUE(WaitFor("RobotEnd"));
    }
    ASSERT_TRUE(WaitFor(""));
  }
  EXPECT_EQ(m_seen, (std::vector<std::string>{"", "TeleopPeriodic", "", "DisabledPeriodic", "",
                                              "AutonomousPeriodic", "", "RobotEnd", ""}));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("halsim: TeleopPeriodic has run for 0.2 s without returning; no other "
                      "hook runs until it does\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("halsim: TeleopPeriodic returned after "), std::string::npos) << said;
  EXPECT_NE(said.find("halsim: AutonomousPeriodic threw after "), std::string::npos) << said;
  EXPECT_NE(said.find("halsim: RobotEnd has run for 0.2 s without returning; the robot's stop "
                      "waits for it\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("AutonomousPeriodic returned"), std::string::npos) << said;
  EXPECT_EQ(said.find("TeleopInit"), std::string::npos) << said;
  EXPECT_EQ(said.find("RobotInit"), std::string::npos) << said;
}

TEST_F(HookWatchTest, AStuckCallThatReturnsAsTheWatchStopsIsNoLongerNamed) {
  // A robot stopped (Ctrl-C) while a hook hung: the hook returns, RobotEnd runs and the watch
  // is destroyed at once, before its thread has had its turn.
  testing::internal::CaptureStderr();
  {
    HookWatch watch(m_instance, 100ms);
    {
      const HookWatch::Call call(watch, "TeleopPeriodic");
      ASSERT_TRUE(WaitFor("TeleopPeriodic"));
    }
    { const HookWatch::Call call(watch, "RobotEnd"); }
  }
  EXPECT_EQ(korvo::GetEntryValue(korvo::GetEntry(m_instance, HookWatch::kKey))->GetString(), "");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("halsim: TeleopPeriodic returned after "), std::string::npos) << said;
}

TEST(HookWatchSecondsTest, ToTheTenthWithoutAnExponent) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::string> cases[] = {
      {1000ms, "1"}, {200ms, "0.2"},       {2440ms, "2.4"},
      {0ms, "0"},    {250'340ms, "250.3"}, {milliseconds(3'600'000'000), "3600000"}};
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(SecondsText(duration), text) << duration.count() << " ms";
  }
}

}  // namespace
}  // namespace halsim::detail
