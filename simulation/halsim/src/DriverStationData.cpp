// The driver-station store: the values the extensions set and the count of new-data signals,
// guarded by one mutex so that a snapshot always shows every field together.
#include "halsim/DriverStationData.h"

#include "halsim/Clock.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halsim {
namespace {

// The mutex guards every other member. It is not recursive, so a function that holds it must not
// call one that takes it; code that already has the lock works on m_data directly or through
// SetEnabledLocked().
struct Store {
  std::mutex m_mutex;
  std::condition_variable m_newData;
  DriverStationSnapshot m_data;
  // What is sent back to the joysticks. It is kept apart from m_data, so a DriverStationSnapshot
  // does not carry it.
  AllJoystickOutputs m_outputs;
  // Sleepers of the host's clock that each signal wakes.
  std::vector<std::int32_t> m_sleepers;
};

// Never destroyed: extension threads may still set values or signal while the process exits
// and static destructors run.
Store& GetStore() {
  // A local static is initialised exactly once, even when several threads make the first call
  // together.
  static Store* const store = new Store;
  return *store;
}

// Sets `enabled`, counting each time it turns true. The store's mutex is held.
void SetEnabledLocked(DriverStationSnapshot& data, bool enabled) {
  // The count reveals a disable and re-enable that both fall between two snapshots: enabled reads
  // true in each, but enableCount is one higher. Setting true twice in a row counts once.
  if (enabled && !data.enabled) ++data.enableCount;
  data.enabled = enabled;
}

// T is deduced from both arguments and must come out the same, which is why callers turn their
// integer flags into bool with "!= 0" first. The enabled flag must not be set through here, as
// that would bypass enableCount.
template <typename T>
void SetField(T DriverStationSnapshot::*field, T value) {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  store.m_data.*field = value;
}

template <typename T>
void SetMatchField(T MatchInfo::*field, T value) {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  store.m_data.match.*field = value;
}

// `length` bytes from `text` if that many fit within `maxBytes` and can be read.
std::optional<std::string> ReadText(const char* text, std::int32_t length, std::int32_t maxBytes) {
  // An empty result means refused, and the callers then leave the old value alone; an empty string
  // is a valid text that clears it. Length 0 is accepted even with a null pointer. No terminator
  // is needed, and zero bytes within the length are kept.
  if (length < 0 || length > maxBytes || (length > 0 && text == nullptr)) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

// Slots index the arrays unchecked further on, so each public function that takes a slot tests it
// here first.
bool IsSlot(std::int32_t slot) { return slot >= 0 && slot < HALSIM_JOYSTICK_SLOTS; }

// Sets one field of a slot's data.
template <typename T>
void SetJoystickField(std::int32_t slot, T JoystickData::*field, T value) {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  // The slot must have passed IsSlot() already. The value was built and checked before the lock
  // was taken, so the mutex is held only for the move.
  store.m_data.joysticks[static_cast<std::size_t>(slot)].*field = std::move(value);
}

// A rumble as the hardware takes it: 0 to 1, a NaN as still.
double Rumble(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

bool IsJoystickType(std::int32_t type) { return type >= 0 && type <= HALSIM_MAX_JOYSTICK_TYPE; }

}  // namespace

// A slot out of range gives default data, the same as a slot that nobody has set.
JoystickData GetJoystick(std::int32_t slot) {
  if (!IsSlot(slot)) return {};
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  return store.m_data.joysticks[static_cast<std::size_t>(slot)];
}

// Copies the whole struct under one lock, so the fields belong together. Separate calls of
// GetJoystick() and GetMatchInfo() may straddle a change.
DriverStationSnapshot GetDriverStationSnapshot() {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  return store.m_data;
}

MatchInfo GetMatchInfo() {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  return store.m_data.match;
}

std::uint64_t GetNewDataCount() {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  return store.m_data.newDataCount;
}

std::uint64_t WaitForNewData(std::uint64_t seen, std::chrono::milliseconds timeout) {
  // The deadline is the clock's reading plus the timeout in nanoseconds; a longer timeout than
  // this would overflow it, and waiting longer than a year is waiting forever in practice.
  constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);
  timeout = std::min(timeout, kLongestTimeout);
  Store& store = GetStore();
  std::unique_lock lock(store.m_mutex);
  // The condition is tested before sleeping and after each wake-up, so a signal that came before
  // the call is not missed and a spurious wake-up does not end the wait. With seen 4 and a count
  // of 6 it returns 6 at once: signals that pile up are reported together.
  store.m_newData.wait_for(lock, timeout, [&] { return store.m_data.newDataCount > seen; });
  // Read under the same lock as the test. The caller passes it as seen next time; after a timeout
  // it is not above the old seen.
  return store.m_data.newDataCount;
}

void AddNewDataSleeper(std::int32_t sleeper) {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  // Duplicates are not filtered: a sleeper added twice is woken twice per signal, and one removal
  // drops both entries.
  store.m_sleepers.push_back(sleeper);
}

void RemoveNewDataSleeper(std::int32_t sleeper) {
  Store& store = GetStore();
  // Signals wake sleepers while holding this mutex, so once this function returns no signal still
  // in progress can wake the removed one.
  std::lock_guard lock(store.m_mutex);
  std::erase(store.m_sleepers, sleeper);
}

// Both sides change under one lock, so a reader never sees the left of one call with the right of
// another. The output bits are left as they are.
void SetJoystickRumble(std::int32_t slot, double left, double right) {
  if (!IsSlot(slot)) return;
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  JoystickOutputs& outputs = store.m_outputs[static_cast<std::size_t>(slot)];
  outputs.leftRumble = Rumble(left);
  outputs.rightRumble = Rumble(right);
}

void SetJoystickOutputBits(std::int32_t slot, std::uint32_t outputs) {
  if (!IsSlot(slot)) return;
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  store.m_outputs[static_cast<std::size_t>(slot)].outputs = outputs;
}

JoystickOutputs GetJoystickOutputs(std::int32_t slot) {
  if (!IsSlot(slot)) return {};
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  return store.m_outputs[static_cast<std::size_t>(slot)];
}

AllJoystickOutputs GetAllJoystickOutputs() {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  return store.m_outputs;
}

void ResetDriverStationData() {
  Store& store = GetStore();
  std::lock_guard lock(store.m_mutex);
  // The new-data count and enableCount are part of m_data and start over too, so counts read
  // before a reset cannot be compared with later ones. Registered sleepers stay, and nobody is
  // woken.
  store.m_data = DriverStationSnapshot{};
  store.m_outputs = AllJoystickOutputs{};
}

}  // namespace halsim

using halsim::DriverStationSnapshot;
using halsim::JoystickData;
using halsim::MatchInfo;
using halsim::SetField;
using halsim::SetMatchField;

extern "C" {

void HALSIM_SetDriverStationAutonomous(std::int32_t autonomous) {
  SetField(&DriverStationSnapshot::autonomous, autonomous != 0);
}

void HALSIM_SetDriverStationTest(std::int32_t test) {
  SetField(&DriverStationSnapshot::test, test != 0);
}

// Does not use SetField(), because the change from disabled to enabled has to be counted under the
// same lock.
void HALSIM_SetDriverStationEnabled(std::int32_t enabled) {
  halsim::Store& store = halsim::GetStore();
  std::lock_guard lock(store.m_mutex);
  halsim::SetEnabledLocked(store.m_data, enabled != 0);
}

void HALSIM_SetDriverStationEStop(std::int32_t estop) {
  SetField(&DriverStationSnapshot::estop, estop != 0);
}

void HALSIM_SetDriverStationFmsAttached(std::int32_t fmsAttached) {
  SetField(&DriverStationSnapshot::fmsAttached, fmsAttached != 0);
}

void HALSIM_SetDriverStationDsAttached(std::int32_t dsAttached) {
  SetField(&DriverStationSnapshot::dsAttached, dsAttached != 0);
}

void HALSIM_SetDriverStationAllianceStationId(std::int32_t allianceStationId) {
  SetField(&DriverStationSnapshot::allianceStationId, allianceStationId);
}

void HALSIM_SetDriverStationMatchTime(double matchTime) {
  SetField(&DriverStationSnapshot::matchTime, matchTime);
}

void HALSIM_SetDriverStationControlWord(std::uint32_t word) {
  constexpr std::uint32_t kFlags = HALSIM_CONTROL_ENABLED | HALSIM_CONTROL_AUTONOMOUS |
                                   HALSIM_CONTROL_TEST | HALSIM_CONTROL_ESTOP |
                                   HALSIM_CONTROL_FMS_ATTACHED | HALSIM_CONTROL_DS_ATTACHED;
  // One unknown bit rejects the whole word, leaving all six flags unchanged.
  if ((word & ~kFlags) != 0) return;
  halsim::Store& store = halsim::GetStore();
  std::lock_guard lock(store.m_mutex);
  DriverStationSnapshot& data = store.m_data;
  // All six flags are replaced under one lock, so a snapshot cannot mix two words. A flag whose
  // bit is missing is cleared, not kept.
  halsim::SetEnabledLocked(data, (word & HALSIM_CONTROL_ENABLED) != 0);
  data.autonomous = (word & HALSIM_CONTROL_AUTONOMOUS) != 0;
  data.test = (word & HALSIM_CONTROL_TEST) != 0;
  data.estop = (word & HALSIM_CONTROL_ESTOP) != 0;
  data.fmsAttached = (word & HALSIM_CONTROL_FMS_ATTACHED) != 0;
  data.dsAttached = (word & HALSIM_CONTROL_DS_ATTACHED) != 0;
}

void HALSIM_SetDriverStationGameMessage(const char* message, std::int32_t length) {
  if (auto text = halsim::ReadText(message, length, HALSIM_MAX_GAME_MESSAGE_BYTES)) {
    SetMatchField(&MatchInfo::gameMessage, std::move(*text));
  }
}

void HALSIM_SetDriverStationEventName(const char* name, std::int32_t length) {
  if (auto text = halsim::ReadText(name, length, HALSIM_MAX_EVENT_NAME_BYTES)) {
    SetMatchField(&MatchInfo::eventName, std::move(*text));
  }
}

// A value out of range is ignored and the earlier one stays; the match and replay numbers behave
// the same way.
void HALSIM_SetDriverStationMatchType(std::int32_t matchType) {
  if (matchType >= HALSIM_MATCH_TYPE_NONE && matchType <= HALSIM_MATCH_TYPE_ELIMINATION) {
    SetMatchField(&MatchInfo::matchType, matchType);
  }
}

void HALSIM_SetDriverStationMatchNumber(std::int32_t matchNumber) {
  if (matchNumber >= 0 && matchNumber <= HALSIM_MAX_MATCH_NUMBER) {
    SetMatchField(&MatchInfo::matchNumber, matchNumber);
  }
}

void HALSIM_SetDriverStationReplayNumber(std::int32_t replayNumber) {
  if (replayNumber >= 0 && replayNumber <= HALSIM_MAX_MATCH_NUMBER) {
    SetMatchField(&MatchInfo::replayNumber, replayNumber);
  }
}

void HALSIM_SetJoystickAxes(std::int32_t slot, const double* axes, std::int32_t count) {
  if (!halsim::IsSlot(slot) || count < 0 || count > HALSIM_MAX_JOYSTICK_AXES ||
      (count > 0 && axes == nullptr)) {
    return;
  }
  // The checks run on this copy, so what is stored is exactly what was checked. A null pointer
  // with count 0 gives an empty vector, which removes the slot's axes.
  std::vector<double> values(axes, axes + count);
  // Written as a negation so that a NaN, which fails every comparison, is out of range too.
  const auto outOfRange = [](double axis) { return !(axis >= -1.0 && axis <= 1.0); };
  // One bad axis refuses the whole set; nothing is clamped or stored in part.
  if (std::any_of(values.begin(), values.end(), outOfRange)) return;
  halsim::SetJoystickField(slot, &JoystickData::axes, std::move(values));
}

void HALSIM_SetJoystickButtons(std::int32_t slot, std::uint32_t buttons, std::int32_t count) {
  // Bits at or above count are refused: with count 3, binary 1010 leaves 1 after the shift and is
  // dropped, while 101 gives pressed, released, pressed. The test for 32 comes first because
  // shifting a 32-bit value by 32 is undefined.
  if (!halsim::IsSlot(slot) || count < 0 || count > HALSIM_MAX_JOYSTICK_BUTTONS ||
      (count < 32 && (buttons >> count) != 0)) {
    return;
  }
  std::vector<bool> values(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = (buttons >> i) & 1;
  halsim::SetJoystickField(slot, &JoystickData::buttons, std::move(values));
}

void HALSIM_SetJoystickPovs(std::int32_t slot, const std::int32_t* povs, std::int32_t count) {
  if (!halsim::IsSlot(slot) || count < 0 || count > HALSIM_MAX_JOYSTICK_POVS ||
      (count > 0 && povs == nullptr)) {
    return;
  }
  std::vector<std::int32_t> values(povs, povs + count);
  // Accepts -1 and the angles 0 to 359, so 360 is refused rather than wrapped to 0.
  const auto invalid = [](std::int32_t pov) { return pov < -1 || pov > 359; };
  if (std::any_of(values.begin(), values.end(), invalid)) return;
  halsim::SetJoystickField(slot, &JoystickData::povs, std::move(values));
}

void HALSIM_SetJoystickName(std::int32_t slot, const char* name, std::int32_t length) {
  if (!halsim::IsSlot(slot)) return;
  if (auto text = halsim::ReadText(name, length, HALSIM_MAX_JOYSTICK_NAME_BYTES)) {
    halsim::SetJoystickField(slot, &JoystickData::name, std::move(*text));
  }
}

void HALSIM_SetJoystickIsGamepad(std::int32_t slot, std::int32_t isGamepad) {
  if (!halsim::IsSlot(slot)) return;
  halsim::SetJoystickField(slot, &JoystickData::isGamepad, isGamepad != 0);
}

void HALSIM_SetJoystickType(std::int32_t slot, std::int32_t type) {
  if (!halsim::IsSlot(slot) || !halsim::IsJoystickType(type)) return;
  halsim::SetJoystickField(slot, &JoystickData::type, type);
}

// The number of types is not compared with the number of axes stored for the slot, so readers must
// not assume that both lists have the same length.
void HALSIM_SetJoystickAxisTypes(std::int32_t slot, const std::int32_t* types,
                                 std::int32_t count) {
  if (!halsim::IsSlot(slot) || count < 0 || count > HALSIM_MAX_JOYSTICK_AXES ||
      (count > 0 && types == nullptr)) {
    return;
  }
  std::vector<std::int32_t> values(types, types + count);
  if (!std::all_of(values.begin(), values.end(), halsim::IsJoystickType)) return;
  halsim::SetJoystickField(slot, &JoystickData::axisTypes, std::move(values));
}

void HALSIM_NotifyDriverStationNewData(void) {
  halsim::Store& store = halsim::GetStore();
  {
    std::lock_guard lock(store.m_mutex);
    // Raised before anyone is woken and under the lock that WaitForNewData() tests it with, so a
    // waiter cannot miss the signal between its test and its sleep.
    ++store.m_data.newDataCount;
    // Woken under the lock, so that a sleeper being removed is not woken after it went: the
    // clock takes its own lock after this one, never before it.
    for (const std::int32_t sleeper : store.m_sleepers) HALSIM_WakeClockSleeper(sleeper);
  }
  // Called after the lock is released, so that woken waiters need not block at once on a mutex
  // still held here.
  store.m_newData.notify_all();
}

}  // extern "C"
