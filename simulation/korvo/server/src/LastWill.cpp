#include "LastWill.h"

#include <algorithm>
#include <utility>

namespace korvo::server::detail {

LastWill::LastWill(const boost::asio::any_io_executor& executor, std::function<void()> ping,
                   std::function<void()> pingMessage, std::function<void()> silent)
    : m_silenceTimer(executor),
      m_silent(std::move(silent)),
      m_frames(executor, std::move(ping)),
      m_messages(executor, std::move(pingMessage)) {}

void LastWill::Replace(ConnectionWill will) {
  if (m_taken) return;
  Stop();
  m_entries = std::move(will.entries);
  if (m_entries.empty()) return;
  m_frames.period = will.keepAlive;
  m_messages.period = will.answer;
  if (!Watching()) return;
  // The will's own message counts as heard: the keep-alives run from it.
  m_frames.last = m_messages.last = Clock::now();
  ArmSilence(Due());
  if (m_frames.period) ArmPing(m_frames);
  if (m_messages.period) ArmPing(m_messages);
}

void LastWill::Heard() { m_frames.last = Clock::now(); }

void LastWill::HeardMessage() { m_frames.last = m_messages.last = Clock::now(); }

void LastWill::SetReading(bool reading) {
  // Resuming, the client has been waiting on the session, not the other way round.
  if (reading && !m_reading) m_frames.last = m_messages.last = Clock::now();
  m_reading = reading;
}

std::vector<EntryUpdate> LastWill::Take() {
  Stop();
  m_taken = true;
  return std::exchange(m_entries, {});
}

void LastWill::Stop() {
  m_frames.period.reset();
  m_messages.period.reset();
  m_silenceTimer.cancel();
  m_frames.pingTimer.cancel();
  m_messages.pingTimer.cancel();
}

LastWill::Clock::time_point LastWill::Due() const {
  Clock::time_point due = Clock::time_point::max();
  std::chrono::milliseconds shortest = std::chrono::milliseconds::max();
  for (const Watch* watch : {&m_frames, &m_messages}) {
    if (!watch->period) continue;
    due = std::min(due, watch->last + *watch->period);
    shortest = std::min(shortest, *watch->period);
  }
  return m_reading ? due : Clock::now() + shortest;
}

void LastWill::ArmSilence(Clock::time_point at) {
  m_silenceTimer.expires_at(at);
  m_silenceTimer.async_wait([this, owner = m_owner](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (ec || !alive || !Watching()) return;
    const Clock::time_point due = Due();
    if (!m_reading || Clock::now() < due) {
      ArmSilence(due);
      return;
    }
    m_silent();
  });
}

void LastWill::ArmPing(Watch& watch) {
  // Three pings within one period: an answer to one of them arrives in time even when
  // another is lost behind a long message.
  watch.pingTimer.expires_after(*watch.period / 3);
  watch.pingTimer.async_wait([this, &watch, owner = m_owner](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (ec || !alive || !watch.period) return;
    watch.ping();
    ArmPing(watch);
  });
}

}  // namespace korvo::server::detail
