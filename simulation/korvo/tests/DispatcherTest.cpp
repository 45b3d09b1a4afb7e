// Peers with a dispatcher: the listeners that their writes reach run through it instead of on
// the instance's notification thread, with the same guarantees.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "TestSupport.h"

namespace korvo::test {
namespace {

// An event loop on a thread of its own: what a network server's thread is to a peer.
class EventLoop {
 public:
  EventLoop() : m_thread([this] { Run(); }) {}
  // Runs what is queued, then stops.
  ~EventLoop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  Peer::Executor Executor() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(m_mutex);
        if (m_dropping) return;  // destroyed unrun, as a loop that has ended does
        m_tasks.push_back(std::move(task));
      }
      m_changed.notify_all();
    };
  }
  // From now on tasks are destroyed as they come, never run.
  void DropTasks() {
    std::lock_guard lock(m_mutex);
    m_dropping = true;
  }
  std::thread::id Id() const { return m_thread.get_id(); }

 private:
  void Run() {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_changed.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
      if (m_tasks.empty()) return;
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_tasks;
  bool m_stopping = false;
  bool m_dropping = false;
  std::thread m_thread;  // last: starts once the rest is ready
};

// The writer's listeners run on its dispatcher's thread, one at a time and in order, never
// inside its call; beside a writer without one, whose listeners run on the notification
// thread, the two share the dispatch and keep the order.
TEST_F(InstanceTest, ListenersOfADispatchedPeersWritesRunOnItsDispatcher) {
  EventLoop loop;
  AddEntryListener(Entry("/d/x"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  Peer dispatched(m_instance, {}, {}, loop.Executor());
  constexpr int kWrites = 100;
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(dispatched.Set("/d/x", Value::MakeDouble(i)));
  auto calls = m_recorder.WaitForCalls(kWrites);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kWrites));
  for (const auto& call : calls) EXPECT_EQ(call.thread, loop.Id());

  Peer plain(m_instance);
  std::thread other([&] {
    for (int i = 0; i < kWrites; ++i) plain.Set("/d/x", Value::MakeDouble(-1));
  });
  for (int i = kWrites; i < 2 * kWrites; ++i) {
    ASSERT_TRUE(dispatched.Set("/d/x", Value::MakeDouble(i)));
  }
  other.join();
  calls = m_recorder.WaitForCalls(3 * kWrites);
  ASSERT_EQ(calls.size(), 3u * kWrites);
  EXPECT_FALSE(m_recorder.Overlapped());
  double last = -1;
  for (const auto& call : calls) {
    EXPECT_NE(call.thread, std::this_thread::get_id());
    const double value = call.value->GetDouble();
    if (value < 0) continue;
    EXPECT_EQ(value, last + 1);
    last = value;
  }
}

// A write-back that a dispatched listener makes reaches the writer's peer before the marker
// that followed the write, as on the notification thread.
TEST_F(InstanceTest, AMarkerOfADispatchedPeerFollowsTheListenersWriteBack) {
  EventLoop loop;
  const EntryHandle entry = Entry("/d/clamped");
  AddEntryListener(
      entry,
      [entry](const EntryNotification& notification) {
        SetEntryTypeValue(entry, Value::MakeDouble(std::min(notification.value->GetDouble(), 3.0)));
      },
      KORVO_NOTIFY_UPDATE);
  Peer peer(m_instance, {}, {}, loop.Executor());
  peer.TakeSnapshot();
  ASSERT_TRUE(peer.Set("/d/clamped", Value::MakeDouble(7)));
  ASSERT_TRUE(peer.Mark(1));
  std::vector<EntryUpdate> changes;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& change : peer.TakeChanges()) changes.push_back(std::move(change));
    return !peer.TakeMarkers().empty();
  }));
  EXPECT_EQ(Describe(changes), std::vector<std::string>{"/d/clamped=3"});
}

// A dispatcher that destroys the drain unrun (its loop has ended) hands the dispatch back to
// the notification thread: no listener call is lost.
TEST_F(InstanceTest, ADrainThatNeverRunsHandsTheDispatchBack) {
  EventLoop loop;
  loop.DropTasks();
  AddEntryListener(Entry("/d/lost"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  Peer peer(m_instance, {}, {}, loop.Executor());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Set("/d/lost", Value::MakeDouble(i)));
  const auto calls = m_recorder.WaitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_NE(call.thread, loop.Id());
}

// Removing a listener, and destroying its instance, wait for the listener that a dispatcher's
// thread is running, as they do for one on the notification thread; from inside the listener
// neither waits.
TEST(DispatcherLifecycle, RemovalAndDestructionWaitForTheListenerOnTheDispatcher) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "DestroyInstance" : "RemoveEntryListener");
    EventLoop loop;
    const InstanceHandle instance = CreateInstance();
    struct Shared {
      std::atomic<bool> entered{false};
      std::atomic<bool> finished{false};
    };
    auto shared = std::make_shared<Shared>();
    const ListenerHandle listener = AddEntryListener(
        GetEntry(instance, "/d/slow"),
        [shared](const EntryNotification&) {
          shared->entered = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          shared->finished = true;
        },
        KORVO_NOTIFY_UPDATE);
    {
      Peer peer(instance, {}, {}, loop.Executor());
      ASSERT_TRUE(peer.Set("/d/slow", Value::MakeDouble(1)));
      ASSERT_TRUE(WaitUntil([&] { return shared->entered.load(); }));
      if (destroy) {
        DestroyInstance(instance);
      } else {
        EXPECT_TRUE(RemoveEntryListener(listener));
      }
      EXPECT_TRUE(shared->finished);
    }
    DestroyInstance(instance);
  }
}

TEST(DispatcherLifecycle, AListenerOnTheDispatcherMayRemoveItselfAndDestroyItsInstance) {
  EventLoop loop;
  const InstanceHandle instance = CreateInstance();
  auto handle = std::make_shared<std::atomic<ListenerHandle>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  handle->store(AddEntryListener(
      GetEntry(instance, "/d/self"),
      [handle, done, instance](const EntryNotification&) {
        EXPECT_TRUE(RemoveEntryListener(*handle));
        DestroyInstance(instance);
        *done = true;
      },
      KORVO_NOTIFY_UPDATE));
  Peer peer(instance, {}, {}, loop.Executor());
  ASSERT_TRUE(peer.Set("/d/self", Value::MakeDouble(1)));
  EXPECT_TRUE(WaitUntil([&] { return done->load(); }));
}

}  // namespace
}  // namespace korvo::test
