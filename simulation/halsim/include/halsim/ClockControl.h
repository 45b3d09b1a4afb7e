// The host's side of its clock (halsim/Clock.h): which clock runs, and, for the manual one,
// pausing, stepping and the rate. The host sets the mode from --clock before any timed part
// starts and drives the rest from /sim/CLOCK/.
//
// Under the manual clock, time moves to the earliest deadline of the sleeping parts once
// every part sleeps, none has been woken, and the idle probe (the table service's listeners
// have caught up) agrees; one woken or due part runs at a time, in a fixed order (the earlier
// deadline, then the part registered first), so that the same parts and inputs give the same
// run. How fast it may move:
// - paused: not at all, except through a step: a step of N runs the parts as fast as they go
//   until the time is N past where it stood (or past the end of the step under way, so that
//   no step is lost), then pauses; pausing or running again ends the step under way;
// - running at rate 0: as fast as the parts go;
// - running at rate r > 0: no faster than r times real time (slower when the parts are).
// A part that stays busy (a hook that blocks on something else) is waited for at most the
// wait bound of real time while the clock has somewhere to go; the clock then says so on
// standard error and goes on without it until it sleeps again. So do the listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "halsim/Clock.h"

namespace halsim {

enum class ClockMode { kReal, kManual };

struct ClockState {
  ClockMode mode = ClockMode::kReal;
  bool paused = false;
  double rate = 1;
  // The clock's time, in nanoseconds, and the time since it started.
  std::int64_t now = 0;
  std::int64_t elapsed = 0;
  // Whether a step is under way, and what is left of it: 0 once the time is where the step
  // ends, while the parts due there still run.
  bool stepping = false;
  std::int64_t stepRemaining = 0;
  // Counts the changes of mode, pause, rate and steps (not of the time), for
  // WaitForClockChange.
  std::uint64_t version = 0;
};

// The highest rate; a higher one is taken as this.
inline constexpr double kMaxClockRate = 1000;
// How long the manual clock waits for a busy part unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultClockWaitBound{1000};

// Chooses the clock. The manual clock starts at 0, paused, at rate 1. Called before any
// sleeper registers (again in tests, once every sleeper has gone); std::logic_error
// otherwise.
HALSIM_API void SetClockMode(ClockMode mode);
HALSIM_API ClockState GetClockState();

// The manual clock's controls; under the real clock they change nothing. A rate that is not
// a number or below 0 is ignored; one above kMaxClockRate is taken as that.
HALSIM_API void SetClockPaused(bool paused);
HALSIM_API void SetClockRate(double rate);
// Pauses the clock, then runs it `duration` further (see above); a duration of 0 or less
// only pauses.
HALSIM_API void StepClock(std::chrono::nanoseconds duration);

// Waits until the version differs from `version` or `timeout` passes; returns the state then.
HALSIM_API ClockState WaitForClockChange(std::uint64_t version, std::chrono::milliseconds timeout);

// Whether work outside the timed parts is still under way that may wake one of them (the
// table service's listeners): time does not move while it returns false. Called with the
// clock's lock held: it must be quick and must not call into the clock. Empty: nothing is.
HALSIM_API void SetClockIdleProbe(std::function<bool()> probe);
HALSIM_API void SetClockWaitBound(std::chrono::milliseconds bound);

// A sleeper whose deadlines come after those of every other part at the same time: a replay
// of what clients wrote, which came once the parts had done with that time.
HALSIM_API std::int32_t RegisterLastClockSleeper(const char* name);

}  // namespace halsim
