// Listeners: what they receive, on which thread, in which order, what they may do, and their
// removal while changes flow.
#include <map>

#include "TestSupport.h"

namespace korvo::test {
namespace {

// A latch that a listener waits on, to hold the notification thread still.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  void Wait() {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, kTimeout, [&] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

TEST_F(InstanceTest, PeerWriteNotifiesWithTheNewValue) {
  EntryHandle entry = Entry("/sim/x");
  ListenerHandle listener = AddEntryListener(entry, m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  Peer peer(m_instance);
  ASSERT_TRUE(peer.Set("/sim/x", Value::MakeString("new")));

  auto calls = m_recorder.WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].listener, listener);
  EXPECT_EQ(calls[0].entry, entry);
  EXPECT_EQ(calls[0].name, "/sim/x");
  EXPECT_EQ(calls[0].flags, KORVO_NOTIFY_UPDATE);
  ASSERT_NE(calls[0].value, nullptr);
  EXPECT_EQ(calls[0].value->GetString(), "new");
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// An automated peer's writes say so in their flags, the others' do not; the flag belongs to
// each write, not to the listener.
TEST_F(InstanceTest, AnAutomatedPeersWritesAreMarked) {
  AddEntryListener(Entry("/sim/x"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  Peer client(m_instance);
  Peer automated(m_instance);
  automated.SetAutomated();
  ASSERT_TRUE(client.Set("/sim/x", Value::MakeDouble(1)));
  ASSERT_TRUE(automated.Set("/sim/x", Value::MakeDouble(2)));
  ASSERT_TRUE(client.Set("/sim/x", Value::MakeDouble(3)));
  const auto calls = m_recorder.WaitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].flags, KORVO_NOTIFY_UPDATE);
  EXPECT_EQ(calls[1].flags, KORVO_NOTIFY_UPDATE | KORVO_NOTIFY_AUTOMATED);
  EXPECT_EQ(calls[2].flags, KORVO_NOTIFY_UPDATE);
}

// Only peers' changes notify: not registering, not local writes, not flushes (the periodic
// one included). Sync's own write, dispatched after everything before it, proves the absence.
TEST_F(InstanceTest, RegistrationAndLocalWritesDoNotNotify) {
  EntryHandle entry = Entry("/x");
  Peer peer(m_instance);
  SetEntryTypeValue(entry, Value::MakeDouble(1));
  AddEntryListener(entry, m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  SetEntryTypeValue(entry, Value::MakeDouble(2));
  Flush(m_instance);
  ASSERT_EQ(Describe(peer.WaitForChanges(kTimeout)), std::vector<std::string>{"/x=2"});
  SetEntryTypeValue(entry, Value::MakeDouble(3));
  ASSERT_EQ(Describe(peer.WaitForChanges(kTimeout)), std::vector<std::string>{"/x=3"});
  Sync(peer);
  EXPECT_TRUE(m_recorder.Calls().empty());
}

TEST_F(InstanceTest, EveryWriteNotifiesEqualValuesIncluded) {
  AddEntryListener(Entry("/x"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  Peer peer(m_instance);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Set("/x", Value::MakeBoolean(true)));
  ASSERT_TRUE(peer.Set("/x", Value::MakeBoolean(false)));
  auto calls = m_recorder.WaitForCalls(4);
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(calls[i].value->GetBoolean(), i < 3) << i;
}

TEST_F(InstanceTest, EveryListenerOfTheEntryIsCalled) {
  Recorder other;
  AddEntryListener(Entry("/x"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  ListenerHandle second = AddEntryListener(Entry("/x"), other.Listener(), KORVO_NOTIFY_UPDATE);
  AddEntryListener(Entry("/y"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  Peer peer(m_instance);
  ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(1)));
  Sync(peer);
  EXPECT_EQ(m_recorder.CountFor("/x"), 1u);
  EXPECT_EQ(m_recorder.CountFor("/y"), 0u);
  EXPECT_EQ(other.CountFor("/x"), 1u);
  RemoveEntryListener(second);
}

// Writes from several threads: one notification thread, calls never overlap, and each
// writer's changes arrive in the order it made them.
TEST_F(InstanceTest, DispatchIsOrderedAndOneAtATime) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 400;
  std::vector<std::string> keys;
  for (int w = 0; w < kWriters; ++w) {
    keys.push_back("/w" + std::to_string(w));
    AddEntryListener(Entry(keys.back()), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  }
  std::vector<std::thread> writers;
  std::vector<std::thread::id> writerIds(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      writerIds[w] = std::this_thread::get_id();
      Peer peer(m_instance);
      for (int i = 0; i < kWrites; ++i) {
        // Every third change is a batch of two, which must arrive as two calls in order.
        if (i % 3 == 0 && i + 1 < kWrites) {
          std::vector<EntryUpdate> batch{{keys[w], Value::MakeDouble(i)},
                                         {keys[w], Value::MakeDouble(i + 1)}};
          peer.Set(std::span<const EntryUpdate>(batch));
          ++i;
        } else {
          peer.Set(keys[w], Value::MakeDouble(i));
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();

  auto calls = m_recorder.WaitForCalls(kWriters * kWrites);
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kWriters * kWrites));
  EXPECT_FALSE(m_recorder.Overlapped());
  std::map<std::string, double> next;
  for (const auto& call : calls) {
    EXPECT_EQ(call.thread, calls.front().thread);
    EXPECT_EQ(call.value->GetDouble(), next[call.name]) << call.name;
    next[call.name] = call.value->GetDouble() + 1;
  }
  for (auto id : writerIds) EXPECT_NE(calls.front().thread, id);
}

// The writer holds a mutex that the listener takes: if the listener ran inside any call the
// writer makes, it would deadlock.
TEST_F(InstanceTest, ListenerNeverRunsInsideTheCallersCall) {
  std::mutex state;
  std::atomic<int> calls{0};
  EntryHandle entry = Entry("/x");
  auto listener = [&](const EntryNotification&) {
    { std::lock_guard lock(state); }
    // Last, so that the test may end as soon as it sees the count.
    ++calls;
  };
  Peer peer(m_instance);
  {
    std::lock_guard lock(state);
    ListenerHandle handle = AddEntryListener(entry, listener, KORVO_NOTIFY_UPDATE);
    ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(1)));
    std::vector<EntryUpdate> batch{{"/x", Value::MakeDouble(2)}};
    ASSERT_TRUE(peer.Set(std::span<const EntryUpdate>(batch)));
    SetEntryTypeValue(entry, Value::MakeDouble(3));
    Flush(m_instance);
    GetEntryValue(entry);
    GetEntries(m_instance);
    ListenerHandle extra = AddEntryListener(entry, listener, KORVO_NOTIFY_UPDATE);
    EXPECT_TRUE(RemoveEntryListener(extra));
    EXPECT_NE(handle, 0u);
  }
  EXPECT_TRUE(WaitUntil([&] { return calls == 2; }));
}

// A listener may take its own mutex, read, write, flush and add or remove listeners.
TEST_F(InstanceTest, ListenerMayCallIntoTheService) {
  std::mutex state;
  Recorder added;
  EntryHandle out = Entry("/out");
  AddEntryListener(
      Entry("/in"),
      [&](const EntryNotification& notification) {
        std::lock_guard lock(state);
        double value = GetEntryValue(notification.entry)->GetDouble();
        SetEntryTypeValue(out, Value::MakeDouble(value + 1));
        Flush(m_instance);
        ListenerHandle temporary = AddEntryListener(
            out, [](const EntryNotification&) {}, KORVO_NOTIFY_UPDATE);
        RemoveEntryListener(temporary);
        AddEntryListener(Entry("/later"), added.Listener(), KORVO_NOTIFY_UPDATE);
        m_recorder.Listener()(notification);
      },
      KORVO_NOTIFY_UPDATE);
  Peer writer(m_instance);
  Peer observer(m_instance);
  ASSERT_TRUE(writer.Set("/in", Value::MakeDouble(41)));
  ASSERT_EQ(m_recorder.WaitForCalls(1).size(), 1u);
  std::vector<std::string> changes;
  WaitUntil([&] {
    for (auto& change : Describe(observer.TakeChanges())) changes.push_back(change);
    return changes.size() >= 2;
  });
  EXPECT_EQ(changes, (std::vector<std::string>{"/in=41", "/out=42"}));

  ASSERT_TRUE(writer.Set("/later", Value::MakeDouble(1)));
  EXPECT_EQ(added.WaitForCalls(1).size(), 1u);
}

TEST_F(InstanceTest, RemovedListenerIsNeverCalledAgain) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Peer peer(m_instance);
    for (int i = 0; !stop; ++i) peer.Set("/x", Value::MakeDouble(i));
  });
  EntryHandle entry = Entry("/x");
  for (int round = 0; round < 50; ++round) {
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    ListenerHandle listener = AddEntryListener(
        entry,
        [removed, late, calls](const EntryNotification&) {
          ++*calls;
          // Stay a moment, so that removals often meet a running call.
          for (int i = 0; i < 100; ++i) std::this_thread::yield();
          if (*removed) ++*late;
        },
        KORVO_NOTIFY_UPDATE);
    ASSERT_TRUE(WaitUntil([&] { return *calls > 0; }));
    ASSERT_TRUE(RemoveEntryListener(listener));
    *removed = true;
    // The callable is gone too, though notifications for it may still be queued: its code
    // may belong to a library that is unloaded next.
    EXPECT_EQ(removed.use_count(), 1) << round;
    EXPECT_FALSE(RemoveEntryListener(listener));
    EXPECT_EQ(*late, 0) << round;
  }
  stop = true;
  writer.join();
}

TEST_F(InstanceTest, QueuedNotificationsOfARemovedListenerAreDropped) {
  Gate gate;
  std::atomic<bool> blocking{false};
  AddEntryListener(
      Entry("/block"),
      [&](const EntryNotification&) {
        blocking = true;
        gate.Wait();
      },
      KORVO_NOTIFY_UPDATE);
  ListenerHandle listener =
      AddEntryListener(Entry("/x"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  Peer peer(m_instance);
  ASSERT_TRUE(peer.Set("/block", Value::MakeBoolean(true)));
  ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(i)));
  // Not running, so removal does not wait for the blocked listener.
  auto token = std::make_shared<int>(0);
  ListenerHandle holder = AddEntryListener(
      Entry("/x"), [token](const EntryNotification&) {}, KORVO_NOTIFY_UPDATE);
  ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(5)));
  EXPECT_TRUE(RemoveEntryListener(listener));
  EXPECT_TRUE(RemoveEntryListener(holder));
  EXPECT_EQ(token.use_count(), 1);
  gate.Open();
  Sync(peer);
  EXPECT_TRUE(m_recorder.Calls().empty());
}

TEST_F(InstanceTest, ListenerRemovesItselfOrAnotherFromInside) {
  Recorder removedFromInside;
  EntryHandle entry = Entry("/x");
  std::atomic<int> selfCalls{0};
  std::atomic<ListenerHandle> victim{0};
  auto token = std::make_shared<int>(0);
  AddEntryListener(
      entry,
      [&, token](const EntryNotification& notification) {
        ++selfCalls;
        EXPECT_TRUE(RemoveEntryListener(notification.listener));
        EXPECT_TRUE(RemoveEntryListener(victim));
        // Still running normally after removing itself.
        m_recorder.Listener()(notification);
      },
      KORVO_NOTIFY_UPDATE);
  // Registered after, so its notification of the same write is already queued.
  victim = AddEntryListener(entry, removedFromInside.Listener(), KORVO_NOTIFY_UPDATE);
  Peer peer(m_instance);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(i)));
  Sync(peer);
  EXPECT_EQ(selfCalls, 1);
  // Released once the call that removed it returned.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(m_recorder.Calls().size(), 1u);
  EXPECT_TRUE(removedFromInside.Calls().empty());
}

struct ThrowCase {
  const char* name;
  std::function<void()> thrower;
  const char* message;
};

TEST_F(InstanceTest, ThrowingListenerIsReportedAndDispatchGoesOn) {
  const ThrowCase cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom"); },
       "korvo: listener for /x threw: boom\n"},
      {"other exception", [] { throw 42; }, "korvo: listener for /x threw: unknown exception\n"},
  };
  EntryHandle entry = Entry("/x");
  Peer peer(m_instance);
  for (const ThrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerHandle listener = AddEntryListener(
        entry, [&c](const EntryNotification&) { c.thrower(); }, KORVO_NOTIFY_UPDATE);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(1)));
    Sync(peer);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    RemoveEntryListener(listener);
  }
}

}  // namespace
}  // namespace korvo::test
