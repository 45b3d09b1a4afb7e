// The host's clock table, /sim/CLOCK/: what the clock is and does, and the manual clock's
// controls for clients:
//   mode      "real" or "manual" (read-only)
//   paused?   whether the manual clock stands still
//   rate      how fast it may run: 1 real time, 10 ten times faster, 0 as fast as the parts go
//   step_ms   a write runs the clock that much further, then pauses it; reads back 0 once done
//   now_ms    the clock's time since the host started (read-only)
// A value that does not fit (or any change under the real clock) is written back with the
// value in force, and the writer's answer says why. now_ms is published at most every
// kClockPublishPeriod of real time while the clock runs, and exactly whenever it stops (a pause, a
// step's end).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halsim/ClockControl.h"
#include "korvo/Korvo.h"

namespace halsim::detail {

inline constexpr std::chrono::milliseconds kClockPublishPeriod{100};

class ClockTable {
 public:
  explicit ClockTable(korvo::InstanceHandle instance);
  // Stops the table.
  ~ClockTable();
  ClockTable(const ClockTable&) = delete;
  ClockTable& operator=(const ClockTable&) = delete;

  // Publishes the entries, then listens to the controls and starts the thread that publishes
  // the clock's state.
  void Start();
  // Removes the listeners and ends the thread. Safe to call more than once, and unstarted.
  void Stop();

 private:
  // Each takes a control's value and returns why it was not taken, if it was not; "" when
  // it was.
  std::string OnPaused(const korvo::EntryNotification& notification);
  std::string OnRate(const korvo::EntryNotification& notification);
  std::string OnStep(const korvo::EntryNotification& notification);
  void Run();
  // Writes the state's entries that differ from what the table holds; returns whether it did.
  bool Publish(const ClockState& state, bool withTime);
  // Publish's paused? and rate alone.
  bool PublishControls(const ClockState& state);
  void Listen(const char* key, std::string (ClockTable::*handler)(const korvo::EntryNotification&));

  const korvo::InstanceHandle m_instance;
  std::vector<korvo::ListenerHandle> m_listeners;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
  // A step asked for and the clock's version once it was: step_ms reads back 0 when the
  // clock, at that version or later, steps no more.
  std::mutex m_stepMutex;
  bool m_stepAsked = false;
  double m_stepMs = 0;  // what step_ms shows while the step asked for runs
  std::uint64_t m_stepVersion = 0;
};

}  // namespace halsim::detail
