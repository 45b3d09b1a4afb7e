// Watches the robot program's hooks from a thread of its own: a hook that has run for a second
// of real time without returning is named on standard error ("halsim: TeleopPeriodic has run
// for 1 s without returning; no other hook runs until it does", or for RobotEnd "...; the
// robot's stop waits for it") and in /halsim/robot/stuck_hook, which holds "" otherwise; once
// it returns (or throws), the host says after how long and the entry is "" again. Real time on
// either clock: a hook that waits for a lock or a device keeps the robot from its periods
// however the host's time runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "korvo/Instance.h"

namespace halsim::detail {

class HookWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::string_view kKey = "/halsim/robot/stuck_hook";

  // Publishes kKey as "" and starts watching; `after` is how long a hook may run.
  HookWatch(korvo::InstanceHandle instance, Clock::duration after = std::chrono::seconds(1));
  // Stops watching, once it has said that a call found stuck has returned; call it with no
  // call running.
  ~HookWatch();
  HookWatch(const HookWatch&) = delete;
  HookWatch& operator=(const HookWatch&) = delete;

  // A hook's call, from its start to its end, thrown out of or not. `hook` is a name that
  // lives as long as the watch (a string literal).
  class Call {
   public:
    Call(HookWatch& watch, const char* hook);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    HookWatch& m_watch;
    // The exceptions under way as the call began: one more as it ends, and it threw.
    const int m_exceptions;
  };

 private:
  void Run();
  void Publish(const char* hook);

  const korvo::InstanceHandle m_instance;
  const Clock::duration m_after;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
  // The hook being called (none between calls), since when, and which call it is.
  const char* m_hook = nullptr;
  Clock::time_point m_since;
  std::uint64_t m_call = 0;
  // The call found running too long (0: none), its hook, its start and, once it has
  // returned, its end and whether it threw.
  std::uint64_t m_stuckCall = 0;
  const char* m_stuckHook = nullptr;
  Clock::time_point m_stuckSince;
  Clock::time_point m_stuckEnded;
  bool m_stuckThrew = false;
  std::thread m_thread;
};

// A time as the watch's messages give it, in seconds to the tenth without a trailing ".0":
// "1", "2.4", "250.3".
std::string SecondsText(HookWatch::Clock::duration duration);

}  // namespace halsim::detail
