// The periods a robot skips because its hooks ran past the next period's time (a hook that
// waits on a device, work too slow for the period). They are counted in
// /halsim/robot/skipped_periods and said on standard error with the slowest hook since the
// period before, at most once every 5 s of real time, so that a robot that is always late does
// not flood its console:
//
//   halsim: the robot skipped 2 periods of 20 ms: the period before them ended 53 ms after
//   it was due (the slowest hook, TeleopPeriodic, took 50 ms); 12 skipped so far
//
// On the manual clock time waits for the hooks, so no period is ever skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "halsim/Clock.h"
#include "korvo/Instance.h"

namespace halsim::detail {

class SkippedPeriods {
 public:
  using Clock = HostClock;
  static constexpr std::string_view kKey = "/halsim/robot/skipped_periods";
  static constexpr std::chrono::seconds kQuiet{5};

  // Publishes kKey as 0. `quiet` is how long after a line the next one waits.
  SkippedPeriods(korvo::InstanceHandle instance, Clock::duration period,
                 std::chrono::steady_clock::duration quiet = kQuiet);

  // A hook took `took`; `hook` is a name that lives as long as this (a string literal).
  void HookTook(const char* hook, Clock::duration took);
  // The period due at `due` ended at `ended`, and the next one is due at `next`: the periods
  // between them were skipped.
  void PeriodEnded(Clock::time_point due, Clock::time_point ended, Clock::time_point next);

 private:
  const korvo::InstanceHandle m_instance;
  const Clock::duration m_period;
  const std::chrono::steady_clock::duration m_quiet;
  const char* m_slowestHook = nullptr;  // since the last period
  Clock::duration m_slowest{};
  std::uint64_t m_skipped = 0;
  bool m_said = false;
  std::chrono::steady_clock::time_point m_saidAt;
};

}  // namespace halsim::detail
