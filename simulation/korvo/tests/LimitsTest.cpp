// An instance's limits on what its peers write, taking changes in parts, and back-pressure
// from slow listeners.
#include <string>

#include "TestSupport.h"

namespace korvo::test {
namespace {

using Status = WriteResult::Status;

struct LimitCase {
  const char* name;
  std::string hostValue;  // what the host's own entry "/h" holds before the peer writes
  std::vector<EntryUpdate> updates;
  Status expected;
  // Keys the host looks up (as a listener's or a probe's) without writing them: entries that
  // hold no value, which a client does not see.
  std::vector<std::string> lookedUp = {};
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class Limits : public InstanceTest, public ::testing::WithParamInterface<LimitCase> {};

// At most 3 entries and 40 bytes. "/h" holding "xxxx" counts 14 bytes: 2 of key, 8 for a
// value, 4 of string; "/s" holding 16 bytes of string then fills the 40.
TEST_P(Limits, ABatchPastAnyLimitIsRefusedWhole) {
  const LimitCase& c = GetParam();
  ASSERT_TRUE(SetInstanceLimits(m_instance, {.maxEntries = 3, .maxBytes = 40}));
  SetEntryTypeValue(Entry("/h"), Value::MakeString(c.hostValue));
  for (const std::string& key : c.lookedUp) Entry(key);
  Peer writer(m_instance);
  Peer observer(m_instance);
  observer.TakeSnapshot();

  const WriteResult result = writer.Write(c.updates);
  EXPECT_EQ(result.status, c.expected);
  const std::size_t limit = c.expected == Status::kTooManyEntries ? 3
                            : c.expected == Status::kTooManyBytes ? 40
                                                                  : 0;
  EXPECT_EQ(result.limit, limit);
  if (c.expected != Status::kWritten) {
    EXPECT_TRUE(observer.TakeChanges().empty());
    ASSERT_EQ(GetEntries(m_instance).size(), 1u);
    EXPECT_EQ(GetEntries(m_instance)[0].value->GetString(), c.hostValue);
    // The refused batch's new keys took no room.
    if (c.expected == Status::kTooManyEntries) {
      EXPECT_TRUE(writer.Set(
          std::vector<EntryUpdate>{{"/y", Value::MakeDouble(1)}, {"/z", Value::MakeDouble(1)}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    PeerSet, Limits,
    ::testing::Values(
        LimitCase{"UnderBoth", "xxxx", {{"/a", Value::MakeDouble(1)}}, Status::kWritten},
        LimitCase{"OneEntryTooMany",
                  "",
                  {{"/a", Value::MakeDouble(1)},
                   {"/b", Value::MakeDouble(1)},
                   {"/c", Value::MakeDouble(1)}},
                  Status::kTooManyEntries},
        LimitCase{"ARepeatedNewKeyCountsOnce",
                  "",
                  {{"/a", Value::MakeDouble(1)},
                   {"/a", Value::MakeDouble(2)},
                   {"/b", Value::MakeDouble(3)}},
                  Status::kWritten},
        LimitCase{"OneByteTooMany",
                  "xxxx",
                  {{"/s", Value::MakeString(std::string(17, 'x'))}},
                  Status::kTooManyBytes},
        LimitCase{"ExactlyAtTheByteLimit",
                  "xxxx",
                  {{"/s", Value::MakeString(std::string(16, 'x'))}},
                  Status::kWritten},
        LimitCase{"JudgedByWhatTheBatchLeaves",
                  "xxxx",
                  {{"/s", Value::MakeString(std::string(40, 'x'))}, {"/s", Value::MakeString("y")}},
                  Status::kWritten},
        LimitCase{"GrowingPastTheBytesInABatch",
                  "xxxx",
                  {{"/s", Value::MakeString("y")}, {"/s", Value::MakeString(std::string(17, 'x'))}},
                  Status::kTooManyBytes},
        // The host's own writes count, so that the host's data leaves less room for peers.
        LimitCase{"HostPastTheLimitLeavesNoRoom",
                  std::string(50, 'x'),
                  {{"/a", Value::MakeBoolean(true)}},
                  Status::kTooManyBytes},
        LimitCase{"ShrinkingIsTakenWhenPastTheLimit",
                  std::string(50, 'x'),
                  {{"/h", Value::MakeString("y")}},
                  Status::kWritten},
        // Only entries that hold a value count: a client that sees two has room for one more.
        LimitCase{"LookedUpKeysTakeNoRoom",
                  "",
                  {{"/a", Value::MakeDouble(1)}, {"/b", Value::MakeDouble(1)}},
                  Status::kWritten,
                  {"/p", "/q"}},
        LimitCase{"WritingALookedUpKeyFillsAPlace",
                  "",
                  {{"/p", Value::MakeDouble(1)}, {"/a", Value::MakeDouble(1)}},
                  Status::kWritten,
                  {"/p"}},
        LimitCase{"WritingLookedUpKeysPastTheLimit",
                  "",
                  {{"/p", Value::MakeDouble(1)},
                   {"/q", Value::MakeDouble(1)},
                   {"/a", Value::MakeDouble(1)}},
                  Status::kTooManyEntries,
                  {"/p", "/q"}},
        LimitCase{"InvalidKey", "", {{"nope", Value::MakeDouble(1)}}, Status::kInvalid}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(InstanceTest, LimitsDefaultAndAreKeptPerInstance) {
  const InstanceLimits defaults = GetInstanceLimits(m_instance);
  EXPECT_EQ(defaults.maxEntries, 10000u);
  EXPECT_EQ(defaults.maxBytes, 64u * 1024 * 1024);
  const InstanceHandle other = CreateInstance();
  ASSERT_TRUE(SetInstanceLimits(other, {.maxEntries = 1}));
  EXPECT_EQ(GetInstanceLimits(other).maxEntries, 1u);
  EXPECT_EQ(GetInstanceLimits(m_instance).maxEntries, 10000u);
  DestroyInstance(other);
  EXPECT_FALSE(SetInstanceLimits(other, {}));
}

TEST_F(InstanceTest, TakeChangesInPartsLeavesTheRestCoalescing) {
  std::atomic<int> ready{0};
  Peer observer(m_instance, [&] { ++ready; });
  Peer writer(m_instance);
  // Each change is 10 bytes: a key of 2, a double of 8.
  for (const char* key : {"/a", "/b", "/c", "/d"})
    ASSERT_TRUE(writer.Set(key, Value::MakeDouble(1)));
  ASSERT_EQ(ready, 1);

  EXPECT_EQ(Describe(observer.TakeChanges(15)), (std::vector<std::string>{"/a=1", "/b=1"}));
  EXPECT_EQ(ready, 2);  // told again about the rest
  ASSERT_TRUE(writer.Set("/c", Value::MakeDouble(2)));
  ASSERT_TRUE(writer.Set("/a", Value::MakeDouble(2)));
  EXPECT_EQ(Describe(observer.TakeChanges(1)), std::vector<std::string>{"/c=2"});
  EXPECT_EQ(Describe(observer.TakeChanges()), (std::vector<std::string>{"/d=1", "/a=2"}));
  EXPECT_EQ(ready, 3);
}

// A listener that waits on a gate stands for one that sleeps.
class Backlog : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(SetInstanceLimits(m_instance, {.maxBacklog = 4}));
    AddEntryListener(
        Entry("/slow"),
        [this](const EntryNotification&) {
          std::unique_lock lock(m_mutex);
          m_gateChanged.wait(lock, [&] { return m_open; });
        },
        KORVO_NOTIFY_UPDATE);
  }
  void TearDown() override {
    Open();
    InstanceTest::TearDown();
  }

  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_gateChanged.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_gateChanged;
  bool m_open = false;
};

TEST_F(Backlog, PeersPauseWhileListenersLagAndResumeOnceTheyCatchUp) {
  std::atomic<int> drained{0};
  Peer writer(m_instance, {}, [&] { ++drained; });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.Set("/slow", Value::MakeDouble(i)));
  EXPECT_FALSE(writer.PauseForBacklog());  // 4 waiting: at the bound, not past it
  ASSERT_TRUE(writer.Set("/slow", Value::MakeDouble(4)));
  EXPECT_EQ(GetListenerBacklog(m_instance), 5u);
  EXPECT_TRUE(writer.PauseForBacklog());
  EXPECT_TRUE(writer.PauseForBacklog());  // still one wake-up

  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(drained, 0);
  Open();
  ASSERT_TRUE(WaitUntil([&] { return drained > 0; }));
  EXPECT_LE(GetListenerBacklog(m_instance), 2u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(drained, 1);
  EXPECT_FALSE(writer.PauseForBacklog());
}

TEST_F(Backlog, PausedPeersResumeWhenTheInstanceGoes) {
  std::atomic<int> drained{0};
  Peer writer(m_instance, {}, [&] { ++drained; });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(writer.Set("/slow", Value::MakeDouble(i)));
  ASSERT_TRUE(writer.PauseForBacklog());
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    Open();
  });
  DestroyInstance(m_instance);
  opener.join();
  EXPECT_EQ(drained, 1);
  EXPECT_FALSE(writer.PauseForBacklog());
}

}  // namespace
}  // namespace korvo::test
