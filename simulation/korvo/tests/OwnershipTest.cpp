// Whose entries are whose: tables in which the instance's own code publishes are closed to
// new keys from peers, with the nearest key suggested; peers delete what peers created.
#include "TestSupport.h"

namespace korvo::test {
namespace {

using Status = WriteResult::Status;

// An extension's table as the instance's own code publishes it, beside what a peer made.
class OwnershipTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    for (const char* key : {"/ext/table/enabled?", "/ext/table/mode/auto?", "/top"}) {
      SetEntryTypeValue(Entry(key), Value::MakeBoolean(true));
    }
    // Looked up without a value: closes nothing, and is no entry a peer can write over.
    Entry("/lookup/only");
    Flush(m_instance);
    m_creatorPeer = std::make_unique<Peer>(m_instance);
    ASSERT_TRUE(Creator().Set("/ext/made", Value::MakeDouble(1)));
  }
  void TearDown() override {
    m_creatorPeer.reset();
    InstanceTest::TearDown();
  }

  Peer& Creator() { return *m_creatorPeer; }
  std::unique_ptr<Peer> m_creatorPeer;
};

struct ClosedCase {
  const char* name;
  std::vector<std::string> keys;  // written in one batch
  Status status;
  std::size_t entry = 0;  // for kClosed: the entry refused, its table and the suggestion
  std::string table = "";
  std::string suggestion = "";
  friend void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }
};

class Closed : public OwnershipTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(Closed, NewKeysInAnExtensionsTableAreRefused) {
  const ClosedCase& c = GetParam();
  std::vector<EntryUpdate> batch;
  for (const std::string& key : c.keys) batch.push_back({key, Value::MakeBoolean(false)});
  Peer writer(m_instance);
  const WriteResult checked = writer.Check(batch);
  const WriteResult written = writer.Write(batch);
  for (const WriteResult& result : {checked, written}) {
    EXPECT_EQ(result.status, c.status);
    if (c.status != Status::kClosed) continue;
    EXPECT_EQ(result.entry, c.entry);
    EXPECT_EQ(result.key, c.keys[c.entry]);
    EXPECT_EQ(result.table, c.table);
    EXPECT_EQ(result.suggestion, c.suggestion);
  }
  if (c.status != Status::kWritten) {
    // Refused whole: nothing of the batch was written.
    for (const std::string& key : c.keys) {
      const auto value = GetEntryValue(Entry(key));
      EXPECT_TRUE(!value || value->GetBoolean()) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Closed,
    ::testing::Values(
        ClosedCase{"ExistingEntry", {"/ext/table/enabled?"}, Status::kWritten},
        ClosedCase{"TypoOfAnEntry",
                   {"/ext/table/enabled"},
                   Status::kClosed,
                   0,
                   "/ext/table/",
                   "/ext/table/enabled?"},
        // The outermost closed table is named, and its whole depth is closed.
        ClosedCase{"TypoOfASubTable",
                   {"/ext/table/mod/auto?"},
                   Status::kClosed,
                   0,
                   "/ext/table/",
                   "/ext/table/mode/auto?"},
        ClosedCase{
            "DeeperThanAnyEntry", {"/ext/table/mode/x/y/z"}, Status::kClosed, 0, "/ext/table/", ""},
        ClosedCase{
            "NothingClose", {"/ext/table/something_else"}, Status::kClosed, 0, "/ext/table/", ""},
        ClosedCase{"ABatchWithOneRefusedKey",
                   {"/ext/table/enabled?", "/ext/table/enabeld?"},
                   Status::kClosed,
                   1,
                   "/ext/table/",
                   "/ext/table/enabled?"},
        // A table is a whole component: /ext/tables/ is not /ext/table/.
        ClosedCase{"ASiblingWithTheSameStart", {"/ext/tables/x"}, Status::kWritten},
        // Only the tables that hold published entries close: /ext/ holds none itself.
        ClosedCase{"TheTableAbove", {"/ext/other"}, Status::kWritten},
        // The root table holds "/top" but is never closed.
        ClosedCase{"TheRoot", {"/new"}, Status::kWritten},
        // A key only looked up is no entry: a write creates it, in an open table.
        ClosedCase{"LookedUpKey", {"/lookup/only"}, Status::kWritten}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(OwnershipTest, ClosedTableOfNamesTheOutermostClosedTable) {
  EXPECT_EQ(ClosedTableOf(m_instance, "/ext/table/mode/auto?"), "/ext/table/");
  EXPECT_EQ(ClosedTableOf(m_instance, "/ext/table/new"), "/ext/table/");
  EXPECT_EQ(ClosedTableOf(m_instance, "/ext/made"), "");
  EXPECT_EQ(ClosedTableOf(m_instance, "/top"), "");
  EXPECT_EQ(ClosedTableOf(m_instance, "not a key"), "");
}

TEST_F(OwnershipTest, ADeletionReachesEveryPeerButNoListener) {
  ASSERT_NE(AddEntryListener(Entry("/ext/made"), m_recorder.Listener(), KORVO_NOTIFY_UPDATE), 0u);
  Peer other(m_instance);
  Peer narrow(m_instance);
  narrow.Subscribe({"/elsewhere/"});
  Creator().TakeChanges();
  const DeleteResult deleted = Creator().Delete("/ext/made");
  EXPECT_TRUE(deleted);
  EXPECT_EQ(deleted.count, 1u);
  EXPECT_EQ(GetEntryValue(Entry("/ext/made")), nullptr);
  EXPECT_TRUE(GetEntries(m_instance, "/ext/made").empty());
  EXPECT_EQ(Describe(other.TakeChanges()), std::vector<std::string>{"/ext/made deleted"});
  // The deleter learns of it too: a prefix may have held entries it never saw.
  EXPECT_EQ(Describe(Creator().TakeChanges()), std::vector<std::string>{"/ext/made deleted"});
  EXPECT_TRUE(narrow.TakeChanges().empty());
  Sync(Creator());
  EXPECT_EQ(m_recorder.Calls().size(), 0u);
  other.TakeChanges();

  // Deleted and written again before another peer takes it: the value, as any change.
  ASSERT_TRUE(Creator().Set("/ext/made", Value::MakeDouble(2)));
  ASSERT_TRUE(Creator().Delete("/ext/made"));
  ASSERT_TRUE(Creator().Set("/ext/made", Value::MakeDouble(3)));
  EXPECT_EQ(Describe(other.TakeChanges()), std::vector<std::string>{"/ext/made=3"});
}

TEST_F(OwnershipTest, WhatCannotBeDeleted) {
  const DeleteResult missing = Creator().Delete("/ext/mad");
  EXPECT_EQ(missing.status, DeleteResult::Status::kNoEntry);
  EXPECT_EQ(missing.suggestion, "/ext/made");
  EXPECT_EQ(Creator().Delete("/lookup/only").status, DeleteResult::Status::kNoEntry);
  EXPECT_EQ(Creator().Delete("/ext/table/enabled?").status, DeleteResult::Status::kPublished);
  EXPECT_TRUE(GetEntryValue(Entry("/ext/table/enabled?")));
  EXPECT_EQ(Creator().Delete("no/slash").status, DeleteResult::Status::kInvalid);
  ASSERT_TRUE(Creator().Delete("/ext/made"));
  EXPECT_EQ(Creator().Delete("/ext/made").status, DeleteResult::Status::kNoEntry);

  const InstanceHandle gone = CreateInstance();
  DestroyInstance(gone);
  EXPECT_EQ(Peer(gone).Delete("/x").status, DeleteResult::Status::kDetached);
}

TEST_F(OwnershipTest, APrefixDeletesWhatPeersCreatedAndKeepsThePublished) {
  // A peer's entry under a closed table: made before the table was, and deleted all the same.
  Peer early(m_instance);
  ASSERT_TRUE(early.Set("/ext/z/early", Value::MakeDouble(1)));
  SetEntryTypeValue(Entry("/ext/z/own"), Value::MakeDouble(1));
  ASSERT_TRUE(early.Set("/ext/y", Value::MakeDouble(1)));
  early.TakeChanges();
  const DeleteResult deleted = early.DeletePrefix("/ext/");
  EXPECT_TRUE(deleted);
  EXPECT_EQ(deleted.count, 3u);
  std::vector<std::string> left;
  for (const EntryInfo& entry : GetEntries(m_instance, "/ext/")) left.push_back(entry.key);
  EXPECT_EQ(left, (std::vector<std::string>{"/ext/table/enabled?", "/ext/table/mode/auto?",
                                            "/ext/z/own"}));
  EXPECT_EQ(
      Describe(early.TakeChanges()),
      (std::vector<std::string>{"/ext/made deleted", "/ext/z/early deleted", "/ext/y deleted"}));
  const DeleteResult none = early.DeletePrefix("/nothing/");
  EXPECT_TRUE(none);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(early.DeletePrefix("bad").status, DeleteResult::Status::kInvalid);
}

TEST_F(InstanceTest, DeletingFreesAPlaceAndDeletedRecordsAreBounded) {
  ASSERT_TRUE(SetInstanceLimits(m_instance, {.maxEntries = 2}));
  Peer peer(m_instance);
  ASSERT_TRUE(peer.Set("/a", Value::MakeDouble(1)));
  ASSERT_TRUE(peer.Set("/b", Value::MakeDouble(1)));
  EXPECT_EQ(peer.Write({{{"/c", Value::MakeDouble(1)}}}).status,
            WriteResult::Status::kTooManyEntries);
  ASSERT_TRUE(peer.Delete("/a"));
  EXPECT_TRUE(peer.Set("/c", Value::MakeDouble(1)));
  ASSERT_TRUE(peer.Delete("/b"));
  // Two records are kept without a value now: no new key that could be deleted in turn, but
  // a deleted key comes back.
  const WriteResult refused = peer.Write({{{"/d", Value::MakeDouble(1)}}});
  EXPECT_EQ(refused.status, WriteResult::Status::kTooManyDeleted);
  EXPECT_EQ(refused.limit, 2u);
  EXPECT_TRUE(peer.Set("/a", Value::MakeDouble(2)));
}

}  // namespace
}  // namespace korvo::test
