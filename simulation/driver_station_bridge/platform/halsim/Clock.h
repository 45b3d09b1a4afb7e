// The host's clock: the one time that every timed part of the simulation reads and sleeps on
// (the robot's periods, the driver-station extension's ticks, the practice match's phases).
//
// Under the real clock (the host's default) the time is the steady clock's, in nanoseconds,
// and a sleep is a plain sleep on it. Under the manual clock the time is simulated: it starts
// at 0, stands still while paused, and moves only from one part's deadline to the next, once
// every timed part sleeps and nothing they started is still under way, so that a run is the
// same run after run. A timed part registers a sleeper and sleeps only through it; anything
// that gives the part work (new data, a command, a stop) wakes its sleeper.
//
// Every function may be called from any thread at the same time; one sleeper is slept on by
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#ifndef HALSIM_API
#define HALSIM_API __attribute__((visibility("default")))
#endif

// A deadline that never comes: the sleep ends only when the sleeper is woken.
#define HALSIM_CLOCK_NEVER INT64_MAX

extern "C" {

// The host's time in nanoseconds: never smaller than a reading before it.
HALSIM_API std::int64_t HALSIM_GetClockTime(void);

// Registers a timed part under `name` (for the clock's messages) and returns its sleeper, a
// positive number; 0 if the clock takes no more sleepers. The part counts as busy until it
// first sleeps: under the manual clock, time waits for it from here on.
HALSIM_API std::int32_t HALSIM_RegisterClockSleeper(const char* name);
// The part is gone: time no longer waits for it. A sleep in progress must have ended.
HALSIM_API void HALSIM_UnregisterClockSleeper(std::int32_t sleeper);

enum {
  HALSIM_CLOCK_WOKEN = 0,     // the sleeper was woken (before or during the sleep)
  HALSIM_CLOCK_DEADLINE = 1,  // the clock reached the deadline
  HALSIM_CLOCK_NO_SLEEPER = -1,
};
// Sleeps until the clock reads `deadline` or later, or the sleeper is woken, and returns
// which; a wake that came while the part was busy ends the next sleep at once, so none is
// lost. Under the manual clock a part returns only when it is its turn: one part runs at a
// time.
HALSIM_API std::int32_t HALSIM_SleepUntil(std::int32_t sleeper, std::int64_t deadline);
// Ends the sleeper's current sleep, or its next one if it is busy.
HALSIM_API void HALSIM_WakeClockSleeper(std::int32_t sleeper);
}

namespace halsim {

// The host's clock as a std::chrono clock, for deadlines computed with durations.
struct HostClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<HostClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(HALSIM_GetClockTime())); }
};

// A timed part's sleeper, registered for the object's life. Throws std::runtime_error when
// the clock takes no more sleepers.
class ClockSleeper {
 public:
  explicit ClockSleeper(const char* name) : m_sleeper(HALSIM_RegisterClockSleeper(name)) {
    if (m_sleeper <= 0) {
      throw std::runtime_error(std::string("the host's clock takes no more timed parts (") +
                               name + ")");
    }
  }
  ~ClockSleeper() { HALSIM_UnregisterClockSleeper(m_sleeper); }
  ClockSleeper(const ClockSleeper&) = delete;
  ClockSleeper& operator=(const ClockSleeper&) = delete;

  // Whether the deadline came (false: woken).
  bool SleepUntil(HostClock::time_point deadline) const {
    return HALSIM_SleepUntil(m_sleeper, deadline.time_since_epoch().count()) ==
           HALSIM_CLOCK_DEADLINE;
  }
  // Until woken.
  void Sleep() const { HALSIM_SleepUntil(m_sleeper, HALSIM_CLOCK_NEVER); }
  void Wake() const { HALSIM_WakeClockSleeper(m_sleeper); }
  std::int32_t Get() const { return m_sleeper; }

 private:
  std::int32_t m_sleeper;
};

}  // namespace halsim
