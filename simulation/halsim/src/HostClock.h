// The host's clock and its periods. Every timed part of the host (the robot base, the robot
// view) reads and sleeps on the host's clock (halsim/Clock.h) and takes its periods from
// here, so that one place decides what "now" is and how often each part acts. The console
// and the clock's own table are not timed parts: they keep to real time, whatever the clock.
#pragma once

#include <chrono>

#include "halsim/Clock.h"

namespace halsim::detail {

using HostClock = halsim::HostClock;

// The robot view's match_time, new_data_count and sim_time_ms change all the time: they are
// published at most this often on the host's clock. Everything else in the view is published
// as soon as it changes.
inline constexpr std::chrono::milliseconds kViewTickingPeriod{100};

// The console's lines are published at most this often in real time, however fast the
// program writes.
inline constexpr std::chrono::milliseconds kConsolePublishPeriod{100};

// The robot's joystick outputs raise no signal: the robot view looks at them at least this
// often on the host's clock.
inline constexpr std::chrono::milliseconds kOutputsLookPeriod{50};

}  // namespace halsim::detail
