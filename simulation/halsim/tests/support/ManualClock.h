// The host's manual clock for a test: chosen while the object lives, the real clock again
// after it. Time moves only once the listeners of the instance given to WaitForListeners have
// caught up, and only as far as Step takes it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "halsim/ClockControl.h"
#include "korvo/Instance.h"

namespace halsim_test {

class ManualClock {
 public:
  // Before any timed part of the test starts: a clock takes no sleepers yet.
  ManualClock() { halsim::SetClockMode(halsim::ClockMode::kManual); }
  // After every timed part of the test has stopped.
  ~ManualClock() {
    halsim::SetClockIdleProbe({});
    halsim::SetClockMode(halsim::ClockMode::kReal);
  }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Time waits for the listeners of `instance` from here on.
  void WaitForListeners(korvo::InstanceHandle instance) {
    halsim::SetClockIdleProbe([instance] { return korvo::GetListenerBacklog(instance) == 0; });
  }

  // Runs the clock `duration` further and waits, up to `timeout` of real time, until it has
  // and every timed part sleeps again; returns whether that happened in time.
  static bool Step(std::chrono::nanoseconds duration,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    halsim::StepClock(duration);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    halsim::ClockState state = halsim::GetClockState();
    while (state.stepping && std::chrono::steady_clock::now() < deadline) {
      state = halsim::WaitForClockChange(state.version, std::chrono::milliseconds(10));
    }
    return !state.stepping;
  }
};

// A fixture for tests of a harness on the manual clock: the clock is chosen before the
// harness (with the timed parts it starts) is made, waits for the listeners of the harness's
// Instance(), and goes back to the real clock once the harness is gone.
template <typename Harness>
class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_clock = std::make_unique<ManualClock>();
    m_harness = std::make_unique<Harness>();
    m_clock->WaitForListeners(m_harness->Instance());
  }
  void TearDown() override {
    m_harness.reset();
    m_clock.reset();
  }

  // Runs the clock `ms` further and waits until it has.
  static void Step(std::int64_t ms) {
    ASSERT_TRUE(ManualClock::Step(std::chrono::milliseconds(ms))) << "the step did not end";
  }

  std::unique_ptr<ManualClock> m_clock;
  std::unique_ptr<Harness> m_harness;
};

}  // namespace halsim_test
