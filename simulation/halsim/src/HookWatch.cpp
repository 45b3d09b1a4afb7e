#include "HookWatch.h"

#include <charconv>
#include <exception>
#include <string>

#include "Say.h"

namespace halsim::detail {

std::string SecondsText(HookWatch::Clock::duration duration) {
  // Fixed, not shortest: a hook that hangs for minutes is "250.3 s", not "2.5e+02 s".
  char buffer[32];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, std::chrono::duration<double>(duration).count(),
                    std::chars_format::fixed, 1)
          .ptr;
  std::string text(buffer, end);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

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

HookWatch::Call::Call(HookWatch& watch, const char* hook)
    : m_watch(watch), m_exceptions(std::uncaught_exceptions()) {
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
    if (stuck) {
      m_watch.m_stuckEnded = Clock::now();
      m_watch.m_stuckThrew = std::uncaught_exceptions() > m_exceptions;
    }
  }
  // Only a call that was found stuck wakes the watch, to say that it returned; the others
  // cost no wake.
  if (stuck) m_watch.m_changed.notify_one();
}

void HookWatch::Run() {
  std::unique_lock lock(m_mutex);
  while (true) {
    if (m_stuckCall != 0 && (m_hook == nullptr || m_call != m_stuckCall)) {
      // The stuck call has returned, or thrown. Said outside the lock, which the robot's thread
      // wants for its next call.
      const std::string took = SecondsText(m_stuckEnded - m_stuckSince);
      const char* hook = m_stuckHook;
      const char* how = m_stuckThrew ? " threw after " : " returned after ";
      m_stuckCall = 0;
      lock.unlock();
      Say("halsim: ", hook, how, took, " s");
      Publish("");
      lock.lock();
      continue;
    }
    // Only once that is said: a robot that stops right after its stuck hook returned would
    // otherwise leave the hook named.
    if (m_stopping) return;
    const Clock::time_point now = Clock::now();
    if (m_stuckCall == 0 && m_hook != nullptr && now - m_since >= m_after) {
      m_stuckCall = m_call;
      m_stuckHook = m_hook;
      m_stuckSince = m_since;
      const char* hook = m_hook;
      lock.unlock();
      // RobotEnd is the last hook: what it holds up is the robot's stop.
      Say("halsim: ", hook, " has run for ", SecondsText(m_after), " s without returning; ",
          std::string_view(hook) == "RobotEnd" ? "the robot's stop waits for it"
                                               : "no other hook runs until it does");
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
