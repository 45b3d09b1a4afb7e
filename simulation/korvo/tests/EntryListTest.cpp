// Entry lists: entries listed once and read part by part later, each part with the values of
// when it is read; a peer's snapshot read that way, and what it does to the peer's changes.
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace korvo::test {
namespace {

std::vector<std::string> KeysOf(const std::vector<EntryInfo>& entries) {
  std::vector<std::string> keys;
  for (const EntryInfo& entry : entries) keys.push_back(entry.key);
  return keys;
}

TEST_F(InstanceTest, AListIsReadInPartsInKeyOrderWithTheValuesOfTheirTime) {
  // 8 bytes of value and 4 of key: 12 bytes an entry of /l/.
  for (const char* key : {"/l/c", "/l/a", "/l/d", "/l/b", "/lx", "/m/a"}) {
    SetEntryTypeValue(Entry(key), Value::MakeDouble(1));
  }
  Entry("/l/no_value");
  EntryList list = ListEntries(m_instance, "/l/");
  EXPECT_EQ(list.Size(), 4u);
  // Written and created after the listing.
  SetEntryTypeValue(Entry("/l/c"), Value::MakeDouble(2));
  SetEntryTypeValue(Entry("/l/aa"), Value::MakeDouble(2));

  std::vector<std::vector<std::string>> parts;
  std::vector<double> values;
  while (!list.IsEmpty()) {
    const auto part = ReadEntries(m_instance, list, 20);
    parts.push_back(KeysOf(part));
    for (const EntryInfo& entry : part) values.push_back(entry.value->GetDouble());
  }
  // Up to the entry that reaches 20 bytes: two of them a part.
  EXPECT_EQ(parts, (std::vector<std::vector<std::string>>{{"/l/a", "/l/b"}, {"/l/c", "/l/d"}}));
  EXPECT_EQ(values, (std::vector<double>{1, 1, 2, 1}));
  EXPECT_TRUE(ReadEntries(m_instance, list, 20).empty());

  // At least one entry a part, however small the part; nothing of an instance that is gone.
  list = ListEntries(m_instance);
  EXPECT_EQ(ReadEntries(m_instance, list, 0).size(), 1u);
  EXPECT_TRUE(ReadEntries(0, list, SIZE_MAX).empty());
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_TRUE(ListEntries(0).IsEmpty());
}

// A snapshot read part by part carries each entry's latest value, and the changes that follow
// it never bring an older one: an untaken change of an entry that a part has carried is
// dropped, one made after the part stays.
TEST_F(InstanceTest, ASnapshotReadInPartsIsNeverFollowedByAnOlderValue) {
  for (int i = 0; i < 4; ++i) {
    SetEntryTypeValue(Entry("/s/" + std::to_string(i)), Value::MakeDouble(0));
  }
  Flush(m_instance);
  Peer peer(m_instance);
  Peer writer(m_instance);
  EntryList snapshot = peer.TakeSnapshotList();
  EXPECT_TRUE(peer.TakeSnapshotList().IsEmpty());
  ASSERT_TRUE(writer.Set("/s/2", Value::MakeDouble(1)));
  EXPECT_EQ(Describe(peer.ReadEntries(snapshot, 0)), std::vector<std::string>{"/s/0=0"});
  ASSERT_TRUE(writer.Set("/s/0", Value::MakeDouble(1)));
  // A local write not flushed yet shows in the part; its flush brings it again.
  SetEntryTypeValue(Entry("/s/3"), Value::MakeDouble(2));
  ASSERT_TRUE(writer.Set("/s/3", Value::MakeDouble(1)));
  SetEntryTypeValue(Entry("/s/3"), Value::MakeDouble(2));
  EXPECT_EQ(Describe(peer.ReadEntries(snapshot, SIZE_MAX)),
            (std::vector<std::string>{"/s/1=0", "/s/2=1", "/s/3=2"}));
  EXPECT_TRUE(snapshot.IsEmpty());
  EXPECT_EQ(Describe(peer.TakeChanges()), std::vector<std::string>{"/s/0=1"});
  Flush(m_instance);
  EXPECT_EQ(Describe(peer.TakeChanges()), std::vector<std::string>{"/s/3=2"});
}

// A marker behind changes that a snapshot part has carried since comes back without waiting
// for a take of them.
TEST_F(InstanceTest, AMarkerBehindChangesCarriedByASnapshotComesBack) {
  SetEntryTypeValue(Entry("/m/a"), Value::MakeDouble(0));
  Flush(m_instance);
  Peer peer(m_instance);
  Peer writer(m_instance);
  EntryList snapshot = peer.TakeSnapshotList();
  ASSERT_TRUE(writer.Set("/m/a", Value::MakeDouble(1)));
  ASSERT_TRUE(peer.Mark(7));
  ASSERT_TRUE(WaitUntil([&] {
    peer.ReadEntries(snapshot, SIZE_MAX);
    return !peer.TakeMarkers().empty();
  }));
  EXPECT_TRUE(peer.TakeChanges().empty());
}

}  // namespace
}  // namespace korvo::test
