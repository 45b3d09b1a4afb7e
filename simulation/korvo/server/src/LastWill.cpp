/*
 * Keeps a will's entries until Take and watches for silence with three timers. Two repeat and ask
 * for pings; the third waits for the deadline that Due works out from the last frame and the last
 * written ping message. Arriving frames only move time stamps, and the silence timer checks them
 * when it fires.
 */
#include "LastWill.h"

#include <algorithm>
#include <utility>

namespace korvo::server::detail {

LastWill::LastWill(const boost::asio::any_io_executor& executor, std::function<void()> ping,
                   std::function<void()> pingMessage, std::function<void()> silent)
    : m_silenceTimer(executor),
      m_framePingTimer(executor),
      m_messagePingTimer(executor),
      m_ping(std::move(ping)),
      m_pingMessage(std::move(pingMessage)),
      m_silent(std::move(silent)) {}

// Stop clears the old periods and ping state first, so nothing of the previous will counts against
// the new one. Once Take has run, a new will is ignored.
void LastWill::Replace(ConnectionWill will) {
  if (m_taken) return;
  Stop();
  m_entries = std::move(will.entries);
  if (m_entries.empty()) return;
  m_keepAlive = will.keepAlive;
  m_answer = will.answer;
  // The will's own message counts as heard: the keep-alives run from it.
  m_lastFrame = Clock::now();
  if (m_keepAlive) ArmFramePing();
  if (m_answer) ArmMessagePing();
  if (m_keepAlive || m_answer) ArmSilence(Due());
}

void LastWill::Heard() { m_lastFrame = Clock::now(); }

void LastWill::HeardMessage() {
  m_lastFrame = Clock::now();
  // A ping message still waiting to be written cannot have been answered, so m_pingOut stays set.
  if (!m_pingWritten) return;
  m_pingOut = false;
  m_pingWritten.reset();
}

void LastWill::PingWritten() {
  if (!m_pingOut || !m_answer) return;
  m_pingWritten = Clock::now();
  // The answer may be due before the time the timer is set to, so it is armed anew.
  ArmSilence(Due());
}

void LastWill::SetReading(bool reading) {
  // Resuming, the client has been waiting on the session, not the other way round.
  if (reading && !m_reading) {
    m_lastFrame = Clock::now();
    if (m_pingWritten) m_pingWritten = m_lastFrame;
  }
  m_reading = reading;
}

std::vector<EntryUpdate> LastWill::Take() {
  Stop();
  m_taken = true;
  return std::exchange(m_entries, {});
}

void LastWill::Stop() {
  m_keepAlive.reset();
  m_answer.reset();
  m_pingOut = false;
  m_pingWritten.reset();
  m_silenceTimer.cancel();
  m_framePingTimer.cancel();
  m_messagePingTimer.cancel();
}

// While not reading, a period must be set, which the callers check: adding kNone to the current
// time would overflow. m_pingWritten is set only while m_answer is, so both can be read together.
LastWill::Clock::time_point LastWill::Due() const {
  if (!m_reading) {
    constexpr auto kNone = std::chrono::milliseconds::max();
    return Clock::now() + std::min(m_keepAlive.value_or(kNone), m_answer.value_or(kNone));
  }
  Clock::time_point due = Clock::time_point::max();
  if (m_keepAlive) due = m_lastFrame + *m_keepAlive;
  if (m_pingWritten) due = std::min(due, *m_pingWritten + *m_answer);
  return due;
}

void LastWill::ArmSilence(Clock::time_point at) {
  // Nothing due (no ping message written yet): PingWritten arms it again.
  if (at == Clock::time_point::max()) {
    m_silenceTimer.cancel();
    return;
  }
  m_silenceTimer.expires_at(at);
  m_silenceTimer.async_wait([this, owner = m_owner](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (ec || !alive || !(m_keepAlive || m_answer)) return;
    const Clock::time_point due = Due();
    // With a 3000 ms keep-alive and a frame at 2000, the timer fires at 3000, finds the deadline
    // at 5000 and waits again.
    if (!m_reading || Clock::now() < due) {
      ArmSilence(due);
      return;
    }
    m_silent();
  });
}

void LastWill::ArmFramePing() {
  m_framePingTimer.expires_after(*m_keepAlive / 3);
  m_framePingTimer.async_wait([this, owner = m_owner](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (ec || !alive || !m_keepAlive) return;
    m_ping();
    ArmFramePing();
  });
}

void LastWill::ArmMessagePing() {
  m_messagePingTimer.expires_after(*m_answer / 3);
  m_messagePingTimer.async_wait([this, owner = m_owner](const boost::system::error_code& ec) {
    const auto alive = owner.lock();
    if (ec || !alive || !m_answer) return;
    // One at a time: the next once this one is answered.
    if (!m_pingOut) {
      m_pingOut = true;
      m_pingMessage();
    }
    ArmMessagePing();
  });
}

}  // namespace korvo::server::detail
