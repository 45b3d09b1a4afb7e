#include "TickThread.h"

#include <utility>

TickPeriod ComputeTickPeriod(double rate) {
  const double period = 1000.0 / rate;
  return {period, std::chrono::milliseconds(static_cast<std::int64_t>(period))};
}

TickThread::TickThread(const char* name, Rate rate, Tick tick)
    : m_rate(std::move(rate)),
      m_tick(std::move(tick)),
      m_sleeper(name),
      m_thread([this] { Run(); }) {}

TickThread::~TickThread() {
  m_running = false;
  // A wake that comes while the thread is busy ends its next sleep at once, so none is missed.
  m_sleeper.Wake();
  m_thread.join();
}

void TickThread::Run() {
  while (m_running) {
    const TickPeriod period = ComputeTickPeriod(m_rate());
    if (!SleepUntil(halsim::HostClock::now() + period.sleep)) {
      return;
    }
    m_tick(period);
  }
}

bool TickThread::SleepUntil(halsim::HostClock::time_point deadline) {
  while (m_running) {
    if (m_sleeper.SleepUntil(deadline)) {
      return m_running;
    }
  }
  return false;
}
