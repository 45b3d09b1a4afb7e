// The host's clock (halsim/Clock.h, halsim/ClockControl.h): plain sleeps on the steady clock
// under the real clock, and under the manual one turns given by the scheduler
// (ClockScheduler.cpp); the clock's controls; and the HALSIM_ clock calls.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ClockScheduler.h"
#include "halsim/ClockControl.h"

namespace halsim {

using clock_detail::Clock;
using clock_detail::Drive;
using clock_detail::Find;
using clock_detail::GetClock;
using clock_detail::Grant;
using clock_detail::kGenerations;
using clock_detail::kMaxSleepers;
using clock_detail::kPlaceBits;
using clock_detail::Notify;
using clock_detail::PlaceOf;
using clock_detail::RemoveFromQueueLocked;
using clock_detail::RepaceLocked;
using clock_detail::ScheduleLocked;
using clock_detail::Sleeper;
using clock_detail::State;
using clock_detail::Steady;
using std::chrono::nanoseconds;

namespace {

// Takes the first place whose id is 0 and returns its new id, or 0 when all kMaxSleepers places
// are taken. The whole registration runs under the clock's mutex, so two newcomers cannot pick the
// same place.
std::int32_t Register(const char* name, bool last) {
  Clock& clock = GetClock();
  std::lock_guard lock(clock.mutex);
  std::size_t place = 0;
  while (place < kMaxSleepers && clock.sleepers[place].id.load(std::memory_order_relaxed) != 0) {
    ++place;
  }
  if (place == kMaxSleepers) return 0;
  // The generation runs from 1 to kGenerations - 1 and skips 0. The low kPlaceBits bits of an id
  // hold place + 1 and the bits above hold the generation: place 0 in generation 1 gets `1 <<
  // kPlaceBits | 1`. An id kept from a place's former holder thus differs from the new holder's
  // until the generations wrap.
  clock.generation = clock.generation + 1 == kGenerations ? 1 : clock.generation + 1;
  const auto id = static_cast<std::int32_t>(clock.generation << kPlaceBits | (place + 1));
  Sleeper& sleeper = clock.sleepers[place];
  {
    std::lock_guard own(sleeper.mutex);
    sleeper.woken = false;
  }
  sleeper.name = name ? name : "a timed part";
  sleeper.state = State::kBusy;
  sleeper.queued = false;
  sleeper.granted = Grant::kNone;
  sleeper.absent = false;
  sleeper.last = last;
  sleeper.deadline = HALSIM_CLOCK_NEVER;
  sleeper.order = ++clock.order;
  // Stored after the other fields, with release order, so that a thread loading this id with
  // acquire order also sees them filled in.
  sleeper.id.store(id, std::memory_order_release);
  clock.places = std::max(clock.places, place + 1);
  ++clock.registered;
  // A newcomer is busy until its first sleep, and its bound runs from its coming, not from
  // the last time the clock saw progress.
  ++clock.progress;
  // Busy parts are counted under the manual clock only. SetClockMode refuses to switch while a
  // part is registered, so the count cannot start halfway through a part's life.
  if (clock.mode.load(std::memory_order_relaxed) == ClockMode::kManual) ++clock.busy;
  return id;
}

// Sleeps on the part's own mutex and condition, without the clock's lock. A wake sent before the
// sleep began ends it at once, because the predicate is checked before blocking.
std::int32_t SleepReal(Sleeper& sleeper, std::int64_t deadline) {
  std::unique_lock lock(sleeper.mutex);
  const auto woken = [&sleeper] { return sleeper.woken; };
  if (deadline == HALSIM_CLOCK_NEVER) {
    sleeper.wake.wait(lock, woken);
  } else {
    sleeper.wake.wait_until(
        lock,
        Steady::time_point(std::chrono::duration_cast<Steady::duration>(nanoseconds(deadline))),
        woken);
  }
  // Consumes the wake, so several wakes before this point count as one. If the deadline passed and
  // a wake came as well, the wake is reported.
  return std::exchange(sleeper.woken, false) ? HALSIM_CLOCK_WOKEN : HALSIM_CLOCK_DEADLINE;
}

// Gives up the part's turn and blocks until the scheduler grants it another. The clock's mutex
// guards all the state here, `woken` included, unlike in SleepReal.
std::int32_t SleepManual(Clock& clock, std::int32_t id, std::int64_t deadline) {
  std::unique_lock lock(clock.mutex);
  Sleeper* sleeper = Find(clock, id);
  if (!sleeper) return HALSIM_CLOCK_NO_SLEEPER;
  // A wake that came while the part was busy: its turn goes on.
  if (std::exchange(sleeper->woken, false)) return HALSIM_CLOCK_WOKEN;
  ++clock.progress;
  if (sleeper->state == State::kBusy) {
    // An absent part is already off the busy count, so it only loses the mark; decrementing again
    // would make the count too low.
    if (sleeper->absent) {
      sleeper->absent = false;
    } else {
      --clock.busy;
    }
  }
  sleeper->state = State::kWaiting;
  sleeper->deadline = deadline;
  sleeper->granted = Grant::kNone;
  // The scheduler may pick this very part, for which there is then nobody to notify and nothing to
  // wait for.
  Sleeper* granted = ScheduleLocked(clock);
  if (granted != sleeper) {
    lock.unlock();
    Notify(granted);
    lock.lock();
    // A grant given while the lock was released just above is not lost: the predicate looks at
    // `granted` before blocking.
    sleeper->wake.wait(lock, [sleeper] { return sleeper->granted != Grant::kNone; });
  }
  const Grant grant = std::exchange(sleeper->granted, Grant::kNone);
  if (grant == Grant::kWoken) {
    // Clears the flag that came with this grant; left set, it would make the next sleep return at
    // once for the same wake.
    sleeper->woken = false;
    return HALSIM_CLOCK_WOKEN;
  }
  return HALSIM_CLOCK_DEADLINE;
}

}  // namespace

// Resets the clock to its starting state: the manual clock stands at 0, paused, at rate 1 and with
// no step under way. Throws std::logic_error once a part is registered, since parts sleep and are
// counted differently in the two modes.
void SetClockMode(ClockMode mode) {
  Clock& clock = GetClock();
  bool startDriver = false;
  {
    std::lock_guard lock(clock.mutex);
    if (clock.registered > 0) {
      throw std::logic_error("the clock's mode is chosen before any timed part starts");
    }
    clock.mode.store(mode);
    clock.now.store(0);
    clock.realStart = Steady::now().time_since_epoch().count();
    clock.paused = true;
    clock.rate = 1;
    clock.stepTarget.reset();
    clock.busy = 0;
    clock.queueSize = 0;
    clock.probeIgnored = false;
    clock.probeBusySince.reset();
    clock.stuckSince.reset();
    clock.pollNeeded = false;
    RepaceLocked(clock, Steady::now());
    ++clock.version;
    // Decided under the lock, so that the detached driver thread is started at most once, however
    // often the mode is set.
    startDriver = mode == ClockMode::kManual && !clock.driverStarted;
    clock.driverStarted = clock.driverStarted || startDriver;
  }
  clock.changed.notify_all();
  clock.driverWake.notify_one();
  if (startDriver) std::thread(Drive).detach();
}

ClockState GetClockState() {
  Clock& clock = GetClock();
  std::lock_guard lock(clock.mutex);
  ClockState state;
  state.mode = clock.mode.load();
  state.version = clock.version;
  // Under the real clock, pause, rate and step keep ClockState's defaults.
  if (state.mode == ClockMode::kReal) {
    state.now = Steady::now().time_since_epoch().count();
    state.elapsed = state.now - clock.realStart;
    return state;
  }
  state.paused = clock.paused;
  state.rate = clock.rate;
  state.now = clock.now.load();
  state.elapsed = state.now;
  state.stepping = clock.stepTarget.has_value();
  // With the clock at 20 ms and a step target of 50 ms, 30 ms remain.
  state.stepRemaining = clock.stepTarget ? *clock.stepTarget - state.now : 0;
  return state;
}

namespace {

// Applies a change of the manual clock's controls under its lock, then lets the parts go on.
template <typename Change>
void ChangeControls(Change change) {
  Clock& clock = GetClock();
  Sleeper* granted = nullptr;
  {
    std::lock_guard lock(clock.mutex);
    if (clock.mode.load() != ClockMode::kManual) return;
    // A change that returns false altered nothing, so the version stays and nobody is woken.
    if (!change(clock)) return;
    ++clock.version;
    granted = ScheduleLocked(clock);
  }
  clock.changed.notify_all();
  clock.driverWake.notify_one();
  Notify(granted);
}

}  // namespace

void SetClockPaused(bool paused) {
  ChangeControls([paused](Clock& clock) {
    // Pausing during a step is a real change although `paused` is already true, because it drops
    // the step's target.
    if (clock.paused == paused && !clock.stepTarget) return false;
    clock.paused = paused;
    // Running again ends the step under way, and so does pausing: the clock then stands where
    // it is.
    clock.stepTarget.reset();
    RepaceLocked(clock, Steady::now());
    return true;
  });
}

void SetClockRate(double rate) {
  // Written as a negation so that NaN is refused along with negative rates; 0 is accepted.
  if (!(rate >= 0)) return;
  rate = std::min(rate, kMaxClockRate);
  ChangeControls([rate](Clock& clock) {
    if (clock.rate == rate) return false;
    clock.rate = rate;
    RepaceLocked(clock, Steady::now());
    return true;
  });
}

// Pauses the clock and sets a target for it to advance to. A zero or negative duration only
// pauses, leaving a step under way as it is.
void StepClock(nanoseconds duration) {
  ChangeControls([duration](Clock& clock) {
    clock.paused = true;
    if (duration.count() > 0) {
      // Steps add up: at 100 ms, two steps of 20 ms in quick succession aim at 140 ms, not 120 ms.
      const std::int64_t from = clock.stepTarget ? *clock.stepTarget : clock.now.load();
      // Compares by subtraction, as the sum itself could overflow. The target is capped at one
      // below HALSIM_CLOCK_NEVER, so it never equals that marker.
      clock.stepTarget = from > HALSIM_CLOCK_NEVER - duration.count() - 1 ? HALSIM_CLOCK_NEVER - 1
                                                                          : from + duration.count();
    }
    return true;
  });
}

// Returns at once if the version already differs from `version`. The state is read after the lock
// is released, so it can be newer than the change that ended the wait.
ClockState WaitForClockChange(std::uint64_t version, std::chrono::milliseconds timeout) {
  Clock& clock = GetClock();
  {
    std::unique_lock lock(clock.mutex);
    clock.changed.wait_for(lock, timeout, [&] { return clock.version != version; });
  }
  return GetClockState();
}

void SetClockIdleProbe(std::function<bool()> probe) {
  Clock& clock = GetClock();
  std::function<bool()> previous;  // destroyed outside the lock
  Sleeper* granted = nullptr;
  {
    std::lock_guard lock(clock.mutex);
    previous = std::exchange(clock.probe, std::move(probe));
    // The new probe starts afresh, without the busy time or the ignored mark its predecessor ran
    // up.
    clock.probeBusySince.reset();
    clock.probeIgnored = false;
    granted = ScheduleLocked(clock);
  }
  Notify(granted);
}

void SetClockWaitBound(std::chrono::milliseconds bound) {
  Clock& clock = GetClock();
  {
    std::lock_guard lock(clock.mutex);
    clock.waitBound = bound;
  }
  // Wakes the driver so that a wait already in progress can take up the new bound.
  clock.driverWake.notify_one();
}

std::int32_t RegisterLastClockSleeper(const char* name) { return Register(name, true); }

}  // namespace halsim

extern "C" {

std::int64_t HALSIM_GetClockTime(void) {
  halsim::Clock& clock = halsim::GetClock();
  if (clock.mode.load(std::memory_order_relaxed) == halsim::ClockMode::kManual) {
    return clock.now.load(std::memory_order_acquire);
  }
  return halsim::Steady::now().time_since_epoch().count();
}

std::int32_t HALSIM_RegisterClockSleeper(const char* name) { return halsim::Register(name, false); }

void HALSIM_UnregisterClockSleeper(std::int32_t id) {
  halsim::Clock& clock = halsim::GetClock();
  halsim::Sleeper* granted = nullptr;
  {
    std::lock_guard lock(clock.mutex);
    halsim::Sleeper* sleeper = halsim::Find(clock, id);
    if (!sleeper) return;
    if (clock.mode.load() == halsim::ClockMode::kManual) {
      // Only a busy part that is not absent is in the count; a waiting one left it in SleepManual.
      if (sleeper->state == halsim::State::kBusy && !sleeper->absent) --clock.busy;
      // The queue holds places, not ids, so an entry left behind would pass to the place's next
      // holder.
      if (sleeper->queued) halsim::RemoveFromQueueLocked(clock, *sleeper);
    }
    sleeper->id.store(0, std::memory_order_release);
    sleeper->state = halsim::State::kFree;
    sleeper->granted = halsim::Grant::kNone;
    --clock.registered;
    // The departing part may have been the last busy one, so another may now be due its turn.
    granted = halsim::ScheduleLocked(clock);
  }
  halsim::Notify(granted);
}

std::int32_t HALSIM_SleepUntil(std::int32_t id, std::int64_t deadline) {
  halsim::Clock& clock = halsim::GetClock();
  // Reading the mode without the lock is enough, as it cannot change while the part is registered.
  if (clock.mode.load(std::memory_order_relaxed) == halsim::ClockMode::kManual) {
    return halsim::SleepManual(clock, id, deadline);
  }
  halsim::Sleeper* sleeper = halsim::Find(clock, id);
  if (!sleeper) return HALSIM_CLOCK_NO_SLEEPER;
  return halsim::SleepReal(*sleeper, deadline);
}

void HALSIM_WakeClockSleeper(std::int32_t id) {
  halsim::Clock& clock = halsim::GetClock();
  if (clock.mode.load(std::memory_order_relaxed) != halsim::ClockMode::kManual) {
    halsim::Sleeper* sleeper = halsim::Find(clock, id);
    if (!sleeper) return;
    {
      // Setting the flag under the mutex keeps the wake from falling between the sleeper's check
      // of it and its blocking.
      std::lock_guard lock(sleeper->mutex);
      sleeper->woken = true;
    }
    sleeper->wake.notify_one();
    return;
  }
  halsim::Sleeper* granted = nullptr;
  {
    std::lock_guard lock(clock.mutex);
    halsim::Sleeper* sleeper = halsim::Find(clock, id);
    if (!sleeper) return;
    if (sleeper->state == halsim::State::kWaiting && sleeper->granted == halsim::Grant::kNone) {
      // A part is queued at most once, so repeated wakes before its turn give it a single one.
      if (!sleeper->queued) {
        sleeper->queued = true;
        sleeper->woken = true;
        // The queue is a ring: with the head at kMaxSleepers - 1 and one entry in it, the next
        // goes to index 0.
        clock.queue[(clock.queueHead + clock.queueSize) % halsim::kMaxSleepers] =
            static_cast<std::uint16_t>(halsim::PlaceOf(clock, *sleeper));
        ++clock.queueSize;
        granted = halsim::ScheduleLocked(clock);
      }
    } else {
      // The part is busy or already has a grant. If busy, its next SleepManual finds the flag and
      // returns HALSIM_CLOCK_WOKEN without giving up the turn.
      sleeper->woken = true;
    }
  }
  halsim::Notify(granted);
}

}  // extern "C"
