// The host's clock (halsim/Clock.h, halsim/ClockControl.h): plain sleeps on the steady clock
// under the real clock, and under the manual one a scheduler that lets one part run at a time
// and moves the time from deadline to deadline.
//
// Sleepers live in a fixed table, so that a sleep under the real clock looks one up, takes its
// own lock and waits, allocating nothing and sharing no lock with other parts. The manual
// clock keeps every sleeper's state under the clock's one mutex. Its driver thread does what
// no part's call can: it lets the paced time catch up with a deadline, looks again once the
// listeners have caught up, and stops waiting for a part or the listeners past the bound.
//
// One file past 400 lines: the scheduler and every call of the clock read and change the
// same state under that one mutex, and the rules that keep it consistent read best together.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halsim/ClockControl.h"

namespace halsim {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::size_t kMaxSleepers = 256;
// A sleeper's number is its generation above its place in the table (1 to kMaxSleepers), so
// that a number that was given up is not taken for its place's next sleeper.
constexpr unsigned kPlaceBits = 9;
constexpr std::uint32_t kPlaceMask = (1u << kPlaceBits) - 1;
constexpr std::uint32_t kGenerations = 1u << (31 - kPlaceBits);
// A paced clock more than this behind its pace starts the pace again from where it is,
// rather than running fast to catch up.
constexpr nanoseconds kMaxPaceLag = std::chrono::milliseconds(100);
// While the paced clock waits for real time, it still moves its reading this often.
constexpr nanoseconds kPaceStep = std::chrono::milliseconds(10);

enum class State : std::uint8_t { kFree, kBusy, kWaiting };
enum class Grant : std::uint8_t { kNone, kWoken, kDeadline };

struct Sleeper {
  // Under the real clock this guards `woken` and `wake`; under the manual clock everything is
  // under Clock::mutex.
  std::mutex mutex;
  std::condition_variable wake;
  // The sleeper's number; 0 while the place is free. Written under Clock::mutex.
  std::atomic<std::int32_t> id{0};
  std::string name;
  State state = State::kFree;
  bool woken = false;
  bool queued = false;  // in Clock::queue, woken and waiting for its turn
  Grant granted = Grant::kNone;
  // Busy past the bound: no longer counted in Clock::busy until it sleeps again.
  bool absent = false;
  bool last = false;  // RegisterLastClockSleeper
  std::int64_t deadline = HALSIM_CLOCK_NEVER;
  std::uint64_t order = 0;  // registration order, for deadlines that tie
};

struct Clock {
  std::atomic<ClockMode> mode{ClockMode::kReal};
  // The manual clock's time; written under `mutex`, read by anyone.
  std::atomic<std::int64_t> now{0};

  // Guards the table's places and everything below.
  std::mutex mutex;
  std::array<Sleeper, kMaxSleepers> sleepers;
  std::size_t registered = 0;
  std::size_t places = 0;  // one past the highest place used so far
  std::uint32_t generation = 0;
  std::uint64_t order = 0;
  std::int64_t realStart = Steady::now().time_since_epoch().count();

  bool paused = true;
  double rate = 1;
  std::optional<std::int64_t> stepTarget;
  // Parts counted busy: registered and not yet asleep, or granted their turn.
  std::size_t busy = 0;
  // Woken sleepers in the order they were woken; a ring of places.
  std::array<std::uint16_t, kMaxSleepers> queue{};
  std::size_t queueHead = 0;
  std::size_t queueSize = 0;
  // The pace: the manual time `paceSim` at real time `paceReal`.
  std::int64_t paceSim = 0;
  Steady::time_point paceReal = Steady::now();

  std::function<bool()> probe;
  bool probeIgnored = false;
  std::optional<Steady::time_point> probeBusySince;
  // Counts the parts' turns and sleeps, so that the driver sees when none came back: since
  // `stuckSince` the clock had somewhere to go, a part was busy and the count stood still.
  std::uint64_t progress = 0;
  std::uint64_t progressSeen = 0;
  std::optional<Steady::time_point> stuckSince;
  nanoseconds waitBound = kDefaultClockWaitBound;
  bool pollNeeded = false;
  unsigned polls = 0;

  std::uint64_t version = 0;
  std::condition_variable changed;
  std::condition_variable driverWake;
  bool driverStarted = false;
};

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

void SetNowLocked(Clock& clock, std::int64_t time) {
  if (time > clock.now.load(std::memory_order_relaxed)) {
    clock.now.store(time, std::memory_order_release);
  }
}

void RepaceLocked(Clock& clock, Steady::time_point realNow) {
  clock.paceSim = clock.now.load(std::memory_order_relaxed);
  clock.paceReal = realNow;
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
    if (!earliest ||
        std::tie(sleeper.deadline, sleeper.last, sleeper.order) <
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

std::int32_t Register(const char* name, bool last) {
  Clock& clock = GetClock();
  std::lock_guard lock(clock.mutex);
  std::size_t place = 0;
  while (place < kMaxSleepers && clock.sleepers[place].id.load(std::memory_order_relaxed) != 0) {
    ++place;
  }
  if (place == kMaxSleepers) return 0;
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
  sleeper.id.store(id, std::memory_order_release);
  clock.places = std::max(clock.places, place + 1);
  ++clock.registered;
  if (clock.mode.load(std::memory_order_relaxed) == ClockMode::kManual) ++clock.busy;
  return id;
}

std::int32_t SleepReal(Sleeper& sleeper, std::int64_t deadline) {
  std::unique_lock lock(sleeper.mutex);
  const auto woken = [&sleeper] { return sleeper.woken; };
  if (deadline == HALSIM_CLOCK_NEVER) {
    sleeper.wake.wait(lock, woken);
  } else {
    sleeper.wake.wait_until(
        lock, Steady::time_point(std::chrono::duration_cast<Steady::duration>(nanoseconds(deadline))),
        woken);
  }
  return std::exchange(sleeper.woken, false) ? HALSIM_CLOCK_WOKEN : HALSIM_CLOCK_DEADLINE;
}

std::int32_t SleepManual(Clock& clock, std::int32_t id, std::int64_t deadline) {
  std::unique_lock lock(clock.mutex);
  Sleeper* sleeper = Find(clock, id);
  if (!sleeper) return HALSIM_CLOCK_NO_SLEEPER;
  // A wake that came while the part was busy: its turn goes on.
  if (std::exchange(sleeper->woken, false)) return HALSIM_CLOCK_WOKEN;
  ++clock.progress;
  if (sleeper->state == State::kBusy) {
    if (sleeper->absent) {
      sleeper->absent = false;
    } else {
      --clock.busy;
    }
  }
  sleeper->state = State::kWaiting;
  sleeper->deadline = deadline;
  sleeper->granted = Grant::kNone;
  Sleeper* granted = ScheduleLocked(clock);
  if (granted != sleeper) {
    lock.unlock();
    Notify(granted);
    lock.lock();
    sleeper->wake.wait(lock, [sleeper] { return sleeper->granted != Grant::kNone; });
  }
  const Grant grant = std::exchange(sleeper->granted, Grant::kNone);
  if (grant == Grant::kWoken) {
    sleeper->woken = false;
    return HALSIM_CLOCK_WOKEN;
  }
  return HALSIM_CLOCK_DEADLINE;
}

}  // namespace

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
    if (clock.paused == paused && !clock.stepTarget) return false;
    clock.paused = paused;
    // Running again ends the step under way.
    if (!paused) clock.stepTarget.reset();
    RepaceLocked(clock, Steady::now());
    return true;
  });
}

void SetClockRate(double rate) {
  if (!(rate >= 0)) return;
  rate = std::min(rate, kMaxClockRate);
  ChangeControls([rate](Clock& clock) {
    if (clock.rate == rate) return false;
    clock.rate = rate;
    RepaceLocked(clock, Steady::now());
    return true;
  });
}

void StepClock(nanoseconds duration) {
  ChangeControls([duration](Clock& clock) {
    clock.paused = true;
    if (duration.count() > 0) {
      const std::int64_t from = clock.stepTarget ? *clock.stepTarget : clock.now.load();
      clock.stepTarget = from > HALSIM_CLOCK_NEVER - duration.count() - 1
                             ? HALSIM_CLOCK_NEVER - 1
                             : from + duration.count();
    }
    return true;
  });
}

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

std::int32_t HALSIM_RegisterClockSleeper(const char* name) {
  return halsim::Register(name, false);
}

void HALSIM_UnregisterClockSleeper(std::int32_t id) {
  halsim::Clock& clock = halsim::GetClock();
  halsim::Sleeper* granted = nullptr;
  {
    std::lock_guard lock(clock.mutex);
    halsim::Sleeper* sleeper = halsim::Find(clock, id);
    if (!sleeper) return;
    if (clock.mode.load() == halsim::ClockMode::kManual) {
      if (sleeper->state == halsim::State::kBusy && !sleeper->absent) --clock.busy;
      if (sleeper->queued) halsim::RemoveFromQueueLocked(clock, *sleeper);
    }
    sleeper->id.store(0, std::memory_order_release);
    sleeper->state = halsim::State::kFree;
    sleeper->granted = halsim::Grant::kNone;
    --clock.registered;
    granted = halsim::ScheduleLocked(clock);
  }
  halsim::Notify(granted);
}

std::int32_t HALSIM_SleepUntil(std::int32_t id, std::int64_t deadline) {
  halsim::Clock& clock = halsim::GetClock();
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
      if (!sleeper->queued) {
        sleeper->queued = true;
        sleeper->woken = true;
        clock.queue[(clock.queueHead + clock.queueSize) % halsim::kMaxSleepers] =
            static_cast<std::uint16_t>(halsim::PlaceOf(clock, *sleeper));
        ++clock.queueSize;
        granted = halsim::ScheduleLocked(clock);
      }
    } else {
      sleeper->woken = true;
    }
  }
  halsim::Notify(granted);
}

}  // extern "C"
