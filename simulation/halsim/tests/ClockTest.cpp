// The host's clock: real sleeps and wakes, and the manual clock's order of parts, pauses,
// steps, rate, bounded waits and idle probe. Each case picks its mode first; the parts are
// threads with a sleeper each that log what they do at which time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halsim/Clock.h"
#include "halsim/ClockControl.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::chrono::seconds kTimeout{10};

constexpr std::int64_t Ms(std::int64_t ms) { return ms * 1'000'000; }

struct Event {
  std::string part;
  std::int64_t time;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
  return out << event.part << "@" << double(event.time) / 1e6 << "ms";
}

// What the parts did, in order.
class Log {
 public:
  void Add(std::string part) {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back({std::move(part), HALSIM_GetClockTime()});
    }
    m_changed.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

// A timed part: `body` runs on a thread of its own with a sleeper registered before the
// thread starts, until it returns or the part is stopped (its sleeps then return false); a
// body that returns leaves the part asleep until it is stopped.
class Part {
 public:
  using Body = std::function<void(Part&)>;

  Part(const char* name, Body body, bool last = false)
      : m_name(name),
        m_sleeper(last ? halsim::RegisterLastClockSleeper(name)
                       : HALSIM_RegisterClockSleeper(name)) {
    m_thread = std::thread([this, body = std::move(body)] {
      body(*this);
      while (SleepUntilWoken()) {
      }
    });
  }
  ~Part() { Stop(); }

  void Stop() {
    m_stopping = true;
    HALSIM_WakeClockSleeper(m_sleeper);
    if (m_thread.joinable()) m_thread.join();
    if (m_sleeper > 0) HALSIM_UnregisterClockSleeper(m_sleeper);
    m_sleeper = 0;
  }

  // Sleeps until the deadline, going on after wakes that are not a stop; false once stopped.
  bool SleepUntil(std::int64_t deadline) {
    while (!m_stopping) {
      if (HALSIM_SleepUntil(m_sleeper, deadline) == HALSIM_CLOCK_DEADLINE) return !m_stopping;
    }
    return false;
  }
  // Sleeps until woken; false once stopped.
  bool SleepUntilWoken() {
    if (m_stopping) return false;
    HALSIM_SleepUntil(m_sleeper, HALSIM_CLOCK_NEVER);
    return !m_stopping;
  }
  bool Stopping() const { return m_stopping; }
  std::int32_t Sleeper() const { return m_sleeper; }
  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
  std::int32_t m_sleeper;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

// Holds whoever passes it until it opens.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(m_mutex);
    m_opened.wait(lock, [this] { return m_open; });
  }
  void Open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_opened.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_opened;
  bool m_open = false;
};

// Opens the gate when it goes, so that a failed case leaves no part held (declared after the
// parts, it goes before them).
class Opener {
 public:
  explicit Opener(Gate& gate) : m_gate(gate) {}
  ~Opener() { m_gate.Open(); }

 private:
  Gate& m_gate;
};

// A part that logs itself every `period` from `first` on.
Part::Body Every(Log& log, std::int64_t period, std::int64_t first = 0) {
  return [&log, period, first](Part& part) {
    for (std::int64_t due = first ? first : period; part.SleepUntil(due); due += period) {
      log.Add(part.Name());
    }
  };
}

// A part that logs itself at 10 ms, is held there by `gate`, then logs every 10 ms: a step of
// an hour stands at 10 ms until the gate opens.
Part::Body HeldAtTenMs(Gate& gate, Log& log) {
  return [&gate, &log](Part& self) {
    if (!self.SleepUntil(Ms(10))) return;
    log.Add(self.Name());
    gate.Pass();
    for (std::int64_t due = Ms(20); self.SleepUntil(due); due += Ms(10)) log.Add(self.Name());
  };
}

bool WaitForState(const std::function<bool(const halsim::ClockState&)>& done,
                  std::chrono::milliseconds timeout = kTimeout) {
  const auto deadline = Steady::now() + timeout;
  halsim::ClockState state = halsim::GetClockState();
  while (!done(state)) {
    if (Steady::now() >= deadline) return false;
    state = halsim::WaitForClockChange(state.version, 10ms);
  }
  return true;
}

// Steps and waits until the step is done.
bool Step(std::int64_t duration) {
  halsim::StepClock(std::chrono::nanoseconds(duration));
  return WaitForState([](const halsim::ClockState& state) { return !state.stepping; });
}

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halsim::SetClockMode(halsim::ClockMode::kManual);
    halsim::SetClockWaitBound(halsim::kDefaultClockWaitBound);
    halsim::SetClockIdleProbe({});
  }
  void TearDown() override { halsim::SetClockIdleProbe({}); }
};

TEST(RealClockTest, SleepsOnTheSteadyClockAndKeepsEveryWake) {
  halsim::SetClockMode(halsim::ClockMode::kReal);
  halsim::ClockSleeper sleeper("test");
  const auto start = Steady::now();
  const std::int64_t before = HALSIM_GetClockTime();
  EXPECT_NEAR(double(before), double(start.time_since_epoch().count()), 1e9);

  EXPECT_TRUE(sleeper.SleepUntil(halsim::HostClock::now() + 20ms));
  EXPECT_GE(Steady::now() - start, 20ms);
  EXPECT_GE(HALSIM_GetClockTime() - before, Ms(20));

  // A wake while the part is busy ends its next sleep at once.
  sleeper.Wake();
  EXPECT_FALSE(sleeper.SleepUntil(halsim::HostClock::now() + 1h));
  // And one during the sleep ends it.
  std::thread waker([&sleeper] {
    std::this_thread::sleep_for(20ms);
    sleeper.Wake();
  });
  EXPECT_EQ(HALSIM_SleepUntil(sleeper.Get(), HALSIM_CLOCK_NEVER), HALSIM_CLOCK_WOKEN);
  waker.join();
}

TEST(RealClockTest, ControlsChangeNothing) {
  halsim::SetClockMode(halsim::ClockMode::kReal);
  halsim::SetClockPaused(true);
  halsim::SetClockRate(0);
  halsim::StepClock(1s);
  const halsim::ClockState state = halsim::GetClockState();
  EXPECT_EQ(state.mode, halsim::ClockMode::kReal);
  EXPECT_FALSE(state.paused);
  EXPECT_EQ(state.rate, 1);
  EXPECT_EQ(state.stepRemaining, 0);
  EXPECT_GE(state.elapsed, 0);
}

TEST(SleeperTableTest, NumbersAreCheckedAndPlacesGiveOut) {
  halsim::SetClockMode(halsim::ClockMode::kReal);
  EXPECT_EQ(HALSIM_SleepUntil(0, 0), HALSIM_CLOCK_NO_SLEEPER);
  EXPECT_EQ(HALSIM_SleepUntil(12345, 0), HALSIM_CLOCK_NO_SLEEPER);
  std::vector<std::int32_t> sleepers;
  for (std::int32_t sleeper; (sleeper = HALSIM_RegisterClockSleeper("many")) > 0;) {
    sleepers.push_back(sleeper);
    ASSERT_LE(sleepers.size(), 10000u);
  }
  EXPECT_EQ(sleepers.size(), 256u);
  EXPECT_THROW(halsim::ClockSleeper("one too many"), std::runtime_error);
  EXPECT_THROW(halsim::SetClockMode(halsim::ClockMode::kManual), std::logic_error);
  const std::int32_t given = sleepers.back();
  HALSIM_UnregisterClockSleeper(given);
  sleepers.pop_back();
  // A number given up is not its place's next sleeper.
  const std::int32_t next = HALSIM_RegisterClockSleeper("again");
  EXPECT_GT(next, 0);
  EXPECT_NE(next, given);
  EXPECT_EQ(HALSIM_SleepUntil(given, 0), HALSIM_CLOCK_NO_SLEEPER);
  EXPECT_EQ(HALSIM_SleepUntil(next, 0), HALSIM_CLOCK_DEADLINE);
  sleepers.push_back(next);
  for (const std::int32_t sleeper : sleepers) HALSIM_UnregisterClockSleeper(sleeper);
}

TEST_F(ManualClockTest, StandsStillUntilToldThenRunsToEachDeadline) {
  Log log;
  Part part("part", Every(log, Ms(10)));
  // Paused: the deadline does not come. (A bounded look: nothing is meant to happen.)
  EXPECT_FALSE(log.WaitFor(1, 50ms));
  EXPECT_EQ(HALSIM_GetClockTime(), 0);

  halsim::SetClockRate(0);
  halsim::SetClockPaused(false);
  ASSERT_TRUE(log.WaitFor(5));
  halsim::SetClockPaused(true);
  const std::vector<Event> events = log.Events();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i], (Event{"part", Ms(10) * std::int64_t(i + 1)})) << "event " << i;
  }
}

// Parts of different periods, two of them on the same one: each runs at its deadline, in the
// order of the deadlines, ties going to the part registered first, and the time never goes
// back.
TEST_F(ManualClockTest, RunsThePartsInTheOrderOfTheirDeadlines) {
  Log log;
  Part first("first", Every(log, Ms(20)));
  Part second("second", Every(log, Ms(30)));
  Part third("third", Every(log, Ms(20)));
  ASSERT_TRUE(Step(Ms(120)));
  EXPECT_EQ(HALSIM_GetClockTime(), Ms(120));

  const std::vector<Event> expected = {
      {"first", Ms(20)},  {"third", Ms(20)},  {"second", Ms(30)},  {"first", Ms(40)},
      {"third", Ms(40)},  {"first", Ms(60)},  {"second", Ms(60)},  {"third", Ms(60)},
      {"first", Ms(80)},  {"third", Ms(80)},  {"second", Ms(90)},  {"first", Ms(100)},
      {"third", Ms(100)}, {"first", Ms(120)}, {"second", Ms(120)}, {"third", Ms(120)}};
  EXPECT_EQ(log.Events(), expected);
}

// One part runs at a time: two parts due together, each busy for a while in its turn, never
// overlap.
TEST_F(ManualClockTest, LetsOnePartRunAtATime) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  Log log;
  const auto busy = [&](Part& part) {
    for (std::int64_t due = Ms(10); part.SleepUntil(due); due += Ms(10)) {
      if (running.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(2ms);
      running.fetch_sub(1);
      log.Add(part.Name());
    }
  };
  Part a("a", busy);
  Part b("b", busy);
  ASSERT_TRUE(Step(Ms(50)));
  EXPECT_EQ(log.Events().size(), 10u) << ::testing::PrintToString(log.Events());
  EXPECT_FALSE(overlapped);
}

// A part that another wakes runs at the waker's time, before the parts due at that time that
// come after the waker.
TEST_F(ManualClockTest, AWokenPartRunsBeforeThePartsStillDue) {
  Log log;
  Part woken("woken", [&log](Part& part) {
    while (part.SleepUntilWoken()) log.Add(part.Name());
  });
  const std::int32_t target = woken.Sleeper();
  Part waker("waker", [&log, target](Part& part) {
    if (part.SleepUntil(Ms(10))) {
      log.Add(part.Name());
      HALSIM_WakeClockSleeper(target);
    }
  });
  Part due("due", Every(log, Ms(10)));
  ASSERT_TRUE(Step(Ms(10)));
  const std::vector<Event> expected = {{"waker", Ms(10)}, {"woken", Ms(10)}, {"due", Ms(10)}};
  EXPECT_EQ(log.Events(), expected);
}

// A replay's sleeper comes after every other part at the same time, whatever the order they
// registered in.
TEST_F(ManualClockTest, ALastSleeperComesAfterThePartsOfItsTime) {
  Log log;
  Part replay("replay", Every(log, Ms(10)), true);
  Part part("part", Every(log, Ms(10)));
  ASSERT_TRUE(Step(Ms(20)));
  const std::vector<Event> expected = {
      {"part", Ms(10)}, {"replay", Ms(10)}, {"part", Ms(20)}, {"replay", Ms(20)}};
  EXPECT_EQ(log.Events(), expected);
}

// Steps add up, so that none is lost: written while one is under way, and while the clock
// runs at rate 0 (it then pauses where the step ends).
TEST_F(ManualClockTest, StepsAddUpAndEndPaused) {
  Log log;
  Part part("part", Every(log, Ms(10)));
  halsim::StepClock(std::chrono::nanoseconds(Ms(50)));
  halsim::StepClock(std::chrono::nanoseconds(Ms(30)));
  ASSERT_TRUE(WaitForState([](const halsim::ClockState& state) { return !state.stepping; }));
  EXPECT_EQ(HALSIM_GetClockTime(), Ms(80));
  EXPECT_EQ(log.Events().size(), 8u);

  halsim::SetClockRate(0);
  halsim::SetClockPaused(false);
  ASSERT_TRUE(log.WaitFor(20));
  halsim::StepClock(std::chrono::nanoseconds(Ms(25)));
  const halsim::ClockState stepping = halsim::GetClockState();
  const std::int64_t target = stepping.now + stepping.stepRemaining;
  EXPECT_TRUE(stepping.paused);
  ASSERT_TRUE(WaitForState([](const halsim::ClockState& state) { return !state.stepping; }));
  const halsim::ClockState done = halsim::GetClockState();
  EXPECT_TRUE(done.paused);
  EXPECT_EQ(done.now, target);
  EXPECT_GE(target - Ms(25), Ms(200));
}

TEST_F(ManualClockTest, RunningAgainEndsTheStepUnderWay) {
  Gate gate;
  Log log;
  Part part("part", HeldAtTenMs(gate, log));
  const Opener opener(gate);
  halsim::SetClockRate(1);
  halsim::StepClock(std::chrono::hours(1));
  ASSERT_TRUE(log.WaitFor(1));
  halsim::SetClockPaused(false);
  const halsim::ClockState state = halsim::GetClockState();
  EXPECT_FALSE(state.paused);
  EXPECT_FALSE(state.stepping);
  gate.Open();
  // At real time, the hour is not gone in a moment.
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_LT(HALSIM_GetClockTime(), Ms(60'000));
}

// Pausing during a step stops the clock where it stands, the step given up: a step of a year
// can be stopped.
TEST_F(ManualClockTest, PausingEndsTheStepUnderWay) {
  Gate gate;
  Log log;
  Part part("part", HeldAtTenMs(gate, log));
  const Opener opener(gate);
  halsim::StepClock(std::chrono::hours(1));
  ASSERT_TRUE(log.WaitFor(1));
  halsim::SetClockPaused(true);
  const halsim::ClockState state = halsim::GetClockState();
  EXPECT_TRUE(state.paused);
  EXPECT_FALSE(state.stepping);
  gate.Open();
  // Paused at 10 ms: nothing more comes. (A bounded look: nothing is meant to happen.)
  EXPECT_FALSE(log.WaitFor(2, 100ms));
  EXPECT_EQ(HALSIM_GetClockTime(), Ms(10));
}

TEST_F(ManualClockTest, TheRateIsCheckedAndPacesTheTime) {
  halsim::SetClockRate(std::nan(""));
  halsim::SetClockRate(-1);
  EXPECT_EQ(halsim::GetClockState().rate, 1);
  halsim::SetClockRate(1e9);
  EXPECT_EQ(halsim::GetClockState().rate, halsim::kMaxClockRate);

  Log log;
  Part part("part", Every(log, Ms(100)));
  halsim::SetClockRate(10);
  const auto start = Steady::now();
  halsim::SetClockPaused(false);
  ASSERT_TRUE(log.WaitFor(2));
  // 200 ms at ten times real time take at least 20 ms.
  EXPECT_GE(Steady::now() - start, 20ms);
  EXPECT_EQ(log.Events()[1], (Event{"part", Ms(200)}));
}

// A part that does not come back (its work blocks on something else) holds the clock up for
// the bound, then the clock says so and goes on without it; once it sleeps again it counts
// again.
TEST_F(ManualClockTest, WaitsForABusyPartAtMostTheBound) {
  halsim::SetClockWaitBound(50ms);
  Gate gate;
  Log log;
  Part blocked("the blocked part", [&](Part& part) {
    if (!part.SleepUntil(Ms(5))) return;
    log.Add(part.Name());
    gate.Pass();
    part.SleepUntil(Ms(1000));
  });
  Part ticking("ticking", Every(log, Ms(10)));
  const Opener opener(gate);
  testing::internal::CaptureStderr();
  halsim::SetClockRate(0);
  halsim::SetClockPaused(false);
  const bool ticked = log.WaitFor(4);
  const std::string warning = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ticked);
  EXPECT_NE(warning.find("the blocked part has not come back to the clock for 50 ms"),
            std::string::npos)
      << warning;
  gate.Open();
  halsim::SetClockPaused(true);
  EXPECT_EQ(log.Events()[0], (Event{"the blocked part", Ms(5)}));
}

// A part that comes to a clock that has stood idle for longer than the bound is waited for
// like any other: the time the clock stood before it came does not count against it.
TEST_F(ManualClockTest, APartThatJoinsAnIdleClockIsWaitedFor) {
  halsim::SetClockWaitBound(200ms);
  ASSERT_TRUE(Step(Ms(1)));
  // Standing idle is what this case is about, so it takes real time, not a condition.
  std::this_thread::sleep_for(250ms);
  Gate gate;
  Log log;
  testing::internal::CaptureStderr();
  Part late("the late part", [&](Part& part) {
    gate.Pass();
    if (part.SleepUntil(Ms(5))) log.Add(part.Name());
  });
  const Opener opener(gate);
  halsim::StepClock(10ms);
  const bool steppedWithoutIt =
      WaitForState([](const halsim::ClockState& state) { return !state.stepping; }, 20ms);
  gate.Open();
  const bool stepped =
      WaitForState([](const halsim::ClockState& state) { return !state.stepping; });
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(steppedWithoutIt);
  ASSERT_TRUE(stepped);
  EXPECT_EQ(warning.find("has not come back"), std::string::npos) << warning;
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Events()[0], (Event{"the late part", Ms(5)}));
}

// While the probe says that work is under way, nothing moves; once it agrees, time goes on.
// A probe that never agrees is waited for at most the bound.
TEST_F(ManualClockTest, WaitsForTheIdleProbe) {
  std::atomic<bool> idle{false};
  halsim::SetClockIdleProbe([&idle] { return idle.load(); });
  halsim::SetClockWaitBound(10'000ms);
  Log log;
  Part part("part", Every(log, Ms(10)));
  halsim::SetClockRate(0);
  halsim::SetClockPaused(false);
  EXPECT_FALSE(log.WaitFor(1, 50ms));
  idle = true;
  ASSERT_TRUE(log.WaitFor(3));
  halsim::SetClockPaused(true);

  idle = false;
  halsim::SetClockWaitBound(50ms);
  testing::internal::CaptureStderr();
  const std::size_t before = log.Events().size();
  halsim::SetClockPaused(false);
  ASSERT_TRUE(log.WaitFor(before + 3));
  halsim::SetClockPaused(true);
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("listeners have not caught up for 50 ms"), std::string::npos) << warning;
}

// A part that goes away while it is busy no longer holds the clock up.
TEST_F(ManualClockTest, APartThatGoesAwayFreesTheClock) {
  Log log;
  // Busy from its start: it never sleeps until it is stopped.
  auto busy = std::make_unique<Part>("busy", [](Part& part) {
    while (!part.Stopping()) std::this_thread::sleep_for(1ms);
  });
  Part part("part", Every(log, Ms(10)));
  busy.reset();
  ASSERT_TRUE(Step(Ms(30)));
  EXPECT_EQ(log.Events().size(), 3u);
}

}  // namespace
