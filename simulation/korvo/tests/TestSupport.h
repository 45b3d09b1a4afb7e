// Shared by the korvo tests: an isolated instance per test, a recorder of listener calls,
// and waits that poll with generous timeouts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvo/Instance.h"
#include "korvo/Korvo.h"
#include "korvo/Peer.h"

namespace korvo::test {

using namespace std::chrono_literals;

inline constexpr auto kTimeout = 20s;

// Polls `done` until it holds or kTimeout passes; returns whether it held.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What listeners received, in the order they were called, and whether two calls ever ran
// at the same time.
class Recorder {
 public:
  struct Call {
    ListenerHandle listener;
    EntryHandle entry;
    std::string name;
    std::shared_ptr<Value> value;
    unsigned int flags;
    std::thread::id thread;
  };

  // The callback's last touch of the recorder is releasing its lock, so a test may drop
  // the recorder as soon as it has seen the call.
  EntryListenerCallback Listener() {
    return [this](const EntryNotification& notification) {
      if (m_inside.fetch_add(1) != 0) m_overlapped = true;
      std::this_thread::yield();
      m_inside.fetch_sub(1);
      std::lock_guard lock(m_mutex);
      m_calls.push_back({notification.listener, notification.entry, notification.name,
                         notification.value, notification.flags, std::this_thread::get_id()});
      m_changed.notify_all();
    };
  }

  // Waits until at least `count` calls were recorded; returns them all.
  std::vector<Call> WaitForCalls(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, kTimeout, [&] { return m_calls.size() >= count; });
    return m_calls;
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

  std::size_t CountFor(std::string_view name) {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const Call& call : m_calls) count += call.name == name;
    return count;
  }

  bool Overlapped() const { return m_overlapped; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
  std::atomic<int> m_inside{0};
  std::atomic<bool> m_overlapped{false};
};

// Each test gets a fresh instance, destroyed before the fixture's members, so that no
// listener can run after what it captured is gone.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_instance = CreateInstance();
    ASSERT_NE(m_instance, 0u);
  }
  void TearDown() override { DestroyInstance(m_instance); }

  EntryHandle Entry(std::string_view key) { return GetEntry(m_instance, key); }

  // Writes `key` from `peer` and waits until the recorder has seen it: every change made
  // before it has then been dispatched.
  void Sync(Peer& peer, std::string_view key = "/sync") {
    if (!m_syncListener) {
      m_syncListener = AddEntryListener(Entry(key), m_sync.Listener(), KORVO_NOTIFY_UPDATE);
    }
    std::size_t before = m_sync.Calls().size();
    ASSERT_TRUE(peer.Set(key, Value::MakeDouble(static_cast<double>(before))));
    ASSERT_EQ(m_sync.WaitForCalls(before + 1).size(), before + 1);
  }

  InstanceHandle m_instance = 0;
  Recorder m_recorder;
  Recorder m_sync;
  ListenerHandle m_syncListener = 0;
};

// A value's payload as text, for compact comparisons.
inline std::string Describe(const Value& value) {
  switch (value.GetType()) {
    case KORVO_BOOLEAN:
      return value.GetBoolean() ? "true" : "false";
    case KORVO_DOUBLE: {
      std::string text = std::to_string(value.GetDouble());
      text.erase(text.find_last_not_of('0') + 1);
      if (text.back() == '.') text.pop_back();
      return text;
    }
    case KORVO_STRING:
      return "'" + value.GetString() + "'";
    default:
      return "?";
  }
}

// The updates as "key=payload" strings; "key deleted" for a deletion.
inline std::vector<std::string> Describe(const std::vector<EntryUpdate>& updates) {
  std::vector<std::string> result;
  for (const EntryUpdate& update : updates) {
    result.push_back(update.value ? update.key + "=" + Describe(*update.value)
                                  : update.key + " deleted");
  }
  return result;
}

}  // namespace korvo::test
