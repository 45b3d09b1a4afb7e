// The host's manual clock for a test: chosen while the object lives, the real clock again
// after it. Time moves only once the listeners of the instance given to WaitForListeners have
// caught up, and only as far as Step takes it.
#pragma once

#include <chrono>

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

}  // namespace halsim_test
