/*
 * Defines the HALSIM_ C functions so that each call becomes a HalCall, appended with its thread
 * and time to one shared list that tests read back. Record is the single way in: it takes g_mutex,
 * lets an installed HalGate block the call before or after it is appended, then wakes the waiters
 * on g_changed. The per-thread queries filter a copy of the list, while WaitForHalCalls tests the
 * live list under the lock. One condition variable serves both the list and the gate, so every
 * wait rechecks its own condition after a wake.
 */
#include "HalRecorder.h"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "halsim/DriverStationSim.h"

namespace bridge_test {

// A gate's state; guarded by g_mutex and waited for on g_changed.
struct GateState {
  // Runs with g_mutex held, so it must not call back into the recorder: the mutex is not
  // recursive.
  std::function<bool(const HalCall&)> matches;
  Lands lands;
  // Never reset, which is what limits a gate to one call.
  bool entered = false;
  bool open = false;
  bool left = false;
};

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
RecordedCalls g_calls;

// Room for one gate: Record consults only the one installed last, so the lifetimes of gates must
// not overlap.
GateState* g_gate = nullptr;

// Blocks the calling thread in `gate` until it opens; `lock` holds g_mutex.
void Hold(std::unique_lock<std::mutex>& lock, GateState& gate) {
  gate.entered = true;
  g_changed.notify_all();
  // The wait releases g_mutex, so other threads go on recording while this one is held.
  g_changed.wait(lock, [&gate] { return gate.open; });
  gate.left = true;
}

void Record(Hal function, double value, std::string text = {}, std::vector<double> values = {}) {
  HalCall call(function, value, std::move(text), std::move(values));
  std::unique_lock lock(g_mutex);
  GateState* gate = g_gate;
  // Later matching calls, even those made while the first is still blocked, find `entered` set and
  // pass straight through.
  const bool gated = gate && !gate->entered && gate->matches(call);
  const bool landsFirst = !gated || gate->lands == Lands::BeforeTheGate;
  if (!landsFirst) {
    Hold(lock, *gate);
  }
  // For a call that lands after the gate, the position and time are those of the opening: calls
  // other threads made meanwhile stand before it.
  g_calls.push_back(
      {std::move(call), std::this_thread::get_id(), std::chrono::steady_clock::now()});
  if (gated && landsFirst) {
    Hold(lock, *gate);
  }
  lock.unlock();
  // Also wakes a gate's destructor, which waits for the `left` that Hold has set.
  g_changed.notify_all();
}

}  // namespace

HalGate::HalGate(Hal function, std::optional<double> value, Lands lands)
    : HalGate(
          [function, value](const HalCall& call) {
            // Without a value any call of the function matches; with one, the comparison is exact.
            return call.function == function && (!value || *value == call.value);
          },
          lands) {}

HalGate::HalGate(std::function<bool(const HalCall&)> matches, Lands lands)
    : m_state(std::make_unique<GateState>(GateState{std::move(matches), lands})) {
  std::lock_guard lock(g_mutex);
  g_gate = m_state.get();
}

HalGate::~HalGate() {
  // Must come before the wait below, or a thread still blocked in the gate would never leave it.
  Open();
  std::unique_lock lock(g_mutex);
  // The blocked thread still reads the state until it has left the gate.
  g_changed.wait(lock, [this] { return !m_state->entered || m_state->left; });
  // Still under the lock of the check above, so no call can enter between finding the gate unused
  // and removing it.
  g_gate = nullptr;
}

bool HalGate::WaitUntilEntered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  // A call that entered before this wait began counts too, since the condition is tested first.
  return g_changed.wait_for(lock, timeout, [this] { return m_state->entered; });
}

void HalGate::Open() {
  {
    std::lock_guard lock(g_mutex);
    m_state->open = true;
  }
  g_changed.notify_all();
}

std::ostream& operator<<(std::ostream& out, const HalCall& call) {
  // Indexed by the enumerator's number, so the order must be that of Hal.
  static constexpr const char* kNames[] = {
      "Autonomous",        "Test",         "Enabled",           "EStop",
      "FmsAttached",       "DsAttached",   "AllianceStationId", "MatchTime",
      "NewData",           "GameMessage",  "EventName",         "MatchType",
      "MatchNumber",       "ReplayNumber", "JoystickAxes",      "JoystickButtons",
      "JoystickPovs",      "JoystickName", "JoystickIsGamepad", "JoystickType",
      "JoystickAxisTypes", "ControlWord"};
  // Catches an added enumerator without a name as long as ControlWord stays last; a changed order
  // goes unnoticed.
  static_assert(std::size(kNames) == static_cast<std::size_t>(Hal::ControlWord) + 1);
  out << kNames[static_cast<int>(call.function)];
  if (call.function == Hal::NewData) {
    return out;
  }
  if (call.function == Hal::ControlWord) {
    // The flags by name, so that a failure shows the state rather than a number.
    static constexpr std::pair<std::uint32_t, const char*> kFlags[] = {
        {HALSIM_CONTROL_ENABLED, "enabled"},  {HALSIM_CONTROL_AUTONOMOUS, "autonomous"},
        {HALSIM_CONTROL_TEST, "test"},        {HALSIM_CONTROL_ESTOP, "estop"},
        {HALSIM_CONTROL_FMS_ATTACHED, "fms"}, {HALSIM_CONTROL_DS_ATTACHED, "ds"}};
    // Exact: a double holds every 32-bit integer without rounding.
    const auto word = static_cast<std::uint32_t>(call.value);
    out << "(";
    // Empty before the first name only: enabled and ds set print as "ControlWord(enabled ds)", a
    // word of 0 as "ControlWord()".
    const char* separator = "";
    for (const auto& [bit, name] : kFlags) {
      if ((word & bit) != 0) {
        out << separator << name;
        separator = " ";
      }
    }
    return out << ")";
  }
  out << "(" << call.value;
  // An empty text is still shown for the functions that carry one, as in GameMessage(0, "").
  if (!call.text.empty() || call.function == Hal::GameMessage || call.function == Hal::EventName ||
      call.function == Hal::JoystickName) {
    out << ", \"" << call.text << '"';
  }
  // Slot 2 with axes 0.5 and -1 prints as "JoystickAxes(2, [0.5 -1])"; with no axes, as
  // "JoystickAxes(2)".
  if (!call.values.empty()) {
    out << ", [";
    for (std::size_t i = 0; i < call.values.size(); ++i) {
      out << (i == 0 ? "" : " ") << call.values[i];
    }
    out << "]";
  }
  return out << ")";
}

void ClearHalCalls() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
}

RecordedCalls GetHalCalls() {
  std::lock_guard lock(g_mutex);
  // Returns a copy made under the lock, so callers can walk it while other threads keep recording.
  return g_calls;
}

std::vector<HalCall> HalCallsOn(std::thread::id thread) {
  std::vector<HalCall> calls;
  for (const RecordedCall& recorded : GetHalCalls()) {
    if (recorded.thread == thread) {
      calls.push_back(recorded.call);
    }
  }
  return calls;
}

RecordedCalls HalCallsNotOn(std::thread::id thread) {
  RecordedCalls calls;
  for (const RecordedCall& recorded : GetHalCalls()) {
    if (recorded.thread != thread) {
      calls.push_back(recorded);
    }
  }
  return calls;
}

bool WaitForHalCalls(const std::function<bool(const RecordedCalls&)>& done,
                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  // `done` runs with g_mutex held and must look only at its argument; calling GetHalCalls from it
  // would lock the mutex twice.
  return g_changed.wait_for(lock, timeout, [&] { return done(g_calls); });
}

HalCall ControlWordCall(std::int32_t mode, bool enabled, bool estop, bool fms, bool ds) {
  std::uint32_t word = 0;
  word |= enabled ? HALSIM_CONTROL_ENABLED : 0;
  // Mode 0 sets neither mode bit. The flags are independent here: estop does not clear enabled, so
  // the caller passes the combination it expects.
  word |= mode == 1 ? HALSIM_CONTROL_AUTONOMOUS : 0;
  word |= mode == 2 ? HALSIM_CONTROL_TEST : 0;
  word |= estop ? HALSIM_CONTROL_ESTOP : 0;
  word |= fms ? HALSIM_CONTROL_FMS_ATTACHED : 0;
  word |= ds ? HALSIM_CONTROL_DS_ATTACHED : 0;
  return {Hal::ControlWord, double(word)};
}

std::vector<HalCall> PushCalls(std::int32_t mode, bool enabled, bool estop, bool fms, bool ds) {
  // The 0.0 equals what HALSIM_NotifyDriverStationNewData records; HalCall's comparison covers
  // every field.
  return {ControlWordCall(mode, enabled, estop, fms, ds), {Hal::NewData, 0.0}};
}

}  // namespace bridge_test

extern "C" {

void HALSIM_SetDriverStationAutonomous(std::int32_t autonomous) {
  bridge_test::Record(bridge_test::Hal::Autonomous, autonomous);
}
void HALSIM_SetDriverStationTest(std::int32_t test) {
  bridge_test::Record(bridge_test::Hal::Test, test);
}
void HALSIM_SetDriverStationEnabled(std::int32_t enabled) {
  bridge_test::Record(bridge_test::Hal::Enabled, enabled);
}
void HALSIM_SetDriverStationEStop(std::int32_t estop) {
  bridge_test::Record(bridge_test::Hal::EStop, estop);
}
void HALSIM_SetDriverStationFmsAttached(std::int32_t fmsAttached) {
  bridge_test::Record(bridge_test::Hal::FmsAttached, fmsAttached);
}
void HALSIM_SetDriverStationDsAttached(std::int32_t dsAttached) {
  bridge_test::Record(bridge_test::Hal::DsAttached, dsAttached);
}
void HALSIM_SetDriverStationAllianceStationId(std::int32_t allianceStationId) {
  bridge_test::Record(bridge_test::Hal::AllianceStationId, allianceStationId);
}
void HALSIM_SetDriverStationMatchTime(double matchTime) {
  bridge_test::Record(bridge_test::Hal::MatchTime, matchTime);
}
void HALSIM_SetDriverStationControlWord(std::uint32_t word) {
  bridge_test::Record(bridge_test::Hal::ControlWord, word);
}
void HALSIM_NotifyDriverStationNewData(void) { bridge_test::Record(bridge_test::Hal::NewData, 0); }
void HALSIM_SetDriverStationGameMessage(const char* message, std::int32_t length) {
  // Built from the length, not up to a terminator, so the text need not end in a null character
  // and may contain one.
  bridge_test::Record(bridge_test::Hal::GameMessage, length,
                      std::string(message, static_cast<std::size_t>(length)));
}
void HALSIM_SetDriverStationEventName(const char* name, std::int32_t length) {
  bridge_test::Record(bridge_test::Hal::EventName, length,
                      std::string(name, static_cast<std::size_t>(length)));
}
void HALSIM_SetDriverStationMatchType(std::int32_t matchType) {
  bridge_test::Record(bridge_test::Hal::MatchType, matchType);
}
void HALSIM_SetDriverStationMatchNumber(std::int32_t matchNumber) {
  bridge_test::Record(bridge_test::Hal::MatchNumber, matchNumber);
}
void HALSIM_SetDriverStationReplayNumber(std::int32_t replayNumber) {
  bridge_test::Record(bridge_test::Hal::ReplayNumber, replayNumber);
}
void HALSIM_SetJoystickAxes(std::int32_t slot, const double* axes, std::int32_t count) {
  // Copies the array, so the record does not depend on the caller's buffer after the call returns.
  bridge_test::Record(bridge_test::Hal::JoystickAxes, slot, {},
                      std::vector<double>(axes, axes + count));
}
void HALSIM_SetJoystickButtons(std::int32_t slot, std::uint32_t buttons, std::int32_t count) {
  std::vector<double> pressed;
  for (std::int32_t i = 0; i < count; ++i) {
    // Button i is bit i: buttons 5 with a count of 3 gives 1, 0, 1.
    pressed.push_back((buttons >> i) & 1);
  }
  // Bits past the count would be lost above: keep them visible as a failure.
  if (count < 32 && (buttons >> count) != 0) {
    // Buttons 5 with a count of 2 gives 1, 0, -1, which equals no list of zeros and ones. A count
    // of 32 is left out of the test because shifting a 32-bit value by its full width is
    // undefined.
    pressed.push_back(-1);
  }
  bridge_test::Record(bridge_test::Hal::JoystickButtons, slot, {}, std::move(pressed));
}
void HALSIM_SetJoystickPovs(std::int32_t slot, const std::int32_t* povs, std::int32_t count) {
  bridge_test::Record(bridge_test::Hal::JoystickPovs, slot, {},
                      std::vector<double>(povs, povs + count));
}
void HALSIM_SetJoystickName(std::int32_t slot, const char* name, std::int32_t length) {
  bridge_test::Record(bridge_test::Hal::JoystickName, slot,
                      std::string(name, static_cast<std::size_t>(length)));
}
void HALSIM_SetJoystickIsGamepad(std::int32_t slot, std::int32_t isGamepad) {
  // The flag goes into `values` because `value` already holds the slot.
  bridge_test::Record(bridge_test::Hal::JoystickIsGamepad, slot, {}, {double(isGamepad)});
}
void HALSIM_SetJoystickType(std::int32_t slot, std::int32_t type) {
  bridge_test::Record(bridge_test::Hal::JoystickType, slot, {}, {double(type)});
}
void HALSIM_SetJoystickAxisTypes(std::int32_t slot, const std::int32_t* types, std::int32_t count) {
  bridge_test::Record(bridge_test::Hal::JoystickAxisTypes, slot, {},
                      std::vector<double>(types, types + count));
}
}
