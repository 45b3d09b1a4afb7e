// Destroying instances while listeners run and peers write.
#include "TestSupport.h"

namespace korvo::test {
namespace {

// Destroying an instance with writers, listeners and peers active stops every callback
// before it returns and detaches every peer.
TEST(Lifecycle, DestroyWithActiveListenersAndPeers) {
  // The race between the writers and the destruction falls differently each time, so it is
  // repeated on a fresh instance.
  for (int round = 0; round < 20; ++round) {
    InstanceHandle instance = CreateInstance();
    ASSERT_NE(instance, 0u);
    // The listeners copy these pointers, which keeps the counters valid however late a callback
    // runs and lets the use count below show whether the callbacks still exist.
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    for (const char* key : {"/a", "/b"}) {
      AddEntryListener(
          GetEntry(instance, key),
          [destroyed, late, calls](const EntryNotification&) {
            ++*calls;
            std::this_thread::yield();
            // Counts a callback still running once DestroyInstance has returned. The yield before
            // it gives the destroying thread a chance to get in between.
            if (*destroyed) ++*late;
          },
          KORVO_NOTIFY_UPDATE);
    }
    auto ready = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> peerWriters;
    // `key` is captured by value because the loop variable changes while the thread runs. The rest
    // is by reference and lasts until the joins.
    for (const char* key : {"/a", "/b"}) {
      peerWriters.emplace_back([&, key] {
        Peer peer(instance, [ready] { ++*ready; });
        // Runs until the instance is destroyed and the write fails.
        for (int i = 0; peer.Set(key, Value::MakeDouble(i)); ++i) peer.TakeChanges();
        EXPECT_FALSE(peer.IsAttached());
      });
    }
    std::atomic<bool> stop{false};
    std::thread localWriter([&] {
      EntryHandle entry = GetEntry(instance, "/local");
      for (int i = 0; !stop; ++i) {
        SetEntryTypeValue(entry, Value::MakeDouble(i));
        Flush(instance);
      }
    });
    // Destruction should strike in the middle of the traffic, so it waits until callbacks are
    // running.
    ASSERT_TRUE(WaitUntil([&] { return *calls > 10; }));
    DestroyInstance(instance);
    *destroyed = true;
    // The count was 3: this pointer and one copy in each of the two listeners. Back at 1, both
    // callbacks have been destroyed and not just stopped.
    EXPECT_EQ(destroyed.use_count(), 1) << round;
    for (auto& writer : peerWriters) writer.join();
    // The local writer uses calls that report nothing on a dead instance, so it needs this flag to
    // end; the peer writers end when Set fails.
    stop = true;
    localWriter.join();
    EXPECT_EQ(*late, 0) << round;
    EXPECT_EQ(GetEntry(instance, "/a"), 0u);
  }
}

TEST(Lifecycle, DestroyWaitsForTheRunningListener) {
  InstanceHandle instance = CreateInstance();
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  AddEntryListener(
      GetEntry(instance, "/x"),
      [&](const EntryNotification&) {
        started = true;
        WaitUntil([&] { return release.load(); });
        finished = true;
      },
      KORVO_NOTIFY_UPDATE);
  Peer peer(instance);
  ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(1)));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  // The listener is known to be running by now, so DestroyInstance has to wait for it. That wait
  // also keeps the captured locals valid for the callback.
  std::thread destroyer([&] {
    DestroyInstance(instance);
    EXPECT_TRUE(finished);
  });
  release = true;
  destroyer.join();
}

// From its own listener, destroying returns at once; the thread ends after the listener.
TEST(Lifecycle, DestroyFromInsideItsOwnListener) {
  InstanceHandle instance = CreateInstance();
  // Shared and not local, because a destroy from inside the listener cannot wait for it, so the
  // callback may still be finishing when the test ends.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 2; ++i) {
    AddEntryListener(
        GetEntry(instance, "/x"),
        [instance, calls, returned](const EntryNotification&) {
          ++*calls;
          DestroyInstance(instance);
          *returned = true;
        },
        KORVO_NOTIFY_UPDATE);
  }
  Peer peer(instance);
  Peer other(instance);
  ASSERT_TRUE(peer.Set("/x", Value::MakeDouble(1)));
  ASSERT_TRUE(WaitUntil([&] { return returned->load(); }));
  EXPECT_TRUE(WaitUntil([&] { return !other.IsAttached(); }));
  EXPECT_FALSE(peer.Set("/x", Value::MakeDouble(2)));
  // Two listeners were registered on /x. The first one destroyed the instance, so the second must
  // not be called for the same write.
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(GetEntry(instance, "/x"), 0u);
}

}  // namespace
}  // namespace korvo::test
