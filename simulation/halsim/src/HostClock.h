// The host's clock and its periods. Every timed part of the host (the robot base, the robot
// view, the console) reads the time through HostClock and takes its periods from here, so
// that one place decides what "now" is and how often each part acts.
#pragma once

#include <chrono>

namespace halsim::detail {

using HostClock = std::chrono::steady_clock;

// The robot view's match_time and new_data_count change on every tick: they are published at
// most this often. Everything else in the view is published as soon as it changes.
inline constexpr std::chrono::milliseconds kViewTickingPeriod{100};

// The console's lines are published at most this often, however fast the program writes.
inline constexpr std::chrono::milliseconds kConsolePublishPeriod{100};

// The longest a host thread waits before it looks whether it should stop.
inline constexpr std::chrono::milliseconds kStopPollPeriod{50};

}  // namespace halsim::detail
