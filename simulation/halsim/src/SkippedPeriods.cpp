#include "SkippedPeriods.h"

#include <string>

#include "Say.h"

namespace halsim::detail {
namespace {

std::string MillisecondsText(SkippedPeriods::Clock::duration duration) {
  return std::to_string(std::chrono::round<std::chrono::milliseconds>(duration).count()) + " ms";
}

void PublishCount(korvo::InstanceHandle instance, std::uint64_t skipped) {
  korvo::SetEntryTypeValue(korvo::GetEntry(instance, SkippedPeriods::kKey),
                           korvo::Value::MakeDouble(static_cast<double>(skipped)));
  korvo::Flush(instance);
}

}  // namespace

SkippedPeriods::SkippedPeriods(korvo::InstanceHandle instance, Clock::duration period,
                               std::chrono::steady_clock::duration quiet)
    : m_instance(instance), m_period(period), m_quiet(quiet) {
  PublishCount(m_instance, 0);
}

void SkippedPeriods::HookTook(const char* hook, Clock::duration took) {
  if (m_slowestHook == nullptr || took > m_slowest) {
    m_slowestHook = hook;
    m_slowest = took;
  }
}

void SkippedPeriods::PeriodEnded(Clock::time_point due, Clock::time_point ended,
                                 Clock::time_point next) {
  const char* slowestHook = m_slowestHook;
  m_slowestHook = nullptr;
  const auto skipped = static_cast<std::uint64_t>((next - due) / m_period) - 1;
  if (skipped == 0) return;
  m_skipped += skipped;
  PublishCount(m_instance, m_skipped);
  const auto now = std::chrono::steady_clock::now();
  if (m_said && now - m_saidAt < m_quiet) return;
  m_said = true;
  m_saidAt = now;
  // Every period calls a hook or two; the slowest since the period before names the likely
  // one, or shows that the hooks were not the cause (the process stopped, the machine busy).
  const std::string slowest = slowestHook == nullptr
                                  ? ""
                                  : " (the slowest hook, " + std::string(slowestHook) + ", took " +
                                        MillisecondsText(m_slowest) + ")";
  Say("halsim: the robot skipped ", skipped, skipped == 1 ? " period" : " periods", " of ",
      MillisecondsText(m_period), ": the period before ", skipped == 1 ? "it" : "them", " ended ",
      MillisecondsText(ended - due), " after it was due", slowest, "; ", m_skipped,
      " skipped so far");
}

}  // namespace halsim::detail
