// The clock's state, shared by the clock's calls (Clock.cpp) and the manual clock's scheduler
// (ClockScheduler.cpp).
//
// Sleepers live in a fixed table, so that a sleep under the real clock looks one up, takes its
// own lock and waits, allocating nothing and sharing no lock with other parts. The manual
// clock keeps every sleeper's state under the clock's one mutex: every function here whose
// name ends in Locked is called with it held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "halsim/ClockControl.h"

namespace halsim::clock_detail {

using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::size_t kMaxSleepers = 256;
// A sleeper's number is its generation above its place in the table (1 to kMaxSleepers), so
// that a number that was given up is not taken for its place's next sleeper.
constexpr unsigned kPlaceBits = 9;
constexpr std::uint32_t kPlaceMask = (1u << kPlaceBits) - 1;
constexpr std::uint32_t kGenerations = 1u << (31 - kPlaceBits);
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

Clock& GetClock();
// The sleeper numbered `id`, or null if there is none.
Sleeper* Find(Clock& clock, std::int32_t id);
std::size_t PlaceOf(const Clock& clock, const Sleeper& sleeper);
// The pace starts again from the manual time now, at `realNow`.
void RepaceLocked(Clock& clock, Steady::time_point realNow);
void RemoveFromQueueLocked(Clock& clock, Sleeper& sleeper);
// Gives the next part its turn if none is running: a woken one first, else the one whose
// deadline comes first, if the time may go there. Returns the sleeper to notify once the
// lock is released, if any.
Sleeper* ScheduleLocked(Clock& clock);
// Tells a sleeper given its turn by ScheduleLocked; null is nothing to tell.
void Notify(Sleeper* sleeper);
// The manual clock's driver thread, started once the manual clock is chosen.
void Drive();

}  // namespace halsim::clock_detail
