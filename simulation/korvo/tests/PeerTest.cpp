// Peers: snapshots, flushes, queues and their coalescing, echo, batches, waiting and the
// ChangesReady callback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "TestSupport.h"

namespace korvo::test {
namespace {

TEST_F(InstanceTest, SnapshotHoldsEntriesWithValueSortedByKey) {
  // Created out of order, so the sorted snapshot below cannot come from creation order. Each value
  // is the text of its own key, which Describe puts in single quotes.
  for (const char* key : {"/b", "/a/z", "/c", "/a"}) {
    SetEntryTypeValue(Entry(key), Value::MakeString(key));
  }
  // Looking up an entry without giving it a value must not bring it into the snapshot.
  Entry("/no_value");
  Flush(m_instance);

  Peer peer(m_instance);
  EXPECT_TRUE(peer.IsAttached());
  EXPECT_EQ(Describe(peer.TakeSnapshot()),
            (std::vector<std::string>{"/a='/a'", "/a/z='/a/z'", "/b='/b'", "/c='/c'"}));
  // The snapshot is handed over once; a second take finds nothing.
  EXPECT_TRUE(peer.TakeSnapshot().empty());
  // What was flushed before attaching is in the snapshot only.
  EXPECT_TRUE(peer.TakeChanges().empty());
}

// A peer attaching while another writes misses nothing: whatever its snapshot holds, the
// changes after it bring it to the final value.
TEST_F(InstanceTest, SnapshotIsAtomicWithAttaching) {
  constexpr int kWrites = 3000;
  std::atomic<bool> done{false};
  std::atomic<bool> attaching{false};
  std::thread writer([&] {
    // The writer is a peer itself, so its writes reach the other peers without a Flush.
    Peer peer(m_instance);
    // Writes start once peers attach, so that the two overlap however the threads run.
    while (!attaching) std::this_thread::yield();
    // Values rise from 1 to 3000, so a repeated or outdated value shows up as one that is not
    // greater than the last.
    for (int i = 1; i <= kWrites; ++i) peer.Set("/counter", Value::MakeDouble(i));
    done = true;
  });
  // Bounded: every write goes to every attached peer, so an unbounded number of peers would
  // slow the writer down without end on a busy machine.
  constexpr std::size_t kMaxPeers = 500;
  std::vector<std::unique_ptr<Peer>> peers;
  // The body runs before the condition is tested, so at least one peer exists, and the writer
  // cannot finish before that peer has attached because it waits for the flag set here.
  do {
    peers.push_back(std::make_unique<Peer>(m_instance));
    attaching = true;
  } while (!done && peers.size() < kMaxPeers);
  writer.join();
  ASSERT_FALSE(peers.empty());
  // All writes are over by now, so each peer has its snapshot and at most one coalesced change. A
  // peer that attached at 120 holds 120 and then takes 3000; one that attached after the last
  // write holds 3000 and takes nothing.
  for (auto& peer : peers) {
    // Zero lies below the first write, so a peer whose snapshot is still empty passes the same
    // check.
    double last = 0;
    for (const auto& update : peer->TakeSnapshot()) last = update.value->GetDouble();
    for (const auto& update : peer->TakeChanges()) {
      EXPECT_GT(update.value->GetDouble(), last);
      last = update.value->GetDouble();
    }
    EXPECT_EQ(last, kWrites);
  }
}

// One step of a coalescing scenario: a local write, a peer write, a flush or a take.
struct Step {
  enum Kind { kLocal, kPeer, kFlush, kTake } kind;
  // The defaults let flush and take steps be written as a kind alone; the test reads key and value
  // just for the two write kinds.
  std::string key{};
  double value = 0;
};

struct CoalescingCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;  // what the observing peer takes at the end
  // GoogleTest finds this overload by argument-dependent lookup and shows the case name instead of
  // dumping the bytes of the parameter.
  friend void PrintTo(const CoalescingCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the per-test instance with the parameter, so each case starts with an empty store and
// queues of its own.
class Coalescing : public InstanceTest, public ::testing::WithParamInterface<CoalescingCase> {};

// Replays the steps against one store, with a second peer that does nothing but take, and compares
// what is left in its queue at the end.
TEST_P(Coalescing, LastValueWinsInOrderOfFirstChange) {
  Peer writer(m_instance);
  Peer observer(m_instance);
  for (const Step& step : GetParam().steps) {
    switch (step.kind) {
      case Step::kLocal:
        // A local write waits for a flush before it reaches the observer, while the peer write
        // below is queued for it at once.
        SetEntryTypeValue(Entry(step.key), Value::MakeDouble(step.value));
        break;
      case Step::kPeer:
        ASSERT_TRUE(writer.Set(step.key, Value::MakeDouble(step.value)));
        break;
      case Step::kFlush:
        Flush(m_instance);
        break;
      case Step::kTake:
        // The result is dropped on purpose: the step exists to empty the queue, so that later
        // changes start a new order.
        observer.TakeChanges();
        break;
    }
  }
  // Sends local writes that the steps left unflushed, so that they are part of the compared
  // result.
  Flush(m_instance);
  EXPECT_EQ(Describe(observer.TakeChanges()), GetParam().expected);
}

// A key keeps the place of its first pending change and carries its last value. In
// LocalWritesInOneFlush /a and /b go from 1 to 2 and stay ahead of /c. FlushesNotYetTaken changes
// /b before /a after the flush, yet /a stays first because its earlier change is still queued; in
// OrderRestartsAfterTake the queue was emptied, so /b leads. FlushSendsTheCurrentValue expects a
// single /x=2: flushing the older local write must not bring back 1.
INSTANTIATE_TEST_SUITE_P(
    Queues, Coalescing,
    ::testing::Values(CoalescingCase{"LocalWritesInOneFlush",
                                     {{Step::kLocal, "/a", 1},
                                      {Step::kLocal, "/b", 1},
                                      {Step::kLocal, "/a", 2},
                                      {Step::kLocal, "/c", 1},
                                      {Step::kLocal, "/b", 2}},
                                     {"/a=2", "/b=2", "/c=1"}},
                      CoalescingCase{"FlushesNotYetTaken",
                                     {{Step::kLocal, "/a", 1},
                                      {Step::kLocal, "/b", 1},
                                      {Step::kFlush},
                                      {Step::kLocal, "/b", 2},
                                      {Step::kLocal, "/c", 1},
                                      {Step::kLocal, "/a", 3}},
                                     {"/a=3", "/b=2", "/c=1"}},
                      CoalescingCase{"OrderRestartsAfterTake",
                                     {{Step::kLocal, "/a", 1},
                                      {Step::kLocal, "/b", 1},
                                      {Step::kFlush},
                                      {Step::kTake},
                                      {Step::kLocal, "/b", 2},
                                      {Step::kLocal, "/a", 2}},
                                     {"/b=2", "/a=2"}},
                      CoalescingCase{
                          "PeerWrites",
                          {{Step::kPeer, "/x", 1}, {Step::kPeer, "/y", 1}, {Step::kPeer, "/x", 2}},
                          {"/x=2", "/y=1"}},
                      CoalescingCase{"PeerAndLocalWrites",
                                     {{Step::kPeer, "/x", 1},
                                      {Step::kLocal, "/y", 1},
                                      {Step::kFlush},
                                      {Step::kLocal, "/x", 5},
                                      {Step::kPeer, "/y", 7}},
                                     {"/x=5", "/y=7"}},
                      CoalescingCase{"FlushSendsTheCurrentValue",
                                     {{Step::kLocal, "/x", 1}, {Step::kPeer, "/x", 2}},
                                     {"/x=2"}},
                      CoalescingCase{"NothingPending", {{Step::kFlush}}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(InstanceTest, PeerWriteIsNotEchoedToTheWriter) {
  Peer a(m_instance);
  Peer b(m_instance);
  ASSERT_TRUE(a.Set("/x", Value::MakeDouble(1)));
  // The flush must not send the write back to its author either, which the empty take of `a`
  // checks.
  Flush(m_instance);
  EXPECT_EQ(Describe(b.TakeChanges()), std::vector<std::string>{"/x=1"});
  EXPECT_TRUE(a.TakeChanges().empty());
  // The store itself has the value, so the missing echo is not a lost write.
  EXPECT_EQ(GetEntryValue(Entry("/x"))->GetDouble(), 1.0);
}

// A peer's own write supersedes the older value it has not taken yet, so it never ends up
// holding a stale value.
TEST_F(InstanceTest, OwnWriteSupersedesUntakenChange) {
  Peer a(m_instance);
  Peer b(m_instance);
  ASSERT_TRUE(b.Set("/x", Value::MakeDouble(1)));
  ASSERT_TRUE(b.Set("/y", Value::MakeDouble(1)));
  // At this point the queue of `a` holds /x=1 and /y=1. Its own write of 2 removes the pending /x
  // and leaves /y alone, while `b` gets the 2 as a change.
  ASSERT_TRUE(a.Set("/x", Value::MakeDouble(2)));
  EXPECT_EQ(Describe(a.TakeChanges()), std::vector<std::string>{"/y=1"});
  EXPECT_EQ(Describe(b.TakeChanges()), std::vector<std::string>{"/x=2"});

  // A later change of the same entry is queued again.
  ASSERT_TRUE(b.Set("/x", Value::MakeDouble(3)));
  EXPECT_EQ(Describe(a.TakeChanges()), std::vector<std::string>{"/x=3"});
}

struct BatchCase {
  const char* name;
  std::vector<EntryUpdate> updates;
  // Written as the observer takes it, after coalescing, so it is shorter than the updates when a
  // key repeats.
  std::vector<std::string> expected;  // empty: the batch is refused
  friend void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
};

class Batches : public InstanceTest, public ::testing::WithParamInterface<BatchCase> {};

// Checks one batch from three sides: what another peer takes, how many listener calls it causes,
// and what the store holds after a refusal.
TEST_P(Batches, AllOrNothing) {
  const BatchCase& c = GetParam();
  for (const char* key : {"/a", "/b", "/c"}) {
    // One recorder serves all three keys, so its calls add up to the total for the batch.
    AddEntryListener(Entry(key), m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  }
  Peer writer(m_instance);
  Peer observer(m_instance);
  bool accepted = writer.Set(std::span<const EntryUpdate>(c.updates));
  // Waits until the listener calls caused by the batch have been dispatched, without which the
  // count below would race with them. It writes /sync as the observer because a peer gets no echo
  // of its own writes, so /sync stays out of the take that follows.
  Sync(observer);

  EXPECT_EQ(accepted, !c.expected.empty());
  EXPECT_EQ(Describe(observer.TakeChanges()), c.expected);
  std::vector<std::string> notified;
  for (const auto& call : m_recorder.Calls()) {
    notified.push_back(call.name + "=" + Describe(*call.value));
  }
  // Listeners are called once per update and see no coalescing: RepeatedKey gives three calls,
  // although the observer takes only two changes.
  EXPECT_EQ(notified.size(), accepted ? c.updates.size() : 0u);
  // Valid updates standing before the bad one must not have been applied either, such as /a ahead
  // of no_slash.
  if (!accepted) {
    for (const char* key : {"/a", "/b", "/c"}) EXPECT_EQ(GetEntryValue(Entry(key)), nullptr);
  }
}

// The refused batches have their bad update in the middle, at the start and at the end, so a check
// that stops early or applies updates as it goes would be caught. RepeatedKey writes /a as 1 and
// then 3, and /a=3 keeps the first place.
INSTANTIATE_TEST_SUITE_P(
    PeerSet, Batches,
    ::testing::Values(
        BatchCase{"Valid",
                  {{"/b", Value::MakeDouble(1)},
                   {"/a", Value::MakeDouble(2)},
                   {"/c", Value::MakeBoolean(true)}},
                  {"/b=1", "/a=2", "/c=true"}},
        BatchCase{"RepeatedKey",
                  {{"/a", Value::MakeDouble(1)},
                   {"/b", Value::MakeDouble(1)},
                   {"/a", Value::MakeDouble(3)}},
                  {"/a=3", "/b=1"}},
        BatchCase{"InvalidKeyInTheMiddle",
                  {{"/a", Value::MakeDouble(1)},
                   {"no_slash", Value::MakeDouble(1)},
                   {"/b", Value::MakeDouble(1)}},
                  {}},
        BatchCase{"EmptyKey", {{"", Value::MakeDouble(1)}, {"/a", Value::MakeDouble(1)}}, {}},
        BatchCase{"EmptyValueAtTheEnd", {{"/a", Value::MakeDouble(1)}, {"/b", nullptr}}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(InstanceTest, SingleSetRefusesInvalidKeyAndEmptyValue) {
  Peer writer(m_instance);
  Peer observer(m_instance);
  EXPECT_FALSE(writer.Set("bad", Value::MakeDouble(1)));
  // A key may not end in a slash, unlike a subscription prefix.
  EXPECT_FALSE(writer.Set("/a/", Value::MakeDouble(1)));
  EXPECT_FALSE(writer.Set("/a", nullptr));
  // A refused write does not even create the entry.
  EXPECT_TRUE(GetEntries(m_instance).empty());
  EXPECT_TRUE(observer.TakeChanges().empty());
}

TEST_F(InstanceTest, WaitForChangesTimesOutOrWakesOnChange) {
  Peer waiter(m_instance);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waiter.WaitForChanges(30ms).empty());
  // An empty result must come from waiting the full time, not from returning early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // The write may land before or during the wait below, and both must deliver it. The writing peer
  // is gone right after its write, which must not take the queued change with it.
  std::thread writer([&] {
    Peer peer(m_instance);
    peer.Set("/x", Value::MakeDouble(1));
  });
  EXPECT_EQ(Describe(waiter.WaitForChanges(kTimeout)), std::vector<std::string>{"/x=1"});
  writer.join();
}

TEST_F(InstanceTest, WriterThatNeverFlushesIsStillHeard) {
  Peer peer(m_instance);
  // No Flush follows, so the change can arrive only if the instance sends it by itself within the
  // timeout.
  SetEntryTypeValue(Entry("/x"), Value::MakeDouble(4));
  EXPECT_EQ(Describe(peer.WaitForChanges(kTimeout)), std::vector<std::string>{"/x=4"});
}

// Local writes set as a group reach a peer together, whatever flushes run meanwhile (another
// thread's, the instance's own), while single writes may be split between two batches.
TEST_F(InstanceTest, AGroupOfLocalWritesIsSeenWhole) {
  Peer observer(m_instance);
  const EntryHandle a = Entry("/group/a");
  const EntryHandle b = Entry("/group/b");
  constexpr int kWrites = 3000;
  std::atomic<bool> done{false};
  // Flushes without pause, to give a flush many chances to fall between the two writes of a group.
  std::thread flusher([&] {
    while (!done) Flush(m_instance);
  });
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      // Both entries get the same number, so a group that was split shows as two different values.
      const std::pair<EntryHandle, std::shared_ptr<Value>> group[] = {{a, Value::MakeDouble(i)},
                                                                      {b, Value::MakeDouble(i)}};
      SetEntryTypeValues(m_instance, group);
    }
  });
  // Missing keys read as 0, so the pair is equal before anything arrives. Coalescing may skip
  // numbers, but both entries have to jump together, say from 17 to 40. They are compared after a
  // whole take, since the two changes are separate updates within it.
  std::map<std::string, double> seen;
  // Ends the loop if the last group never arrives; the final comparison then reports it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen["/group/b"] < kWrites && std::chrono::steady_clock::now() < deadline) {
    for (const auto& change : observer.WaitForChanges(100ms)) {
      seen[change.key] = change.value->GetDouble();
    }
    ASSERT_EQ(seen["/group/a"], seen["/group/b"]);
  }
  writer.join();
  done = true;
  flusher.join();
  EXPECT_EQ(seen["/group/b"], kWrites);
}

TEST_F(InstanceTest, AGroupIgnoresEmptyValuesAndOtherInstancesEntries) {
  const InstanceHandle other = CreateInstance();
  const EntryHandle elsewhere = GetEntry(other, "/elsewhere");
  // The valid member comes last, so it is written only if the two before it are skipped rather
  // than ending the whole group.
  const std::pair<EntryHandle, std::shared_ptr<Value>> group[] = {
      {Entry("/empty"), nullptr},
      {elsewhere, Value::MakeDouble(1)},
      {Entry("/x"), Value::MakeDouble(2)}};
  SetEntryTypeValues(m_instance, group);
  EXPECT_EQ(GetEntryValue(Entry("/empty")), nullptr);
  EXPECT_EQ(GetEntryValue(elsewhere), nullptr);
  EXPECT_EQ(*GetEntryValue(Entry("/x")), *Value::MakeDouble(2));
  // TearDown destroys m_instance alone, so this one has to be destroyed here.
  DestroyInstance(other);
}

// ChangesReady runs on the writing thread, outside every lock: taking the changes from inside
// it works.
TEST_F(InstanceTest, ChangesReadyRunsOnTheWritingThreadOutsideLocks) {
  // Guards the two vectors, since the callback may run on this thread or on the notification
  // thread.
  std::mutex mutex;
  std::vector<std::string> taken;
  std::vector<std::thread::id> threads;
  Peer* self = nullptr;
  // Declared after everything its callback captures, so it is destroyed before them.
  Peer observer(m_instance, [&] {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
    for (auto& text : Describe(self->TakeChanges())) taken.push_back(text);
  });
  // The callback reaches the observer through this pointer, so it has to be set before the first
  // write.
  self = &observer;
  Peer writer(m_instance);
  ASSERT_TRUE(writer.Set("/p", Value::MakeDouble(1)));
  SetEntryTypeValue(Entry("/l"), Value::MakeDouble(2));
  Flush(m_instance);

  // The periodic flush may have sent the local write from the notification thread already.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return taken.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(taken, (std::vector<std::string>{"/p=1", "/l=2"}));
  // Only the first call is checked: the peer write calls back within Set on this thread, while the
  // local write may be sent from another one.
  EXPECT_EQ(threads.front(), std::this_thread::get_id());
}

TEST_F(InstanceTest, ChangesReadyIsNeverCalledAfterPeerIsDestroyed) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Peer peer(m_instance);
    for (int i = 0; !stop; ++i) peer.Set("/x", Value::MakeDouble(i));
  });
  std::atomic<int> lateCalls{0};
  for (int round = 0; round < 200; ++round) {
    // The callback holds its own copy of this pointer, so the use count tells whether the callable
    // still exists once the peer is gone.
    auto alive = std::make_shared<std::atomic<bool>>(true);
    {
      std::unique_ptr<Peer> peer;
      peer = std::make_unique<Peer>(m_instance, [&lateCalls, alive] {
        if (!*alive) ++lateCalls;
        // Gives up the processor inside the callback, which makes it more likely that the peer is
        // destroyed while a call is running.
        std::this_thread::yield();
      });
      // Waits for a first change, so that each round destroys a peer the writer is really feeding.
      WaitUntil([&] { return !peer->TakeChanges().empty(); });
    }
    // The callable went with the peer, even if a writer still held the peer's queue.
    EXPECT_EQ(alive.use_count(), 1) << round;
    *alive = false;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(lateCalls, 0);
}

TEST_F(InstanceTest, ThrowingChangesReadyIsReported) {
  Peer observer(m_instance, [] { throw std::runtime_error("no"); });
  Peer writer(m_instance);
  ::testing::internal::CaptureStderr();
  // The exception must not reach the writer, whose write still counts as accepted.
  EXPECT_TRUE(writer.Set("/x", Value::MakeDouble(1)));
  // The text can be read at once because the callback runs within Set, on this thread.
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("korvo: change callback of a peer threw: no"), std::string::npos);
  // The failed callback does not cost the observer its change, which is still queued.
  EXPECT_EQ(Describe(observer.TakeChanges()), std::vector<std::string>{"/x=1"});
}

TEST_F(InstanceTest, PeersOfADestroyedInstanceAreDetached) {
  Peer peer(m_instance);
  // Whether the wait begins before or after the instance goes, it has to end with no changes.
  std::thread waiter([&] { EXPECT_TRUE(peer.WaitForChanges(kTimeout).empty()); });
  auto start = std::chrono::steady_clock::now();
  DestroyInstance(m_instance);
  waiter.join();
  // Finishing sooner than the timeout shows that the destruction ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
  EXPECT_FALSE(peer.IsAttached());
  EXPECT_FALSE(peer.Set("/x", Value::MakeDouble(1)));
  // Attaching through a handle that is no longer valid gives a detached peer, not an error.
  Peer late(m_instance);
  EXPECT_FALSE(late.IsAttached());
}

// Several peers and local writers at once: every peer ends with the store's final values and
// the listeners see every peer write.
TEST_F(InstanceTest, ConcurrentWritersConverge) {
  constexpr int kPeers = 4;
  constexpr int kLocals = 2;
  constexpr int kWrites = 500;
  for (int p = 0; p < kPeers; ++p) {
    AddEntryListener(Entry("/peer/" + std::to_string(p)), m_recorder.Listener(),
                     KORVO_NOTIFY_UPDATE);
  }
  Peer observer(m_instance);
  std::map<std::string, double> seen;
  // Folds updates into the map in the order given, so a later value replaces an earlier one.
  auto take = [&](std::vector<EntryUpdate> updates) {
    for (auto& update : updates) seen[update.key] = update.value->GetDouble();
  };
  take(observer.TakeSnapshot());

  std::vector<std::thread> threads;
  for (int p = 0; p < kPeers; ++p) {
    // `p` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, p] {
      Peer peer(m_instance);
      for (int i = 1; i <= kWrites; ++i) {
        peer.Set("/peer/" + std::to_string(p), Value::MakeDouble(i));
        // All four peers write this key, so each one also has changes from the others arriving in
        // its queue.
        peer.Set("/shared", Value::MakeDouble(i));
        // Empties the peer's own queue while the others are filling it.
        peer.TakeChanges();
      }
    });
  }
  for (int l = 0; l < kLocals; ++l) {
    threads.emplace_back([&, l] {
      EntryHandle entry = GetEntry(m_instance, "/local/" + std::to_string(l));
      for (int i = 1; i <= kWrites; ++i) {
        SetEntryTypeValue(entry, Value::MakeDouble(i));
        // Most local writes stay unflushed for a while, so the flushes of both local threads mix
        // with the peers' direct writes.
        if (i % 10 == 0) Flush(m_instance);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Once the writers have ended, one flush sends what is still pending, so the take below can
  // reach the final state.
  Flush(m_instance);
  take(observer.TakeChanges());

  for (const EntryInfo& info : GetEntries(m_instance)) {
    EXPECT_EQ(seen[info.key], info.value->GetDouble()) << info.key;
  }
  EXPECT_EQ(seen["/peer/0"], kWrites);
  EXPECT_EQ(seen["/local/1"], kWrites);
  auto calls = m_recorder.WaitForCalls(kPeers * kWrites);
  // Listener calls are not coalesced: 4 peers with 500 writes each give exactly 2000.
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kPeers * kWrites));
  // Despite the many writing threads, the listener calls ran one at a time.
  EXPECT_FALSE(m_recorder.Overlapped());
}

}  // namespace
}  // namespace korvo::test
