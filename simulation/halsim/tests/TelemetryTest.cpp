// Telemetry, as RobotBase::Publish takes it: where each value goes, with which type, when it
// is written out, and that publishing a key again allocates nothing. The allocations are
// counted by replacing operator new in this program, on the publishing thread only.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Telemetry.h"
#include "halsim/DriverStationData.h"
#include "halsim/RobotBase.h"
#include "korvo/Instance.h"
#include "korvo/Peer.h"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

}  // namespace

// Visible to the libraries too, so that their allocations on this thread count as well.
__attribute__((visibility("default"))) void* operator new(std::size_t size) {
  if (t_counting) ++t_allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
__attribute__((visibility("default"))) void operator delete(void* memory) noexcept {
  std::free(memory);
}
__attribute__((visibility("default"))) void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace halsim::detail {
namespace {

using namespace std::chrono_literals;

// The allocations `body` makes on this thread.
template <typename Body>
std::size_t AllocationsOf(Body body) {
  t_allocations = 0;
  t_counting = true;
  body();
  t_counting = false;
  return t_allocations;
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_instance = korvo::CreateInstance();
    ASSERT_NE(m_instance, 0u);
    m_telemetry = std::make_unique<Telemetry>(m_instance);
  }
  void TearDown() override {
    m_telemetry.reset();
    korvo::DestroyInstance(m_instance);
  }

  std::shared_ptr<korvo::Value> Value(std::string_view key) {
    return korvo::GetEntryValue(korvo::GetEntry(m_instance, key));
  }

  korvo::InstanceHandle m_instance = 0;
  std::unique_ptr<Telemetry> m_telemetry;
};

TEST_F(TelemetryTest, EachTypeGoesUnderRobotOrWhereAnAbsoluteKeySays) {
  const std::vector<double> numbers = {0.5, -1};
  const std::vector<std::string> texts = {"a", "b"};
  m_telemetry->Publish("drive/left", 0.5);
  m_telemetry->Publish("ready", true);
  m_telemetry->Publish("state", std::string_view("driving"));
  m_telemetry->Publish("buttons", std::vector<bool>{true, false});
  m_telemetry->Publish("wheels", std::span<const double>(numbers));
  m_telemetry->Publish("names", std::span<const std::string>(texts));
  m_telemetry->Publish("/vision/target", 3.0);
  EXPECT_EQ(Value("/robot/drive/left"), nullptr) << "written out before the flush";
  m_telemetry->Flush();

  const std::map<std::string, std::shared_ptr<korvo::Value>> expected = {
      {"/robot/drive/left", korvo::Value::MakeDouble(0.5)},
      {"/robot/ready", korvo::Value::MakeBoolean(true)},
      {"/robot/state", korvo::Value::MakeString("driving")},
      {"/robot/buttons", korvo::Value::MakeBooleanArray({true, false})},
      {"/robot/wheels", korvo::Value::MakeDoubleArray({0.5, -1})},
      {"/robot/names", korvo::Value::MakeStringArray({"a", "b"})},
      {"/vision/target", korvo::Value::MakeDouble(3)},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_NE(Value(key), nullptr);
    EXPECT_EQ(*Value(key), *value);
  }

  // A key may change its type; the last value before a flush is the one written.
  m_telemetry->Publish("ready", std::string_view("soon"));
  m_telemetry->Publish("ready", std::string_view("now"));
  m_telemetry->Flush();
  EXPECT_EQ(*Value("/robot/ready"), *korvo::Value::MakeString("now"));
}

TEST_F(TelemetryTest, KeysThatAreNotValidOrTheHostsOwnAreRefusedOnce) {
  struct Case {
    std::string key;
    std::string shown;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "", "not a valid key"},
      {"drive//left", "drive//left", "not a valid key"},
      {"bad\nkey\x1b[2J", "bad\\nkey\\u001b[2J", "not a valid key"},
      {"/halsim/ds/enabled", "/halsim/ds/enabled", "/halsim/ is the host's own"},
      {"/sim/DS_CONTROL/mode/enabled?", "/sim/DS_CONTROL/mode/enabled?",
       "/sim/ holds the driver station's controls, which clients write"},
  };
  for (const auto& [key, shown, reason] : cases) {
    SCOPED_TRACE(key);
    testing::internal::CaptureStderr();
    m_telemetry->Publish(key, true);
    m_telemetry->Publish(key, false);
    m_telemetry->Flush();
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error,
              "halsim: Publish(\"" + shown + "\") refused: " + reason + "; nothing is published\n");
  }
  EXPECT_TRUE(korvo::GetEntries(m_instance, "/").empty()) << "nothing was written anywhere";
}

// A peer is what a client is: it must see only flushed values, and nothing when nothing
// changed.
TEST_F(TelemetryTest, AFlushSendsWhatChangedSinceTheLastOne) {
  korvo::Peer peer(m_instance);
  m_telemetry->Publish("a", 1.0);
  m_telemetry->Publish("b", 1.0);
  EXPECT_TRUE(peer.WaitForChanges(20ms).empty());
  m_telemetry->Flush();
  EXPECT_EQ(peer.WaitForChanges(5s).size(), 2u);
  m_telemetry->Publish("b", 2.0);
  m_telemetry->Flush();
  const auto changes = peer.WaitForChanges(5s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].key, "/robot/b");
  m_telemetry->Flush();
  EXPECT_TRUE(peer.WaitForChanges(20ms).empty());
}

TEST_F(TelemetryTest, PublishingAKeyAgainAllocatesNothing) {
  const std::vector<double> numbers = {1, 2, 3};
  const std::vector<double> fewer = {4, 5};
  const std::vector<std::string> texts = {"a long enough text to live on the heap", "b"};
  const std::vector<bool> buttons = {true, false, true};
  const auto publishAll = [&](const std::vector<double>& wheels) {
    m_telemetry->Publish("speed", 0.25);
    m_telemetry->Publish("ready", true);
    m_telemetry->Publish("state", std::string_view("a long enough text to live on the heap"));
    m_telemetry->Publish("buttons", buttons);
    m_telemetry->Publish("wheels", std::span<const double>(wheels));
    m_telemetry->Publish("names", std::span<const std::string>(texts));
    m_telemetry->Publish("/absolute/key", 1.0);
  };
  EXPECT_GT(AllocationsOf([&] { publishAll(numbers); }), 0u) << "the counter counts";
  m_telemetry->Flush();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(AllocationsOf([&] { publishAll(i % 2 ? numbers : fewer); }), 0u);
    if (i % 10 == 0) m_telemetry->Flush();
  }
}

// Through the robot base: what hooks publish goes out once per period, all of a period's
// values together, and publishing from a hook allocates nothing once the keys are known.
class PublishingRobot : public RobotBase {
 public:
  PublishingRobot() : RobotBase(2ms) {}
  ~PublishingRobot() override { Stop(); }

  std::atomic<int> periods{0};
  std::atomic<std::size_t> laterAllocations{0};

 private:
  void RobotPeriodic() override {
    const int period = ++periods;
    const std::size_t allocations = AllocationsOf([&] {
      Publish("first", period);
      Publish("second", period);
      Publish("label", "steady");
    });
    if (period > 1) laterAllocations += allocations;
  }
};

TEST(RobotPublishTest, APeriodsValuesGoOutTogetherWithoutAllocating) {
  ResetDriverStationData();
  const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
  korvo::Peer peer(instance);
  ASSERT_TRUE(peer.Subscribe({"/robot/"}).empty());
  PublishingRobot robot;
  robot.Start();
  std::map<std::string, double> seen;
  int checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (checked < 50 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& change : peer.WaitForChanges(100ms)) {
      if (change.value->IsDouble()) seen[change.key] = change.value->GetDouble();
    }
    if (seen.size() == 2) {
      ASSERT_EQ(seen["/robot/first"], seen["/robot/second"]) << "after " << checked << " checks";
      ++checked;
    }
  }
  robot.Stop();
  EXPECT_EQ(checked, 50);
  EXPECT_EQ(robot.laterAllocations, 0u);
  EXPECT_EQ(*korvo::GetEntryValue(korvo::GetEntry(instance, "/robot/label")),
            *korvo::Value::MakeString("steady"));
}

// A robot whose first period is its last before the test ends: what DriverStationUpdated
// publishes between periods goes out when the hook returns, not at the end of a period that
// may be far off (a long period, or the manual clock paused while a client drives).
class UpdatePublishingRobot : public RobotBase {
 public:
  UpdatePublishingRobot() : RobotBase(1h) {}
  ~UpdatePublishingRobot() override { Stop(); }

  std::atomic<bool> ranAPeriod{false};

 private:
  void RobotPeriodic() override { ranAPeriod = true; }
  void DriverStationUpdated() override { Publish("sees_enabled", GetDriverStation().IsEnabled()); }
};

TEST(RobotPublishTest, WhatANewDataHookPublishesGoesOutAtOnce) {
  ResetDriverStationData();
  const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
  UpdatePublishingRobot robot;
  robot.Start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // New data from before the first period is the data it starts with, not an update.
  while (!robot.ranAPeriod && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(robot.ranAPeriod);
  HALSIM_SetDriverStationEnabled(true);
  HALSIM_NotifyDriverStationNewData();
  const auto published = [&] {
    const auto value = korvo::GetEntryValue(korvo::GetEntry(instance, "/robot/sees_enabled"));
    return value && *value == *korvo::Value::MakeBoolean(true);
  };
  while (!published() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(published());
  robot.Stop();
  ResetDriverStationData();
}

// A robot whose hook threw runs no period any more: what its other threads publish (a vision
// thread, say) goes out at once rather than wait for a flush that never comes.
class FailingRobot : public RobotBase {
 public:
  ~FailingRobot() override { Stop(); }

 private:
  void RobotInit() override { throw std::runtime_error("no camera"); }
};

TEST(RobotPublishTest, WhatOtherThreadsPublishAfterAFailureGoesOutAtOnce) {
  ResetDriverStationData();
  const korvo::InstanceHandle instance = korvo::GetDefaultInstance().GetHandle();
  FailingRobot robot;
  robot.Start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!robot.HasFailed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(robot.HasFailed());
  std::thread([&robot] { robot.Publish("vision/after_failure", 2.5); }).join();
  // At once: by the time Publish has returned.
  const auto value = korvo::GetEntryValue(korvo::GetEntry(instance, "/robot/vision/after_failure"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, *korvo::Value::MakeDouble(2.5));
  robot.Stop();
}

}  // namespace
}  // namespace halsim::detail
