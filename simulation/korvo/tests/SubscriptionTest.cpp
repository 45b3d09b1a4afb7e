// Peers' subscriptions (what reaches a peer, the fresh snapshot, atomicity with writers) and
// markers (their return behind the listeners' write-backs).
#include <algorithm>
#include <map>
#include <optional>

#include "TestSupport.h"

namespace korvo::test {
namespace {

struct PrefixCase {
  std::string prefix;
  bool valid;
};

TEST(Prefixes, Validity) {
  // A prefix starts with a slash and may end with one or in the middle of a name, but empty
  // components, control characters and bytes that are not UTF-8 are refused. The last two rows fix
  // the length limit: 1022 letters and two slashes make 1024 characters, which is accepted, and
  // 1025 is refused.
  const PrefixCase cases[] = {
      {"/", true},
      {"/sim", true},
      {"/sim/", true},
      {"/sim/DS_CONTROL/", true},
      {"", false},
      {"sim/", false},
      {"//", false},
      {"/sim//", false},
      {"/a//b/", false},
      {"/\n/", false},
      {"/\xFF/", false},
      {"/" + std::string(1022, 'k') + "/", true},
      {"/" + std::string(1023, 'k') + "/", false},
  };
  for (const PrefixCase& c : cases) EXPECT_EQ(IsValidPrefix(c.prefix), c.valid) << c.prefix;
}

struct SubscribeCase {
  const char* name;
  // No value and an empty list differ: without a Subscribe call the peer gets every key, after an
  // empty list it gets none.
  std::optional<std::vector<std::string>> previous;  // none: the peer never subscribed before
  std::vector<std::string> prefixes;
  std::vector<std::string> freshSnapshot;  // what Subscribe returns
  std::vector<std::string> changes;        // what the peer takes after every key changes
  friend void PrintTo(const SubscribeCase& c, std::ostream* os) { *os << c.name; }
};

class Subscriptions : public InstanceTest, public ::testing::WithParamInterface<SubscribeCase> {};

// The store holds /a/1, /a/2, /ab, /b/1 and /c; after subscribing, another peer writes each
// of them once more.
TEST_P(Subscriptions, GiveWhatIsNewlyCoveredThenOnlyCoveredChanges) {
  // Each case runs on a store where all keys are 1 and known to the peer. The second Subscribe is
  // the one under test, or the first if there is no previous list.
  const SubscribeCase& c = GetParam();
  const std::vector<std::string> keys{"/a/1", "/a/2", "/ab", "/b/1", "/c"};
  for (const auto& key : keys) SetEntryTypeValue(Entry(key), Value::MakeDouble(1));
  Flush(m_instance);
  Peer peer(m_instance);
  Peer writer(m_instance);
  // Takes the attach snapshot out of the way, so that what Subscribe returns is only what it adds.
  peer.TakeSnapshot();
  if (c.previous) peer.Subscribe(*c.previous);

  EXPECT_EQ(Describe(peer.Subscribe(c.prefixes)), c.freshSnapshot);
  // Writing 2 tells these changes apart from the fresh snapshot, which holds 1.
  for (const auto& key : keys) ASSERT_TRUE(writer.Set(key, Value::MakeDouble(2)));
  EXPECT_EQ(Describe(peer.TakeChanges()), c.changes);
}

// A peer that never subscribed already covers everything, so its first Subscribe returns nothing;
// after an empty list the same call returns all it covers. Prefixes are compared as plain text: /a
// takes /ab too, /a/ does not. In WideningGivesTheNewPart /a/ was covered before, so the fresh
// snapshot has just /b/1=1 and /c=1, and EverythingAgain leaves out /c for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Peers, Subscriptions,
    ::testing::Values(
        SubscribeCase{"FirstNarrowsAndIsAllKnown", std::nullopt, {"/a/"}, {}, {"/a/1=2", "/a/2=2"}},
        SubscribeCase{
            "PlainPrefixIsNoComponent", std::nullopt, {"/a"}, {}, {"/a/1=2", "/a/2=2", "/ab=2"}},
        SubscribeCase{"WideningGivesTheNewPart",
                      std::vector<std::string>{"/a/"},
                      {"/a/", "/b/", "/c"},
                      {"/b/1=1", "/c=1"},
                      {"/a/1=2", "/a/2=2", "/b/1=2", "/c=2"}},
        SubscribeCase{"ReplacingGivesTheNewPart",
                      std::vector<std::string>{"/a/"},
                      {"/b/"},
                      {"/b/1=1"},
                      {"/b/1=2"}},
        SubscribeCase{
            "NarrowingGivesNothingNew", std::vector<std::string>{"/a"}, {"/a/2"}, {}, {"/a/2=2"}},
        SubscribeCase{"EverythingAgain",
                      std::vector<std::string>{"/c"},
                      {"/"},
                      {"/a/1=1", "/a/2=1", "/ab=1", "/b/1=1"},
                      {"/a/1=2", "/a/2=2", "/ab=2", "/b/1=2", "/c=2"}},
        SubscribeCase{"EmptyListTakesNothing", std::nullopt, {}, {}, {}},
        SubscribeCase{"OverlappingPrefixesGiveEachKeyOnce",
                      std::vector<std::string>{},
                      {"/a/", "/a/1", "/"},
                      {"/a/1=1", "/a/2=1", "/ab=1", "/b/1=1", "/c=1"},
                      {"/a/1=2", "/a/2=2", "/ab=2", "/b/1=2", "/c=2"}}));

TEST_F(InstanceTest, SubscribeDropsUntakenChangesOfKeysNoLongerCovered) {
  Peer peer(m_instance);
  Peer writer(m_instance);
  peer.TakeSnapshot();
  writer.Set("/a/1", Value::MakeDouble(1));
  writer.Set("/b/1", Value::MakeDouble(1));
  SetEntryTypeValue(Entry("/a/local"), Value::MakeDouble(1));
  Flush(m_instance);
  // The queue holds /a/1, /b/1 and /a/local here. Narrowing removes /b/1 and keeps the other two
  // in their order, and nothing is returned because /a/ was covered already.
  EXPECT_TRUE(peer.Subscribe({"/a/"}).empty());
  EXPECT_EQ(Describe(peer.TakeChanges()), (std::vector<std::string>{"/a/1=1", "/a/local=1"}));
  // A local change outside the subscription is not queued for the peer either.
  SetEntryTypeValue(Entry("/b/local"), Value::MakeDouble(2));
  Flush(m_instance);
  EXPECT_TRUE(peer.TakeChanges().empty());
}

TEST_F(InstanceTest, SubscribeBeforeTakingTheSnapshotNarrowsIt) {
  for (const char* key : {"/a/1", "/b/1"}) SetEntryTypeValue(Entry(key), Value::MakeDouble(1));
  Flush(m_instance);
  Peer peer(m_instance);
  // Nothing is new to the peer, so the result is empty, but the snapshot still waiting to be taken
  // loses /a/1.
  EXPECT_TRUE(peer.Subscribe({"/b/"}).empty());
  EXPECT_EQ(Describe(peer.TakeSnapshot()), std::vector<std::string>{"/b/1=1"});
}

TEST_F(InstanceTest, SubscribeRefusesInvalidPrefixesAndChangesNothing) {
  Peer peer(m_instance);
  Peer writer(m_instance);
  ASSERT_TRUE(peer.Subscribe({"/a/"}).empty());
  // Gives /b/1 a value, so that wrongly accepting /b/ below would return it. Without this, an
  // empty result could not tell a refusal from an empty store.
  SetEntryTypeValue(Entry("/b/1"), Value::MakeDouble(1));
  Flush(m_instance);
  // One bad prefix refuses the whole list, including the valid /b/ before it.
  EXPECT_TRUE(peer.Subscribe({"/b/", "b/"}).empty());
  EXPECT_TRUE(peer.Subscribe({"/b/\x01"}).empty());
  writer.Set("/a/1", Value::MakeDouble(1));
  writer.Set("/b/1", Value::MakeDouble(2));
  // Only /a/1 arrives, which shows that the earlier subscription is still in force.
  EXPECT_EQ(Describe(peer.TakeChanges()), std::vector<std::string>{"/a/1=1"});
}

// Subscribing while another peer writes loses and repeats nothing: for each key the values
// the subscriber sees (fresh snapshot, then changes) only grow, and end at the last one.
TEST_F(InstanceTest, SubscribeIsAtomicWithWriters) {
  constexpr int kWrites = 3000;
  constexpr int kKeys = 8;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  Peer subscriber(m_instance);
  subscriber.TakeSnapshot();
  // Starts from covering nothing, so the first Subscribe in the loop has to deliver a fresh
  // snapshot.
  subscriber.Subscribe({});
  std::thread writer([&] {
    Peer peer(m_instance);
    for (int i = 1; i <= kWrites; ++i) {
      // Spreads rising numbers over /k/0 to /k/7: /k/1 gets 1, 9, 17 and so on, so the values of
      // each key only grow.
      peer.Set("/k/" + std::to_string(i % kKeys), Value::MakeDouble(i));
      started = true;
    }
    done = true;
  });
  while (!started) std::this_thread::yield();
  std::map<std::string, double> seen;
  bool monotonic = true;
  auto take = [&](const std::vector<EntryUpdate>& updates) {
    for (const auto& update : updates) {
      double& last = seen[update.key];
      // The comparison is strict, so a value delivered both in the fresh snapshot and again as a
      // change fails as well. A key not seen yet counts as 0, below every written value.
      monotonic = monotonic && update.value->GetDouble() > last;
      last = update.value->GetDouble();
    }
  };
  // Alternate between covering half the keys and all of them, taking changes in between.
  int round = 0;
  do {
    // Of the eight keys the prefix /k/1 covers just one, so each odd round drops the other seven
    // and each even round brings them back.
    take(subscriber.Subscribe({round % 2 == 0 ? "/k/" : "/k/1"}));
    take(subscriber.TakeChanges());
    if (round % 2 == 1) {
      // Keys no longer covered start over with the next fresh snapshot.
      for (auto it = seen.begin(); it != seen.end();) {
        // A dropped key may not have been written again by the time it returns. Its fresh value
        // would then equal the one remembered here and fail the strict comparison, so the key is
        // forgotten.
        it = it->first.starts_with("/k/1") ? std::next(it) : seen.erase(it);
      }
    }
    ++round;
  } while (!done);
  writer.join();
  // The writer has ended, so this reaches the final state from either kind of last round: after a
  // narrow one the fresh snapshot restores the dropped keys, after a wide one the pending changes
  // complete them.
  take(subscriber.Subscribe({"/k/"}));
  take(subscriber.TakeChanges());
  EXPECT_TRUE(monotonic);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
  for (const EntryInfo& info : GetEntries(m_instance, "/k/")) {
    EXPECT_EQ(seen[info.key], info.value->GetDouble()) << info.key;
  }
}

// A listener that writes a corrected value back, without flushing, as the bridge does.
class MarkerTest : public InstanceTest {
 protected:
  void SetUp() override {
    // Has to come first, because it creates the instance the listener is added to.
    InstanceTest::SetUp();
    m_clampListener = AddEntryListener(
        Entry("/station"),
        [this](const EntryNotification& notification) {
          const double requested = notification.value->GetDouble();
          // The write-back of 3 is not above 3 itself, so it cannot set off another one.
          if (requested > 3) SetEntryTypeValue(notification.entry, Value::MakeDouble(3));
        },
        KORVO_NOTIFY_UPDATE);
  }

  // Takes changes, then markers, until `marker` comes back; returns the changes taken.
  static std::vector<std::string> TakeUntilMarker(Peer& peer, std::uint64_t marker,
                                                  std::vector<std::uint64_t>& markers) {
    std::vector<std::string> changes;
    // The predicate does the collecting: each poll adds to both lists. Changes are taken before
    // markers because a marker is not due while changes that precede it are waiting. After a
    // timeout the lists are merely incomplete, and the callers' comparisons fail.
    WaitUntil([&] {
      for (auto& change : Describe(peer.TakeChanges())) changes.push_back(change);
      for (const ReturnedMarker& taken : peer.TakeMarkers()) markers.push_back(taken.marker);
      return std::find(markers.begin(), markers.end(), marker) != markers.end();
    });
    return changes;
  }

  ListenerHandle m_clampListener = 0;
};

TEST_F(MarkerTest, ComesBackAfterTheListenersWriteBack) {
  Peer client(m_instance);
  client.TakeSnapshot();
  for (std::uint64_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    // 7 is over the limit, so the listener answers with 3. The client gets no echo of its 7, which
    // leaves /station=3 as the only change before the marker.
    ASSERT_TRUE(client.Set("/station", Value::MakeDouble(7)));
    ASSERT_TRUE(client.Mark(round));
    std::vector<std::uint64_t> markers;
    EXPECT_EQ(TakeUntilMarker(client, round, markers), std::vector<std::string>{"/station=3"});
    EXPECT_EQ(markers, std::vector<std::uint64_t>{round});
    // Back to a value the listener accepts, so the next round changes it again.
    ASSERT_TRUE(client.Set("/station", Value::MakeDouble(1)));
  }
}

TEST_F(MarkerTest, ComeBackInOrderAndOnlyToTheirPeer) {
  Peer client(m_instance);
  Peer other(m_instance);
  // The first three values pass unchanged and 4 to 100 are clamped, so markers with and without a
  // write-back have to keep one order.
  for (std::uint64_t marker = 1; marker <= 100; ++marker) {
    ASSERT_TRUE(client.Set("/station", Value::MakeDouble(static_cast<double>(marker))));
    ASSERT_TRUE(client.Mark(marker));
  }
  std::vector<std::uint64_t> markers;
  // The changes are ignored here, since how many of them coalesce depends on timing.
  TakeUntilMarker(client, 100, markers);
  std::vector<std::uint64_t> expected(100);
  for (std::uint64_t i = 0; i < 100; ++i) expected[i] = i + 1;
  EXPECT_EQ(markers, expected);
  // The other peer receives the changes of the same entry, but not the markers.
  EXPECT_TRUE(other.TakeMarkers().empty());
}

TEST_F(MarkerTest, WaitsForItsChangesToBeTakenAndSignalsReady) {
  std::atomic<int> ready{0};
  Peer client(m_instance, [&] { ++ready; });
  client.TakeSnapshot();
  ASSERT_TRUE(client.Set("/station", Value::MakeDouble(9)));
  ASSERT_TRUE(client.Mark(1));
  ASSERT_TRUE(WaitUntil([&] { return ready > 0; }));
  // The write-back is waiting: the marker is not due before it has been taken.
  EXPECT_TRUE(WaitUntil([&] {
    // A marker that came back too early would be used up here, and the last comparison of the test
    // would then find none.
    if (!client.TakeMarkers().empty()) return false;
    auto changes = client.TakeChanges();
    if (changes.empty()) return false;
    EXPECT_EQ(Describe(changes), std::vector<std::string>{"/station=3"});
    return true;
  }));
  // With the write-back taken, the marker is due at once, without another wait.
  EXPECT_EQ(client.TakeMarkers(), (std::vector<ReturnedMarker>{{1, ""}}));
}

TEST_F(MarkerTest, DetachedPeerCannotMark) {
  const InstanceHandle gone = CreateInstance();
  DestroyInstance(gone);
  Peer detached(gone);
  // Marking reports failure instead of accepting a marker that could not come back.
  EXPECT_FALSE(detached.Mark(1));
  EXPECT_TRUE(detached.TakeMarkers().empty());
}

}  // namespace
}  // namespace korvo::test
