#include "HookWatch.h"

#include <iomanip>
#include <sstream>
#include <string>

#include "Say.h"

namespace halsim::detail {
namespace {

// Seconds as the messages give them: "1", "2.4".
std::string Seconds(HookWatch::Clock::duration duration) {
  std::ostringstream text;
  text << std::setprecision(2) << std::chrono::duration<double>(duration).count();
  return text.str();
}

}  // namespace

HookWatch::HookWatch(korvo::InstanceHandle instance, Clock::duration after)
    : m_instance(instance), m_after(after) {
  Publish("");
  m_thread = std::thread([this] { Run(); });
}

HookWatch::~HookWatch() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_changed.notify_one();
  m_thread.join();
}

HookWatch::Call::Call(HookWatch& watch, const char* hook) : m_watch(watch) {
  std::lock_guard lock(watch.m_mutex);
  watch.m_hook = hook;
  watch.m_since = Clock::now();
  ++watch.m_call;
}

HookWatch::Call::~Call() {
  bool stuck = false;
  {
    std::lock_guard lock(m_watch.m_mutex);
    m_watch.m_hook = nullptr;
    stuck = m_watch.m_stuckCall == m_watch.m_call;
    if (stuck) m_watch.m_stuckEnded = Clock::now();
  }
  // Only a call that was found stuck wakes the watch, to say that it returned; the others
  // cost no wake.
  if (stuck) m_watch.m_changed.notify_one();
}

void HookWatch::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    if (m_stuckCall != 0 && (m_hook == nullptr || m_call != m_stuckCall)) {
      // The stuck call has returned. Said outside the lock, which the robot's thread wants
      // for its next call.
      const std::string took = Seconds(m_stuckEnded - m_stuckSince);
      const char* hook = m_stuckHook;
      m_stuckCall = 0;
      lock.unlock();
      Say("halsim: ", hook, " returned after ", took, " s");
      Publish("");
      lock.lock();
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (m_stuckCall == 0 && m_hook != nullptr && now - m_since >= m_after) {
      m_stuckCall = m_call;
      m_stuckHook = m_hook;
      m_stuckSince = m_since;
      const char* hook = m_hook;
      lock.unlock();
      Say("halsim: ", hook, " has run for ", Seconds(m_after),
          " s without returning; no other hook runs until it does");
      Publish(hook);
      lock.lock();
      continue;
    }
    // Until the running call's time is up; between calls, or while a stuck call runs on, a
    // look every `after` at most (the end of a stuck call wakes the watch itself).
    const Clock::time_point until =
        m_hook != nullptr && m_stuckCall == 0 ? m_since + m_after : now + m_after;
    m_changed.wait_until(lock, until);
  }
}

void HookWatch::Publish(const char* hook) {
  korvo::SetEntryTypeValue(korvo::GetEntry(m_instance, kKey), korvo::Value::MakeString(hook));
  korvo::Flush(m_instance);
}

}  // namespace halsim::detail
