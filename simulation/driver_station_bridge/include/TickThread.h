// The bridge's worker: a thread that ticks on the host's clock at a rate it reads afresh
// before every tick, until it is stopped. The thread, its sleeper on the clock and its run
// flag live in one object; destroying it stops the thread and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "halsim/Clock.h"

// One tick of the worker at a given rate: the period in milliseconds, which the match clock
// gains, and the sleep on the host's clock, the period truncated to whole milliseconds.
struct TickPeriod {
  double periodMs;
  std::chrono::milliseconds sleep;
};

// `rate` in ticks per second, 1 to 100.
TickPeriod ComputeTickPeriod(double rate);

class TickThread {
 public:
  // Called on the thread: `rate` before each sleep, for the period of the tick that follows
  // it; `tick` once the sleep has run its length, with that period.
  using Rate = std::function<double()>;
  using Tick = std::function<void(const TickPeriod&)>;

  // Registers a sleeper on the host's clock under `name`, then starts the thread; the clock
  // waits for the thread's first sleep from here on. Throws std::runtime_error when the clock
  // takes no more sleepers and std::system_error when the thread cannot start; nothing runs
  // or stays registered then.
  TickThread(const char* name, Rate rate, Tick tick);
  // Stops the thread: no tick starts after the call begins, a sleep under way ends at once,
  // and the call returns once the thread has ended. Called from another thread than this
  // one's, by one caller.
  ~TickThread();
  TickThread(const TickThread&) = delete;
  TickThread& operator=(const TickThread&) = delete;

 private:
  void Run();
  // Sleeps until the host's clock reaches `deadline`; returns false, at once, once stopped.
  bool SleepUntil(halsim::HostClock::time_point deadline);

  const Rate m_rate;
  const Tick m_tick;
  halsim::ClockSleeper m_sleeper;
  // True from before the thread exists, so that a stop right after the start cannot be undone
  // by the new thread.
  std::atomic<bool> m_running = true;
  // Last: the thread starts once everything it reads is in place.
  std::thread m_thread;
};
