#include "ClockTable.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "korvo/Instance.h"

namespace halsim::detail {
namespace {

constexpr const char* kMode = "/sim/CLOCK/mode";
constexpr const char* kPaused = "/sim/CLOCK/paused?";
constexpr const char* kRate = "/sim/CLOCK/rate";
constexpr const char* kStep = "/sim/CLOCK/step_ms";
constexpr const char* kNow = "/sim/CLOCK/now_ms";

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
                        void (ClockTable::*handler)(const korvo::EntryNotification&)) {
  m_listeners.push_back(korvo::AddEntryListener(
      korvo::GetEntry(m_instance, key),
      [this, handler](const korvo::EntryNotification& notification) {
        (this->*handler)(notification);
      },
      korvo::KORVO_NOTIFY_UPDATE));
}

// Each control hands a value that fits to the clock and writes back the value in force, the
// publisher's way, so that a refused or clamped value snaps back at once.
void ClockTable::OnPaused(const korvo::EntryNotification& notification) {
  if (notification.value->IsBoolean()) SetClockPaused(notification.value->GetBoolean());
  if (Publish(GetClockState(), false)) korvo::Flush(m_instance);
}

void ClockTable::OnRate(const korvo::EntryNotification& notification) {
  if (notification.value->IsDouble()) SetClockRate(notification.value->GetDouble());
  if (Publish(GetClockState(), false)) korvo::Flush(m_instance);
}

void ClockTable::OnStep(const korvo::EntryNotification& notification) {
  const ClockState before = GetClockState();
  const double ms = notification.value->IsDouble() ? notification.value->GetDouble() : NAN;
  // Up to a year at a time: enough for any match, and far from the clock's end.
  if (before.mode != ClockMode::kManual || !(ms > 0) || ms > 365 * 24 * 3600e3) {
    if (Show(m_instance, kStep, korvo::Value::MakeDouble(0))) korvo::Flush(m_instance);
    return;
  }
  {
    std::lock_guard lock(m_stepMutex);
    StepClock(std::chrono::nanoseconds(std::llround(ms * 1e6)));
    m_stepAsked = true;
    m_stepVersion = GetClockState().version;
  }
  // The step's own 0 comes from the publishing thread, never in answer to the write: a step
  // that is taken is not written back, even one that ends before its acknowledgement.
  if (PublishControls(GetClockState())) korvo::Flush(m_instance);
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
