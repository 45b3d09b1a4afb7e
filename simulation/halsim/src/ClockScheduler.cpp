// The manual clock's scheduler: it lets one part run at a time and moves the time from
// deadline to deadline, as far as the controls (paused, rate, a step) let it. Its driver
// thread does what no part's call can: it lets the paced time catch up with a deadline, looks
// again once the listeners have caught up, and stops waiting for a part or the listeners past
// the bound.
#include "ClockScheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace halsim::clock_detail {
namespace {

// A paced clock more than this behind its pace starts the pace again from where it is,
// rather than running fast to catch up.
constexpr nanoseconds kMaxPaceLag = std::chrono::milliseconds(100);
// While the paced clock waits for real time, it still moves its reading this often.
constexpr nanoseconds kPaceStep = std::chrono::milliseconds(10);

void SetNowLocked(Clock& clock, std::int64_t time) {
  if (time > clock.now.load(std::memory_order_relaxed)) {
    clock.now.store(time, std::memory_order_release);
  }
}

// The furthest the time may go at `realNow`.
std::int64_t LimitLocked(const Clock& clock, Steady::time_point realNow) {
  if (clock.stepTarget) return *clock.stepTarget;
  if (clock.paused) return clock.now.load(std::memory_order_relaxed);
  if (clock.rate == 0) return HALSIM_CLOCK_NEVER;
  const double paced =
      double(clock.paceSim) + clock.rate * double(nanoseconds(realNow - clock.paceReal).count());
  return paced >= double(HALSIM_CLOCK_NEVER) ? HALSIM_CLOCK_NEVER : std::int64_t(paced);
}

// When the pace reaches manual time `time`.
Steady::time_point PacedRealTime(const Clock& clock, std::int64_t time) {
  const double real = double(time - clock.paceSim) / clock.rate;
  if (real >= 1e18) return Steady::time_point::max();
  return clock.paceReal + std::chrono::duration_cast<Steady::duration>(
                              nanoseconds(static_cast<std::int64_t>(std::ceil(real))));
}

// The waiting sleeper whose deadline comes first, ties going to the part registered first
// and to "last" sleepers after the others.
Sleeper* EarliestLocked(Clock& clock) {
  Sleeper* earliest = nullptr;
  for (std::size_t i = 0; i < clock.places; ++i) {
    Sleeper& sleeper = clock.sleepers[i];
    if (sleeper.state != State::kWaiting || sleeper.queued || sleeper.granted != Grant::kNone ||
        sleeper.deadline == HALSIM_CLOCK_NEVER) {
      continue;
    }
    if (!earliest || std::tie(sleeper.deadline, sleeper.last, sleeper.order) <
                         std::tie(earliest->deadline, earliest->last, earliest->order)) {
      earliest = &sleeper;
    }
  }
  return earliest;
}

// Whether the clock has somewhere to go, so that a busy part holds it up.
bool HasDemandLocked(const Clock& clock) {
  return clock.queueSize > 0 || clock.stepTarget || !clock.paused;
}

Sleeper* GrantLocked(Clock& clock, Sleeper& sleeper, Grant grant) {
  sleeper.queued = false;
  sleeper.state = State::kBusy;
  sleeper.granted = grant;
  ++clock.busy;
  ++clock.progress;
  return &sleeper;
}

bool ProbeIdleLocked(Clock& clock) {
  if (!clock.probe || clock.probe()) {
    clock.probeBusySince.reset();
    clock.probeIgnored = false;
    clock.polls = 0;
    return true;
  }
  if (clock.probeIgnored) return true;
  if (!clock.probeBusySince) clock.probeBusySince = Steady::now();
  return false;
}

void FinishStepLocked(Clock& clock, Steady::time_point realNow) {
  SetNowLocked(clock, *clock.stepTarget);
  clock.stepTarget.reset();
  RepaceLocked(clock, realNow);
  ++clock.version;
  clock.changed.notify_all();
}

// Stops waiting for the busy parts and the listeners that have held the clock up past the
// bound; returns what to say about it.
std::vector<std::string> CheckBoundsLocked(Clock& clock, Steady::time_point realNow) {
  std::vector<std::string> warnings;
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(clock.waitBound);
  if (clock.busy == 0 || !HasDemandLocked(clock) || clock.progress != clock.progressSeen ||
      !clock.stuckSince) {
    clock.progressSeen = clock.progress;
    clock.stuckSince = realNow;
  } else if (realNow - *clock.stuckSince >= clock.waitBound) {
    for (std::size_t i = 0; i < clock.places; ++i) {
      Sleeper& sleeper = clock.sleepers[i];
      if (sleeper.state != State::kBusy || sleeper.absent) continue;
      sleeper.absent = true;
      --clock.busy;
      warnings.push_back("halsim: clock: " + sleeper.name + " has not come back to the clock for " +
                         std::to_string(bound.count()) +
                         " ms of real time; simulated time goes on without it until it does");
    }
    clock.stuckSince = realNow;
  }
  if (clock.probeBusySince && !clock.probeIgnored &&
      realNow - *clock.probeBusySince >= clock.waitBound && clock.busy == 0 &&
      !ProbeIdleLocked(clock)) {
    clock.probeIgnored = true;
    warnings.push_back("halsim: clock: the table service's listeners have not caught up for " +
                       std::to_string(bound.count()) +
                       " ms of real time; simulated time goes on without them");
  }
  return warnings;
}

}  // namespace

// Never destroyed: parts may still sleep or wake while the process exits.
Clock& GetClock() {
  static Clock* const clock = new Clock;
  return *clock;
}

Sleeper* Find(Clock& clock, std::int32_t id) {
  if (id <= 0) return nullptr;
  const std::uint32_t place = static_cast<std::uint32_t>(id) & kPlaceMask;
  if (place == 0 || place > kMaxSleepers) return nullptr;
  Sleeper& sleeper = clock.sleepers[place - 1];
  return sleeper.id.load(std::memory_order_acquire) == id ? &sleeper : nullptr;
}

std::size_t PlaceOf(const Clock& clock, const Sleeper& sleeper) {
  return static_cast<std::size_t>(&sleeper - clock.sleepers.data());
}

void RepaceLocked(Clock& clock, Steady::time_point realNow) {
  clock.paceSim = clock.now.load(std::memory_order_relaxed);
  clock.paceReal = realNow;
}

void RemoveFromQueueLocked(Clock& clock, Sleeper& sleeper) {
  const auto place = static_cast<std::uint16_t>(PlaceOf(clock, sleeper));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < clock.queueSize; ++i) {
    const std::uint16_t queued = clock.queue[(clock.queueHead + i) % kMaxSleepers];
    if (queued != place) clock.queue[(clock.queueHead + kept++) % kMaxSleepers] = queued;
  }
  clock.queueSize = kept;
  sleeper.queued = false;
}

// Gives the next part its turn if none is running: a woken one first, else the one whose
// deadline comes first, if the time may go there. Returns the sleeper to notify once the
// lock is released, if any.
Sleeper* ScheduleLocked(Clock& clock) {
  if (clock.mode.load(std::memory_order_relaxed) != ClockMode::kManual) return nullptr;
  if (clock.busy > 0) return nullptr;
  if (!ProbeIdleLocked(clock)) {
    clock.pollNeeded = true;
    clock.driverWake.notify_one();
    return nullptr;
  }
  if (clock.queueSize > 0) {
    Sleeper& next = clock.sleepers[clock.queue[clock.queueHead]];
    clock.queueHead = (clock.queueHead + 1) % kMaxSleepers;
    --clock.queueSize;
    return GrantLocked(clock, next, Grant::kWoken);
  }
  Sleeper* earliest = EarliestLocked(clock);
  const Steady::time_point realNow = Steady::now();
  const std::int64_t limit = LimitLocked(clock, realNow);
  if (earliest && earliest->deadline <= limit) {
    if (!clock.paused && clock.rate > 0 &&
        realNow - PacedRealTime(clock, earliest->deadline) > kMaxPaceLag) {
      SetNowLocked(clock, earliest->deadline);
      RepaceLocked(clock, realNow);
    }
    SetNowLocked(clock, earliest->deadline);
    return GrantLocked(clock, *earliest, Grant::kDeadline);
  }
  if (clock.stepTarget) {
    FinishStepLocked(clock, realNow);
  } else if (!clock.paused && clock.rate > 0) {
    // Nothing is due yet: the reading follows the pace, and the driver waits for the next
    // deadline's real time.
    SetNowLocked(clock, earliest ? std::min(limit, earliest->deadline) : limit);
    clock.driverWake.notify_one();
  }
  return nullptr;
}

void Notify(Sleeper* sleeper) {
  if (sleeper) sleeper->wake.notify_one();
}

// The manual clock's driver: wakes for the paced deadline, the listeners' catching up and
// the wait bound.
void Drive() {
  Clock& clock = GetClock();
  std::unique_lock lock(clock.mutex);
  while (true) {
    if (clock.mode.load(std::memory_order_relaxed) != ClockMode::kManual) {
      clock.driverWake.wait(lock);
      continue;
    }
    if (clock.pollNeeded) {
      // The listeners are busy; they take microseconds, so look again soon, then less often.
      clock.pollNeeded = false;
      const unsigned polls = clock.polls++;
      lock.unlock();
      if (polls < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(polls < 256 ? 50 : 500));
      }
      lock.lock();
    } else {
      Steady::time_point wakeAt = Steady::time_point::max();
      const Steady::time_point realNow = Steady::now();
      if (!clock.paused && !clock.stepTarget && clock.rate > 0 && clock.busy == 0 &&
          clock.queueSize == 0) {
        const Sleeper* earliest = EarliestLocked(clock);
        wakeAt = realNow + kPaceStep;
        if (earliest) wakeAt = std::min(wakeAt, PacedRealTime(clock, earliest->deadline));
      }
      // A busy part is looked at every tenth of the bound.
      if (clock.busy > 0) {
        wakeAt = std::min(wakeAt, realNow + std::max<nanoseconds>(clock.waitBound / 10,
                                                                  std::chrono::milliseconds(1)));
      }
      if (clock.probeBusySince && !clock.probeIgnored && clock.busy == 0) {
        wakeAt = std::min(wakeAt, *clock.probeBusySince + clock.waitBound);
      }
      if (wakeAt == Steady::time_point::max()) {
        clock.driverWake.wait(lock);
      } else {
        clock.driverWake.wait_until(lock, wakeAt);
      }
    }
    const std::vector<std::string> warnings = CheckBoundsLocked(clock, Steady::now());
    Sleeper* granted = ScheduleLocked(clock);
    lock.unlock();
    // Said before the parts go on, so that the message comes before what they do then.
    for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    Notify(granted);
    lock.lock();
  }
}

}  // namespace halsim::clock_detail
