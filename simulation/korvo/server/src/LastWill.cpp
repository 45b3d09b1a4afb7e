#include "LastWill.h"

#include <utility>

namespace korvo::server::detail {

LastWill::LastWill(const boost::asio::any_io_executor& executor, std::function<void()> ping,
                   std::function<void()> silent)
    : m_silenceTimer(executor),
      m_pingTimer(executor),
      m_ping(std::move(ping)),
      m_silent(std::move(silent)) {}

void LastWill::Replace(ConnectionWill will) {
  if (m_taken) return;
  Stop();
  m_entries = std::move(will.entries);
  m_keepAlive = m_entries.empty() ? std::nullopt : will.keepAlive;
  if (!m_keepAlive) return;
  // The will's own message counts as heard: the keep-alive runs from it.
  m_lastHeard = Clock::now();
  ArmSilence(m_lastHeard + *m_keepAlive);
  ArmPing();
}

void LastWill::Heard() { m_lastHeard = Clock::now(); }

void LastWill::SetReading(bool reading) {
  // Resuming, the client has been waiting on the session, not the other way round.
  if (reading && !m_reading) m_lastHeard = Clock::now();
  m_reading = reading;
}

std::vector<EntryUpdate> LastWill::Take() {
  Stop();
  m_taken = true;
  return std::exchange(m_entries, {});
}

void LastWill::Stop() {
  m_keepAlive.reset();
  m_silenceTimer.cancel();
  m_pingTimer.cancel();
}

void LastWill::ArmSilence(Clock::time_point at) {
  m_silenceTimer.expires_at(at);
  m_silenceTimer.async_wait([this, owner = m_owner](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (ec || !alive || !m_keepAlive) return;
    const Clock::time_point due = m_lastHeard + *m_keepAlive;
    if (!m_reading || Clock::now() < due) {
      ArmSilence(m_reading ? due : Clock::now() + *m_keepAlive);
      return;
    }
    m_silent();
  });
}

void LastWill::ArmPing() {
  // Three pings within one keep-alive: an answer to one of them arrives in time even when
  // another is lost behind a long message.
  m_pingTimer.expires_after(*m_keepAlive / 3);
  m_pingTimer.async_wait([this, owner = m_owner](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (ec || !alive || !m_keepAlive) return;
    m_ping();
    ArmPing();
  });
}

}  // namespace korvo::server::detail
