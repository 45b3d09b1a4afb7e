// Keys, tables, entries, values and invalid handles.
#include <cmath>
#include <limits>
#include <set>

#include "TestSupport.h"

namespace korvo::test {
namespace {

// One key and the verdict IsValidKey must give on it. googletest finds PrintTo through
// argument-dependent lookup, so it has to stay a friend in this scope; without it the struct would
// be printed as raw bytes.
struct KeyCase {
  std::string key;
  bool valid;
  // Short and free of control characters, since it becomes part of the test's name.
  friend void PrintTo(const KeyCase& c, std::ostream* os) {
    // Only the two keys at the length limit take this path. "/" and 1023 letters print as "1024
    // bytes", which also tells that row from its neighbour of 1025.
    if (c.key.size() > 40) {
      *os << c.key.size() << " bytes";
      return;
    }
    // Where char is signed, a byte such as 0xC3 is negative, fails the first comparison and lands
    // in the escape branch. The mask then drops the sign extension, so it prints as \xc3 and not
    // as \xffffffc3. std::dec puts the stream back for whatever is printed next.
    for (char ch : c.key) {
      if (ch >= 0x20 && ch < 0x7F) {
        *os << ch;
      } else {
        *os << "\\x" << std::hex << (static_cast<unsigned>(ch) & 0xFF) << std::dec;
      }
    }
  }
};

// IsValidKey is a plain function of the string, so this fixture creates no instance.
class KeyValidity : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyValidity, MatchesRule) { EXPECT_EQ(IsValidKey(GetParam().key), GetParam().valid); }

// The rows pin the rule down: a leading slash, no empty part between or after slashes, well-formed
// UTF-8, no ASCII control character and at most 1024 bytes, the slash included. The key with a NUL
// inside is built with its length of 4; from the literal alone the string would end at "/a", which
// is a valid key, and the row would fail.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyValidity,
    ::testing::Values(
        KeyCase{"/a", true}, KeyCase{"/sim/DS_CONTROL/mode/enabled?", true},
        KeyCase{"/with space/and.dots", true}, KeyCase{"", false}, KeyCase{"/", false},
        KeyCase{"a", false}, KeyCase{"a/b", false}, KeyCase{"/a/", false}, KeyCase{"//a", false},
        KeyCase{"/a//b", false}, KeyCase{"/\xC3\xA9t\xC3\xA9", true},
        KeyCase{"/\xF0\x9F\x98\x80", true}, KeyCase{"/\xC3", false},  // truncated sequence
        KeyCase{"/\xC0\xAF", false},                                  // overlong
        KeyCase{"/\xE0\x80\xAF", false},                              // overlong
        KeyCase{"/\xED\xA0\x80", false},                              // surrogate
        KeyCase{"/\xF4\x90\x80\x80", false},                          // above U+10FFFF
        KeyCase{"/\xFF", false}, KeyCase{"/\x80", false}, KeyCase{"/a\nb", false},
        KeyCase{"/a\tb", false}, KeyCase{"/x\n/sim/DS_CONTROL/mode/enabled?\tboolean\ttrue", false},
        KeyCase{"/\x1b[2J", false}, KeyCase{"/a\x7f", false},
        KeyCase{std::string("/a\0b", 4), false}, KeyCase{"/a\x1f", false},
        KeyCase{"/a\x20\x7e", true}, KeyCase{"/\xC2\x80", true},  // U+0080 is no ASCII control
        KeyCase{"/" + std::string(1023, 'k'), true}, KeyCase{"/" + std::string(1024, 'k'), false}));

// The parts of a path and the key they must join to. An empty expectedKey marks parts that give no
// usable entry, so such a row tests the refusal and not the joining.
struct TableCase {
  std::string table;
  std::string subTable;  // empty: the entry is in `table` itself
  std::string entry;
  std::string expectedKey;  // empty: the entry key is invalid
  friend void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.table << " " << c.subTable << " " << c.entry;
  }
};

// InstanceTest is already a googletest fixture, so only the parameter interface is added. Deriving
// from TestWithParam as well would bring in ::testing::Test a second time and make its members
// ambiguous.
class TableKeys : public InstanceTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TableKeys, JoinPathsAndGiveOneHandlePerKey) {
  const TableCase& c = GetParam();
  // The KorvoInstance is a temporary that ends with this statement. The table is used long after
  // it, so it must know its instance by itself, which the handle comparison below checks.
  std::shared_ptr<Korvo> table = KorvoInstance(m_instance).GetTable(c.table);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetInstance().GetHandle(), m_instance);
  // From here on `table` is the innermost table, whether or not there is a sub-table, so the entry
  // checks serve both kinds of row.
  if (!c.subTable.empty()) {
    table = table->GetSubTable(c.subTable);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetInstance().GetHandle(), m_instance);
  }
  EntryHandle entry = table->GetEntry(c.entry).GetHandle();
  // A bad path shows only here: GetTable and GetSubTable still return tables for it, and GetEntry
  // gives handle 0. A write through 0 must be dropped and not create an entry with a value.
  if (c.expectedKey.empty()) {
    EXPECT_EQ(entry, 0u);
    SetEntryTypeValue(entry, Value::MakeDouble(1));
    EXPECT_TRUE(GetEntries(m_instance).empty());
    return;
  }
  ASSERT_NE(entry, 0u);
  EXPECT_EQ(GetEntryName(entry), c.expectedKey);
  // Asking again, through the table or by the full key, must find the same entry. If each request
  // made a new handle, a value written through one would be missing when read through another.
  EXPECT_EQ(table->GetEntry(c.entry).GetHandle(), entry);
  EXPECT_EQ(GetEntry(m_instance, c.expectedKey), entry);
}

// A slash goes before each part, which explains the refusals. An empty table with entry "x" would
// give "//x", table "/sim" would give "//sim/x", and an empty entry would leave "/sim/" with a
// slash at its end. The last row has a byte that is not valid UTF-8 in the sub-table, and it is
// still the entry that is refused.
INSTANTIATE_TEST_SUITE_P(
    Tables, TableKeys,
    ::testing::Values(TableCase{"sim", "DS_CONTROL", "timing_hz", "/sim/DS_CONTROL/timing_hz"},
                      TableCase{"sim", "", "x", "/sim/x"}, TableCase{"a/b", "c", "d", "/a/b/c/d"},
                      TableCase{"", "", "x", ""}, TableCase{"sim", "", "", ""},
                      TableCase{"sim", "", "/x", ""}, TableCase{"/sim", "", "x", ""},
                      TableCase{"sim", "bad\xFF", "x", ""}));

// Each chain of calls asks for its tables anew, so the equal handles come from the key and not
// from sharing one table object.
TEST_F(InstanceTest, TablesForTheSameKeyShareEntries) {
  auto first = KorvoInstance(m_instance).GetTable("sim")->GetSubTable("DS_CONTROL");
  auto second = KorvoInstance(m_instance).GetTable("sim")->GetSubTable("DS_CONTROL");
  EXPECT_EQ(first->GetPath(), "/sim/DS_CONTROL");
  EXPECT_EQ(first->GetEntry("timing_hz").GetHandle(), second->GetEntry("timing_hz").GetHandle());
  EXPECT_NE(first->GetEntry("timing_hz").GetHandle(), first->GetEntry("other").GetHandle());
}

// Getting an entry reserves a handle for its key but gives it no value. GetEntries lists an entry
// from its first write on, so code that walks the list may rely on a value being there.
TEST_F(InstanceTest, EntryWithoutValueIsUsableAndUnlisted) {
  EntryHandle entry = Entry("/sim/new");
  ASSERT_NE(entry, 0u);
  EXPECT_EQ(GetEntryValue(entry), nullptr);
  EXPECT_TRUE(GetEntries(m_instance).empty());

  SetEntryTypeValue(entry, Value::MakeBoolean(true));
  ASSERT_NE(GetEntryValue(entry), nullptr);
  EXPECT_TRUE(GetEntryValue(entry)->GetBoolean());
  ASSERT_EQ(GetEntries(m_instance).size(), 1u);
}

TEST_F(InstanceTest, WriteChangesTypeAndEmptyValueIsIgnored) {
  EntryHandle entry = Entry("/x");
  SetEntryTypeValue(entry, Value::MakeDouble(2.5));
  SetEntryTypeValue(entry, Value::MakeString("text"));
  ASSERT_EQ(GetEntryValue(entry)->GetType(), KORVO_STRING);
  EXPECT_EQ(GetEntryValue(entry)->GetString(), "text");

  // A null value neither clears the entry nor changes its type; the text from the write before
  // stays.
  SetEntryTypeValue(entry, nullptr);
  EXPECT_EQ(GetEntryValue(entry)->GetString(), "text");

  // A peer may change the type too, here from string to boolean, and the entry shows it as soon as
  // Set has returned, with no flush or wait between.
  Peer peer(m_instance);
  ASSERT_TRUE(peer.Set("/x", Value::MakeBoolean(false)));
  EXPECT_EQ(GetEntryValue(entry)->GetType(), KORVO_BOOLEAN);
}

TEST_F(InstanceTest, GetEntriesFiltersByPrefixAndSorts) {
  // The keys are written out of order so that the sorting shows, and each value repeats its key so
  // that the loop below can tell if a value was paired with the wrong entry.
  for (const char* key : {"/b/2", "/a/1", "/b/1", "/ab", "/c"}) {
    SetEntryTypeValue(Entry(key), Value::MakeString(key));
  }
  Entry("/b/empty");
  std::vector<std::string> keys;
  for (const EntryInfo& info : GetEntries(m_instance, "/b/")) {
    keys.push_back(info.key);
    EXPECT_EQ(info.value->GetString(), info.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"/b/1", "/b/2"}));
  // The prefix is compared as plain text and not part by part: "/a" takes in "/ab" as well as
  // "/a/1". To get only what lies below a table, the prefix needs the slash at its end, as in
  // "/b/" above.
  EXPECT_EQ(GetEntries(m_instance, "/a").size(), 2u);
  // Six entries exist by now, but /b/empty was never written and is left out.
  EXPECT_EQ(GetEntries(m_instance).size(), 5u);
}

// Each value gets a time of its own, 7, 8 and 9, so a factory that dropped or mixed up its time
// argument would be noticed. Without that argument the time is 0.
TEST(Values, FactoriesAndGetters) {
  auto boolean = Value::MakeBoolean(true, 7);
  auto number = Value::MakeDouble(-1.5, 8);
  auto text = Value::MakeString("hello", 9);

  EXPECT_EQ(boolean->GetType(), KORVO_BOOLEAN);
  EXPECT_TRUE(boolean->IsBoolean());
  EXPECT_TRUE(boolean->GetBoolean());
  EXPECT_EQ(boolean->GetTime(), 7u);
  EXPECT_EQ(number->GetType(), KORVO_DOUBLE);
  EXPECT_TRUE(number->IsDouble());
  EXPECT_EQ(number->GetDouble(), -1.5);
  EXPECT_EQ(number->GetTime(), 8u);
  EXPECT_EQ(text->GetType(), KORVO_STRING);
  EXPECT_TRUE(text->IsString());
  EXPECT_EQ(text->GetString(), "hello");
  EXPECT_EQ(text->GetTime(), 9u);
  EXPECT_EQ(Value::MakeDouble(0)->GetTime(), 0u);

  // A getter of another type gives that type's empty payload.
  EXPECT_FALSE(number->GetBoolean());
  EXPECT_FALSE(text->GetBoolean());
  EXPECT_EQ(boolean->GetDouble(), 0.0);
  EXPECT_EQ(text->GetDouble(), 0.0);
  EXPECT_EQ(boolean->GetString(), "");
  EXPECT_EQ(number->GetString(), "");
  // The array getters follow the same rule on scalars: they return an empty array and do not wrap
  // the single value in one.
  EXPECT_TRUE(text->GetBooleanArray().empty());
  EXPECT_TRUE(boolean->GetDoubleArray().empty());
  EXPECT_TRUE(number->GetStringArray().empty());
}

TEST(Values, ArrayFactoriesAndGetters) {
  auto booleans = Value::MakeBooleanArray({true, false, true}, 4);
  auto numbers = Value::MakeDoubleArray({1.5, -2}, 5);
  auto texts = Value::MakeStringArray({"a", "", "c"}, 6);
  // An empty array still has the type of its factory, which the checks on `empty` and the equality
  // cases below depend on.
  auto empty = Value::MakeDoubleArray({});

  EXPECT_EQ(booleans->GetType(), KORVO_BOOLEAN_ARRAY);
  EXPECT_TRUE(booleans->IsBooleanArray());
  EXPECT_EQ(booleans->GetBooleanArray(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(booleans->GetTime(), 4u);
  EXPECT_EQ(numbers->GetType(), KORVO_DOUBLE_ARRAY);
  EXPECT_TRUE(numbers->IsDoubleArray());
  EXPECT_EQ(numbers->GetDoubleArray(), (std::vector<double>{1.5, -2}));
  EXPECT_EQ(numbers->GetTime(), 5u);
  EXPECT_EQ(texts->GetType(), KORVO_STRING_ARRAY);
  EXPECT_TRUE(texts->IsStringArray());
  // The empty string in the middle is an element like the others and must be neither skipped nor
  // taken for the end.
  EXPECT_EQ(texts->GetStringArray(), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(texts->GetTime(), 6u);
  EXPECT_TRUE(empty->IsDoubleArray());
  EXPECT_TRUE(empty->GetDoubleArray().empty());

  // An array is none of the scalar types, and its getters of other types give empty arrays.
  EXPECT_FALSE(booleans->IsBoolean());
  EXPECT_FALSE(booleans->GetBoolean());
  EXPECT_FALSE(numbers->IsDouble());
  EXPECT_EQ(numbers->GetDouble(), 0.0);
  EXPECT_FALSE(texts->IsString());
  EXPECT_EQ(texts->GetString(), "");
  EXPECT_TRUE(booleans->GetDoubleArray().empty());
  EXPECT_TRUE(numbers->GetStringArray().empty());
  EXPECT_TRUE(texts->GetBooleanArray().empty());
}

// Two values and whether they must compare equal; the name is what a failing row prints.
struct EqualityCase {
  const char* name;
  std::shared_ptr<Value> a;
  std::shared_ptr<Value> b;
  bool equal;
};

TEST(Values, Equality) {
  // A plain == on doubles is false for NaN even against itself, and comparing the bytes would tell
  // 0.0 from -0.0 and a NaN from one of the other sign. The rows ask for neither: NaN equals NaN
  // whatever its sign, and the two zeros are equal, inside arrays too.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const EqualityCase cases[] = {
      {"same boolean", Value::MakeBoolean(true), Value::MakeBoolean(true), true},
      {"other boolean", Value::MakeBoolean(true), Value::MakeBoolean(false), false},
      {"same double", Value::MakeDouble(1.25), Value::MakeDouble(1.25), true},
      {"other double", Value::MakeDouble(1), Value::MakeDouble(2), false},
      {"NaN", Value::MakeDouble(nan), Value::MakeDouble(-nan), true},
      {"NaN and number", Value::MakeDouble(nan), Value::MakeDouble(0), false},
      {"signed zeros", Value::MakeDouble(0.0), Value::MakeDouble(-0.0), true},
      {"same string", Value::MakeString("a"), Value::MakeString("a"), true},
      {"other string", Value::MakeString("a"), Value::MakeString("b"), false},
      {"double and boolean", Value::MakeDouble(1), Value::MakeBoolean(true), false},
      {"empty string and false", Value::MakeString(""), Value::MakeBoolean(false), false},
      {"time is not compared", Value::MakeDouble(3, 1), Value::MakeDouble(3, 2), true},
      {"same booleans", Value::MakeBooleanArray({true, false}),
       Value::MakeBooleanArray({true, false}), true},
      {"other booleans", Value::MakeBooleanArray({true, false}),
       Value::MakeBooleanArray({true, true}), false},
      {"shorter booleans", Value::MakeBooleanArray({true}), Value::MakeBooleanArray({true, true}),
       false},
      {"same doubles", Value::MakeDoubleArray({1, 2.5}), Value::MakeDoubleArray({1, 2.5}), true},
      {"other doubles", Value::MakeDoubleArray({1, 2.5}), Value::MakeDoubleArray({1, 2}), false},
      {"longer doubles", Value::MakeDoubleArray({1, 2}), Value::MakeDoubleArray({1}), false},
      {"NaN elements", Value::MakeDoubleArray({nan, 1}), Value::MakeDoubleArray({-nan, 1}), true},
      {"NaN element and number", Value::MakeDoubleArray({nan}), Value::MakeDoubleArray({0}), false},
      {"signed zero elements", Value::MakeDoubleArray({0.0}), Value::MakeDoubleArray({-0.0}), true},
      {"same strings", Value::MakeStringArray({"a", "b"}), Value::MakeStringArray({"a", "b"}),
       true},
      {"other strings", Value::MakeStringArray({"a", "b"}), Value::MakeStringArray({"a", "c"}),
       false},
      {"empty arrays of two types", Value::MakeDoubleArray({}), Value::MakeStringArray({}), false},
      {"empty arrays of one type", Value::MakeBooleanArray({}), Value::MakeBooleanArray({}), true},
      {"array and its element", Value::MakeDoubleArray({1}), Value::MakeDouble(1), false},
      {"array time is not compared", Value::MakeStringArray({"x"}, 1),
       Value::MakeStringArray({"x"}, 2), true},
  };
  // Both directions are compared because a one-sided comparison can pass one of them. Walking only
  // the elements of the left side would find {true} equal to {true, true}, but not the other way
  // round.
  for (const EqualityCase& c : cases) {
    EXPECT_EQ(*c.a == *c.b, c.equal) << c.name;
    EXPECT_EQ(*c.b == *c.a, c.equal) << c.name;
  }
}

// Arrays are values like any other: stored, sent to peers, coalesced and given to listeners.
TEST_F(InstanceTest, ArraysTravelThroughPeersAndListeners) {
  const EntryHandle axes = Entry("/joystick/axes");
  // The listener is added before the first write, so it has to see both values of the axes.
  ListenerHandle listener = AddEntryListener(axes, m_recorder.Listener(), KORVO_NOTIFY_UPDATE);
  ASSERT_NE(listener, 0u);
  Peer writer(m_instance);
  Peer reader(m_instance);
  reader.TakeSnapshot();
  ASSERT_TRUE(writer.Set("/joystick/axes", Value::MakeDoubleArray({0.5, -1})));
  ASSERT_TRUE(writer.Set("/joystick/axes", Value::MakeDoubleArray({0.25})));
  ASSERT_TRUE(writer.Set("/joystick/buttons", Value::MakeBooleanArray({true})));
  // This entry is written locally, not by a peer, and the reader gets it through the Flush that
  // follows. The writes of the peer above need no flush.
  SetEntryTypeValue(Entry("/joystick/name"), Value::MakeStringArray({"pad", "left"}));
  Flush(m_instance);

  // Listeners and peers differ here. The listener is called once for each write, so it gets {0.5,
  // -1} and then {0.25}.
  const auto calls = m_recorder.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value->GetDoubleArray(), (std::vector<double>{0.5, -1}));
  EXPECT_EQ(calls[1].value->GetDoubleArray(), std::vector<double>{0.25});
  const auto changes = reader.TakeChanges();
  // Four writes make three changes: the two of the axes were coalesced into the later one, {0.25},
  // before the reader took them. The size is asserted because the lines below index into the
  // result.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].key, "/joystick/axes");
  EXPECT_EQ(*changes[0].value, *Value::MakeDoubleArray({0.25}));
  EXPECT_EQ(*changes[1].value, *Value::MakeBooleanArray({true}));
  EXPECT_EQ(*changes[2].value, *Value::MakeStringArray({"pad", "left"}));
  EXPECT_EQ(*GetEntryValue(axes), *Value::MakeDoubleArray({0.25}));
  EXPECT_TRUE(RemoveEntryListener(listener));
}

TEST(Handles, InvalidAndStaleHandlesDoNothing) {
  // The entry and the listener are made while this instance lives and kept past its end, so the
  // handles were valid once and are now stale.
  InstanceHandle destroyed = CreateInstance();
  ASSERT_NE(destroyed, 0u);
  EntryHandle staleEntry = GetEntry(destroyed, "/x");
  ListenerHandle staleListener = AddEntryListener(
      staleEntry, [](const EntryNotification&) {}, KORVO_NOTIFY_UPDATE);
  ASSERT_NE(staleEntry, 0u);
  ASSERT_NE(staleListener, 0u);
  DestroyInstance(destroyed);

  InstanceHandle live = CreateInstance();
  // The live instance has an entry with the same key. A stale handle that wrongly resolved to the
  // new instance would therefore hit something whose value can be checked.
  EntryHandle liveEntry = GetEntry(live, "/x");
  SetEntryTypeValue(liveEntry, Value::MakeDouble(1));
  ListenerHandle liveListener = AddEntryListener(
      liveEntry, [](const EntryNotification&) {}, KORVO_NOTIFY_UPDATE);

  // Handles of the wrong kind, out of range or of the destroyed instance.
  const std::uint32_t handles[] = {0,
                                   0xFFFFFFFFu,
                                   live,
                                   liveListener,
                                   staleEntry,
                                   staleListener,
                                   destroyed,
                                   liveEntry + 1,
                                   liveEntry ^ 0x3FFFFFu};
  for (std::uint32_t handle : handles) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(GetEntryName(handle), "");
    EXPECT_EQ(GetEntryValue(handle), nullptr);
    // No handle in the list names the live entry, so this 2 must go nowhere. The check after the
    // loop still expects the 1 written before it.
    SetEntryTypeValue(handle, Value::MakeDouble(2));
    EXPECT_EQ(AddEntryListener(
                  handle, [](const EntryNotification&) {}, KORVO_NOTIFY_UPDATE),
              0u);
    // For this one handle the removal would rightly succeed. It is left registered until the end
    // of the test, where it is removed once and then refused a second time.
    if (handle != liveListener) {
      EXPECT_FALSE(RemoveEntryListener(handle));
    }
    // The live instance is left out because these calls work on it, and DestroyInstance would take
    // away the entry and listener that the rest of the test needs.
    if (handle != live) {
      Flush(handle);
      EXPECT_EQ(GetEntry(handle, "/x"), 0u);
      EXPECT_TRUE(GetEntries(handle).empty());
      DestroyInstance(handle);
      // A peer can be constructed on a bad handle; it is then detached, its writes fail and its
      // reads come back empty. The timeout is short since nothing can arrive.
      Peer peer(handle);
      EXPECT_FALSE(peer.IsAttached());
      EXPECT_FALSE(peer.Set("/x", Value::MakeDouble(3)));
      EXPECT_TRUE(peer.TakeSnapshot().empty());
      EXPECT_TRUE(peer.WaitForChanges(1ms).empty());
    }
  }
  EXPECT_EQ(GetEntryValue(liveEntry)->GetDouble(), 1.0);
  EXPECT_TRUE(RemoveEntryListener(liveListener));
  EXPECT_FALSE(RemoveEntryListener(liveListener));
  DestroyInstance(live);
}

TEST_F(InstanceTest, AddEntryListenerRefusesBadArguments) {
  EntryHandle entry = Entry("/x");
  auto callback = [](const EntryNotification&) {};
  // An empty callback is refused when it is added, and so are the flag values 0 and 1. The result
  // is handle 0, the same as for a bad entry.
  EXPECT_EQ(AddEntryListener(entry, {}, KORVO_NOTIFY_UPDATE), 0u);
  EXPECT_EQ(AddEntryListener(entry, callback, 0), 0u);
  EXPECT_EQ(AddEntryListener(entry, callback, 1), 0u);
  // The same callback on the same entry makes two listeners, each with its own handle, so removing
  // one need not touch the other.
  ListenerHandle first = AddEntryListener(entry, callback, KORVO_NOTIFY_UPDATE);
  ListenerHandle second = AddEntryListener(entry, callback, KORVO_NOTIFY_UPDATE);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(first, entry);
}

// Each instance is destroyed before the next is created, so numbering by free place alone would
// give the same handle again. A caller still holding an old handle would then reach a stranger's
// instance. insert reports false on the first repeat.
TEST(Instances, HandlesOfDestroyedInstancesAreNotReusedSoon) {
  std::set<InstanceHandle> seen;
  for (int i = 0; i < 100; ++i) {
    InstanceHandle instance = CreateInstance();
    ASSERT_NE(instance, 0u);
    EXPECT_TRUE(seen.insert(instance).second) << instance;
    DestroyInstance(instance);
  }
}

TEST(Instances, DefaultInstanceIsSharedAndCannotBeDestroyed) {
  // The vector has its full size before the threads start. Each thread writes only its own element
  // through a reference, which a growing vector would invalidate, and the elements are read after
  // all the joins.
  std::vector<InstanceHandle> handles(8);
  std::vector<std::thread> threads;
  for (auto& handle : handles) {
    threads.emplace_back([&handle] { handle = GetDefaultInstance().GetHandle(); });
  }
  for (auto& thread : threads) thread.join();
  InstanceHandle instance = handles.front();
  ASSERT_NE(instance, 0u);
  for (InstanceHandle handle : handles) EXPECT_EQ(handle, instance);

  // The call must have no effect: the default instance goes on handing out entries, storing values
  // and running listeners below.
  DestroyInstance(instance);
  EntryHandle entry = GetDefaultInstance().GetTable("korvo_test")->GetEntry("alive").GetHandle();
  ASSERT_NE(entry, 0u);
  SetEntryTypeValue(entry, Value::MakeBoolean(true));
  EXPECT_TRUE(GetEntryValue(entry)->GetBoolean());

  // Its listeners run like any other instance's.
  auto recorder = std::make_shared<Recorder>();
  ListenerHandle listener = AddEntryListener(entry, recorder->Listener(), KORVO_NOTIFY_UPDATE);
  Peer peer(instance);
  ASSERT_TRUE(peer.Set("/korvo_test/alive", Value::MakeBoolean(false)));
  EXPECT_EQ(recorder->WaitForCalls(1).size(), 1u);
  // The default instance lives on after this test, and so would a listener left on it.
  EXPECT_TRUE(RemoveEntryListener(listener));
}

}  // namespace
}  // namespace korvo::test
