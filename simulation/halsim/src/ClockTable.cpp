#include "ClockTable.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "korvo/Instance.h"
#include "korvo/server/Protocol.h"

namespace halsim::detail {
namespace {

constexpr const char* kMode = "/sim/CLOCK/mode";
constexpr const char* kPaused = "/sim/CLOCK/paused?";
constexpr const char* kRate = "/sim/CLOCK/rate";
constexpr const char* kStep = "/sim/CLOCK/step_ms";
constexpr const char* kNow = "/sim/CLOCK/now_ms";

// Up to a year at a time: enough for any match, and far from the clock's end.
constexpr double kMaxStepMs = 365 * 24 * 3600e3;

// Why a control's value was not taken.
constexpr const char* kRealClock =
    "the clock is real time (the host's --clock real): it cannot be paused, stepped or sped up";
constexpr const char* kRateRange = "rate is 0 (as fast as it goes) or more, at most 1000";
static_assert(kMaxClockRate == 1000);
constexpr const char* kStepRange =
    "step_ms is a number of milliseconds above 0, at most a year (31536000000)";

// Writes `value` into the entry unless it holds it; returns whether it wrote.
bool Show(korvo::InstanceHandle instance, const char* key, std::shared_ptr<korvo::Value> value) {
  const korvo::EntryHandle entry = korvo::GetEntry(instance, key);
  const std::shared_ptr<korvo::Value> current = korvo::GetEntryValue(entry);
  if (current && *current == *value) return false;
  korvo::SetEntryTypeValue(entry, std::move(value));
  return true;
}

double Milliseconds(std::int64_t nanoseconds) { return double(nanoseconds) / 1e6; }

}  // namespace

ClockTable::ClockTable(korvo::InstanceHandle instance) : m_instance(instance) {}

ClockTable::~ClockTable() { Stop(); }

void ClockTable::Start() {
  const ClockState state = GetClockState();
  Show(m_instance, kMode,
       korvo::Value::MakeString(state.mode == ClockMode::kManual ? "manual" : "real"));
  Show(m_instance, kStep, korvo::Value::MakeDouble(0));
  Publish(state, true);
  korvo::Flush(m_instance);
  Listen(kPaused, &ClockTable::OnPaused);
  Listen(kRate, &ClockTable::OnRate);
  Listen(kStep, &ClockTable::OnStep);
  m_thread = std::thread([this] { Run(); });
}

void ClockTable::Stop() {
  for (const korvo::ListenerHandle listener : m_listeners) korvo::RemoveEntryListener(listener);
  m_listeners.clear();
  m_stopping = true;
  if (m_thread.joinable()) m_thread.join();
}

void ClockTable::Listen(const char* key,
                        std::string (ClockTable::*handler)(const korvo::EntryNotification&)) {
  m_listeners.push_back(korvo::AddEntryListener(
      korvo::GetEntry(m_instance, key),
      [this, handler](const korvo::EntryNotification& notification) {
        // The writer's answer waits for the handler, and says why when the value in force is
        // not the one written.
        korvo::NotificationHold hold = korvo::HoldNotification();
        const std::string why = (this->*handler)(notification);
        const std::shared_ptr<korvo::Value> inForce = korvo::GetEntryValue(notification.entry);
        hold.Release(inForce && *inForce == *notification.value ? "" : why);
      },
      korvo::KORVO_NOTIFY_UPDATE));
}

// Each control hands a value that fits to the clock and writes back the value in force, the
// publisher's way, so that a refused or clamped value snaps back at once.
std::string ClockTable::OnPaused(const korvo::EntryNotification& notification) {
  const bool manual = GetClockState().mode == ClockMode::kManual;
  if (notification.value->IsBoolean()) SetClockPaused(notification.value->GetBoolean());
  // A clock that stands still shows where it stands before the writer's answer, and before
  // the 0 of a step that the pause ended: whoever waits for either reads the time it stopped at.
  const ClockState state = GetClockState();
  if (Publish(state, state.paused)) korvo::Flush(m_instance);
  if (!notification.value->IsBoolean()) return "paused? is true or false";
  return manual ? "" : kRealClock;
}

std::string ClockTable::OnRate(const korvo::EntryNotification& notification) {
  const bool manual = GetClockState().mode == ClockMode::kManual;
  const double rate = notification.value->IsDouble() ? notification.value->GetDouble() : NAN;
  SetClockRate(rate);
  if (Publish(GetClockState(), false)) korvo::Flush(m_instance);
  if (!manual) return kRealClock;
  // A rate past the highest is taken as the highest; any other that does not fit is ignored.
  const std::string inForce = korvo::server::FormatDouble(GetClockState().rate);
  if (rate > kMaxClockRate) return std::string(kRateRange) + "; runs at " + inForce;
  if (!(rate >= 0)) return std::string(kRateRange) + "; keeps " + inForce;
  return "";
}

std::string ClockTable::OnStep(const korvo::EntryNotification& notification) {
  const ClockState before = GetClockState();
  const double ms = notification.value->IsDouble() ? notification.value->GetDouble() : NAN;
  if (before.mode != ClockMode::kManual || !(ms > 0) || ms > kMaxStepMs) {
    bool wrote = false;
    {
      // The step under way, if any, is the value in force: a 0 would tell whoever waits for
      // it that it is done. Written under the lock, so that its end's 0 cannot come between.
      std::lock_guard lock(m_stepMutex);
      wrote = Show(m_instance, kStep, korvo::Value::MakeDouble(m_stepAsked ? m_stepMs : 0));
    }
    if (wrote) korvo::Flush(m_instance);
    return before.mode != ClockMode::kManual ? kRealClock : kStepRange;
  }
  {
    std::lock_guard lock(m_stepMutex);
    StepClock(std::chrono::nanoseconds(std::llround(ms * 1e6)));
    m_stepAsked = true;
    m_stepMs = ms;
    m_stepVersion = GetClockState().version;
  }
  // The step's own 0 comes from the publishing thread, never in answer to the write: a step
  // that is taken is not written back, even one that ends before its acknowledgement.
  if (PublishControls(GetClockState())) korvo::Flush(m_instance);
  return "";
}

bool ClockTable::PublishControls(const ClockState& state) {
  bool wrote = Show(m_instance, kPaused, korvo::Value::MakeBoolean(state.paused));
  wrote |= Show(m_instance, kRate, korvo::Value::MakeDouble(state.rate));
  return wrote;
}

bool ClockTable::Publish(const ClockState& state, bool withTime) {
  bool wrote = PublishControls(state);
  if (withTime)
    wrote |= Show(m_instance, kNow, korvo::Value::MakeDouble(Milliseconds(state.elapsed)));
  {
    std::lock_guard lock(m_stepMutex);
    if (m_stepAsked && state.version >= m_stepVersion && !state.stepping) {
      m_stepAsked = false;
      // After the time, in the same flush: whoever waits for the 0 reads where it ended.
      wrote |= Show(m_instance, kStep, korvo::Value::MakeDouble(0));
    }
  }
  return wrote;
}

void ClockTable::Run() {
  ClockState state = GetClockState();
  while (!m_stopping) {
    state = WaitForClockChange(state.version, kClockPublishPeriod);
    if (Publish(state, true)) korvo::Flush(m_instance);
  }
}

}  // namespace halsim::detail
