// Holds: a listener that hands its notification to a worker keeps the writer's marker back
// until the worker has written back and released it, and a refusal travels with the marker.
#include <deque>
#include <optional>

#include "TestSupport.h"

namespace korvo::test {
namespace {

// A listener on "/period" that hands every notification, held, to the test, which plays the
// worker: it writes back and releases when it wants.
class HoldTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    m_listener = AddEntryListener(
        Entry("/period"),
        [this](const EntryNotification& notification) {
          NotificationHold hold = HoldNotification();
          std::lock_guard lock(m_mutex);
          m_held.push_back({notification.value->GetDouble(), std::move(hold)});
          m_changed.notify_all();
        },
        KORVO_NOTIFY_UPDATE);
  }

  void TearDown() override {
    {
      std::lock_guard lock(m_mutex);
      m_held.clear();
    }
    InstanceTest::TearDown();
  }

  struct Held {
    double value;
    NotificationHold hold;
  };

  // The next notification the listener held, once it has.
  Held NextHeld() {
    std::unique_lock lock(m_mutex);
    EXPECT_TRUE(m_changed.wait_for(lock, kTimeout, [&] { return !m_held.empty(); }));
    if (m_held.empty()) return {0, {}};
    Held held = std::move(m_held.front());
    m_held.pop_front();
    return held;
  }

  // Takes changes, then markers, until `count` markers came back.
  static std::vector<ReturnedMarker> TakeMarkers(Peer& peer, std::size_t count,
                                                 std::vector<std::string>* changes = nullptr) {
    std::vector<ReturnedMarker> markers;
    EXPECT_TRUE(WaitUntil([&] {
      for (auto& change : Describe(peer.TakeChanges())) {
        if (changes) changes->push_back(change);
      }
      for (auto& marker : peer.TakeMarkers()) markers.push_back(std::move(marker));
      return markers.size() >= count;
    }));
    return markers;
  }

  // Whether the notification thread has dispatched everything queued so far.
  bool Dispatched() { return GetListenerBacklog(m_instance) == 0; }

  ListenerHandle m_listener = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Held> m_held;
};

TEST_F(HoldTest, MarkerWaitsForTheHoldAndComesAfterTheWorkersWriteBack) {
  Peer client(m_instance);
  client.TakeSnapshot();
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(-1)));
  ASSERT_TRUE(client.Mark(1));
  Held held = NextHeld();
  ASSERT_TRUE(held.hold);
  // The marker has been dispatched, and waits.
  ASSERT_TRUE(WaitUntil([&] { return Dispatched(); }));
  EXPECT_TRUE(client.TakeChanges().empty());
  EXPECT_TRUE(client.TakeMarkers().empty());

  // The worker writes back without flushing; the release flushes.
  SetEntryTypeValue(Entry("/period"), Value::MakeDouble(15));
  held.hold.Release();
  EXPECT_FALSE(held.hold);
  std::vector<std::string> changes;
  EXPECT_EQ(TakeMarkers(client, 1, &changes), (std::vector<ReturnedMarker>{{1, ""}}));
  EXPECT_EQ(changes, std::vector<std::string>{"/period=15"});
}

TEST_F(HoldTest, RefusalReachesTheMarkerAfterItsWriteOnly) {
  Peer client(m_instance);
  client.TakeSnapshot();
  // Written without a marker of its own: its refusal answers nothing later.
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(-1)));
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(-2)));
  ASSERT_TRUE(client.Mark(1));
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(5)));
  ASSERT_TRUE(client.Mark(2));
  NextHeld().hold.Release("-1 refused");
  NextHeld().hold.Release("-2 refused");
  NextHeld().hold.Release();
  EXPECT_EQ(TakeMarkers(client, 2), (std::vector<ReturnedMarker>{{1, "-2 refused"}, {2, ""}}));
}

TEST_F(HoldTest, MarkersKeepTheirOrderWhateverOrderHoldsAreReleasedIn) {
  Peer first(m_instance);
  Peer second(m_instance);
  Peer unrelated(m_instance);
  ASSERT_TRUE(first.Set("/period", Value::MakeDouble(1)));
  ASSERT_TRUE(first.Mark(1));
  Held firstHeld = NextHeld();
  ASSERT_TRUE(second.Set("/period", Value::MakeDouble(2)));
  ASSERT_TRUE(second.Mark(2));
  Held secondHeld = NextHeld();
  // A peer that wrote nothing held still waits behind the holds taken before its marker.
  ASSERT_TRUE(unrelated.Mark(3));
  ASSERT_TRUE(WaitUntil([&] { return Dispatched(); }));

  secondHeld.hold.Release("second refused");
  ASSERT_TRUE(WaitUntil([&] { return Dispatched(); }));
  EXPECT_TRUE(second.TakeMarkers().empty());
  EXPECT_TRUE(unrelated.TakeMarkers().empty());

  firstHeld.hold.Release();
  EXPECT_EQ(TakeMarkers(first, 1), (std::vector<ReturnedMarker>{{1, ""}}));
  EXPECT_EQ(TakeMarkers(second, 1), (std::vector<ReturnedMarker>{{2, "second refused"}}));
  EXPECT_EQ(TakeMarkers(unrelated, 1), (std::vector<ReturnedMarker>{{3, ""}}));
}

TEST_F(HoldTest, AMarkerQueuedAfterTheReleaseDoesNotWait) {
  Peer client(m_instance);
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(1)));
  NextHeld().hold.Release();
  ASSERT_TRUE(client.Mark(7));
  EXPECT_EQ(TakeMarkers(client, 1), (std::vector<ReturnedMarker>{{7, ""}}));
}

TEST_F(HoldTest, DestroyingAHoldReleasesIt) {
  Peer client(m_instance);
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(1)));
  ASSERT_TRUE(client.Mark(1));
  { Held dropped = NextHeld(); }
  EXPECT_EQ(TakeMarkers(client, 1), (std::vector<ReturnedMarker>{{1, ""}}));
}

TEST_F(HoldTest, MovedHoldReleasesOnce) {
  Peer client(m_instance);
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(1)));
  ASSERT_TRUE(client.Set("/period", Value::MakeDouble(2)));
  ASSERT_TRUE(client.Mark(1));
  NotificationHold a = NextHeld().hold;
  NotificationHold b = NextHeld().hold;
  // Assigning over a held hold releases what it held; the moved-from one holds nothing.
  a = std::move(b);
  EXPECT_FALSE(b);
  b.Release("never reported");
  ASSERT_TRUE(WaitUntil([&] { return Dispatched(); }));
  EXPECT_TRUE(client.TakeMarkers().empty());
  a.Release();
  EXPECT_EQ(TakeMarkers(client, 1), (std::vector<ReturnedMarker>{{1, ""}}));
}

TEST(HoldOutsideTest, IsEmptyOutsideAListenerAndOutlivesItsInstance) {
  EXPECT_FALSE(HoldNotification());
  const InstanceHandle instance = CreateInstance();
  std::mutex mutex;
  std::optional<NotificationHold> kept;
  std::condition_variable held;
  ASSERT_NE(AddEntryListener(
                GetEntry(instance, "/x"),
                [&](const EntryNotification&) {
                  std::lock_guard lock(mutex);
                  kept = HoldNotification();
                  held.notify_all();
                },
                KORVO_NOTIFY_UPDATE),
            0u);
  {
    Peer writer(instance);
    ASSERT_TRUE(writer.Set("/x", Value::MakeDouble(1)));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(held.wait_for(lock, kTimeout, [&] { return kept.has_value(); }));
    EXPECT_TRUE(*kept);
  }
  DestroyInstance(instance);
  kept->Release("too late");
  EXPECT_FALSE(*kept);
}

}  // namespace
}  // namespace korvo::test
