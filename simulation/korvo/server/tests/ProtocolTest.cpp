// The message handling without sockets: parsing, refusals, applying and encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "RefusalCases.h"
#include "korvo/Instance.h"
#include "korvo/Peer.h"
#include "korvo/server/Address.h"
#include "korvo/server/MessageHandling.h"
#include "korvo/server/Protocol.h"

namespace korvo::server {
namespace {

using testing::RefusalCase;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares whole values through their own equality, type included. The NaN cases below pass
// through here, so they hold only while Value's == takes NaN as equal to NaN, which a plain
// comparison of doubles does not.
bool SameValue(const Value& a, const Value& b) { return a == b; }

// One message that the parser must take. The expected entries stand in message order and keep
// duplicates: the "Batch" case writes "/b" twice and expects both writes, 1 first and false last.
struct AcceptCase {
  std::string name;
  std::string text;
  std::vector<EntryUpdate> expected;

  // GoogleTest finds this by argument-dependent lookup and prints the case's name when it fails,
  // instead of dumping the struct's bytes.
  friend void PrintTo(const AcceptCase& accepted, std::ostream* out) { *out << accepted.name; }
};

// Some cases sit on an edge. 18446744073709551615 is 2^64 - 1, which no double holds, so both
// sides round to 2^64. The large array is one "true" plus 13000 times ",true", hence 13001
// elements. The longest key is a slash plus 1023 letters, 1024 bytes. The word "NaN" becomes a
// number under type "double" and in a double[], and stays text where no type is given.
std::vector<AcceptCase> AcceptCases() {
  return {
      {"BooleanFromJson",
       R"({"op":"set","key":"/a/b?","value":true})",
       {{"/a/b?", Value::MakeBoolean(true)}}},
      {"DoubleFromJson",
       R"({"op":"set","key":"/sim/x","value":50})",
       {{"/sim/x", Value::MakeDouble(50)}}},
      {"NegativeFraction",
       R"({"op":"set","key":"/x","value":-0.25})",
       {{"/x", Value::MakeDouble(-0.25)}}},
      {"LargeUnsigned",
       R"({"op":"set","key":"/x","value":18446744073709551615})",
       {{"/x", Value::MakeDouble(18446744073709551615.0)}}},
      {"LongLiteralConvertedExactly",
       R"({"op":"set","key":"/x","value":5.2222222e+75})",
       {{"/x", Value::MakeDouble(5.2222222e+75)}}},
      {"LongIntegerLiteralConvertedExactly",
       R"({"op":"set","key":"/x","value":52222222000000000000000000089153222222200000000000000000)"
       R"(00891532894984237511})",
       {{"/x",
         Value::MakeDouble(
             52222222000000000000000000089153222222200000000000000000008915328949842375.11e2)}}},
      {"StringFromJson",
       R"({"op":"set","key":"/x","value":"hi \"there\""})",
       {{"/x", Value::MakeString("hi \"there\"")}}},
      {"NaNWordWithoutTypeIsString",
       R"({"op":"set","key":"/x","value":"NaN"})",
       {{"/x", Value::MakeString("NaN")}}},
      {"TypedBoolean",
       R"({"op":"set","key":"/x","type":"boolean","value":false})",
       {{"/x", Value::MakeBoolean(false)}}},
      {"TypedDouble",
       R"({"op":"set","key":"/x","type":"double","value":3})",
       {{"/x", Value::MakeDouble(3)}}},
      {"TypedString",
       R"({"op":"set","key":"/x","type":"string","value":""})",
       {{"/x", Value::MakeString("")}}},
      {"NaN",
       R"({"op":"set","key":"/x","type":"double","value":"NaN"})",
       {{"/x", Value::MakeDouble(kNaN)}}},
      {"Infinity",
       R"({"op":"set","key":"/x","type":"double","value":"Infinity"})",
       {{"/x", Value::MakeDouble(kInf)}}},
      {"MinusInfinity",
       R"({"op":"set","key":"/x","type":"double","value":"-Infinity"})",
       {{"/x", Value::MakeDouble(-kInf)}}},
      {"UnicodeKeyAndEscapes",
       R"({"op":"set","key":"/caf\u00e9/\ud83d\ude00","value":1})",
       {{"/caf\xc3\xa9/\xf0\x9f\x98\x80", Value::MakeDouble(1)}}},
      // The characters next to the refused controls are fine.
      {"KeyNextToControlCharacters",
       R"({"op":"set","key":"/a b~/\u0080","value":1})",
       {{"/a b~/\xc2\x80", Value::MakeDouble(1)}}},
      {"UnknownMembersIgnored",
       R"({"op":"set","key":"/x","value":1,"note":"hi"})",
       {{"/x", Value::MakeDouble(1)}}},
      {"Batch",
       R"({"op":"set","entries":[{"key":"/b","value":1},{"key":"/a","type":"string",)"
       R"("value":"v"},{"key":"/b","value":false}]})",
       {{"/b", Value::MakeDouble(1)},
        {"/a", Value::MakeString("v")},
        {"/b", Value::MakeBoolean(false)}}},
      {"EmptyBatch", R"({"op":"set","entries":[]})", {}},
      {"BooleanArray",
       R"({"op":"set","key":"/x","type":"boolean[]","value":[true,false]})",
       {{"/x", Value::MakeBooleanArray({true, false})}}},
      {"DoubleArrayWithWords",
       R"({"op":"set","key":"/x","type":"double[]","value":[1,-0.5,"NaN","Infinity","-Infinity"]})",
       {{"/x", Value::MakeDoubleArray({1, -0.5, kNaN, kInf, -kInf})}}},
      {"StringArray",
       R"({"op":"set","key":"/x","type":"string[]","value":["a","","NaN","é"]})",
       {{"/x", Value::MakeStringArray({"a", "", "NaN", "\xc3\xa9"})}}},
      {"EmptyArrays",
       R"({"op":"set","entries":[{"key":"/b","type":"boolean[]","value":[]},)"
       R"({"key":"/d","type":"double[]","value":[]},{"key":"/s","type":"string[]","value":[]}]})",
       {{"/b", Value::MakeBooleanArray({})},
        {"/d", Value::MakeDoubleArray({})},
        {"/s", Value::MakeStringArray({})}}},
      {"ArrayNearlyAsLargeAsAMessage",
       "{\"op\":\"set\",\"key\":\"/x\",\"type\":\"boolean[]\",\"value\":[true" +
           testing::RepeatedText(",true", 13000) + "]}",
       {{"/x", Value::MakeBooleanArray(std::vector<bool>(13001, true))}}},
      {"KeyOfMaximumLength",
       "{\"op\":\"set\",\"key\":\"/" + std::string(1023, 'k') + "\",\"value\":1}",
       {{"/" + std::string(1023, 'k'), Value::MakeDouble(1)}}},
  };
}

class AcceptedMessages : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptedMessages, GiveTheirEntriesInOrder) {
  const ClientMessage message = ParseClientMessage(GetParam().text);
  // A refused message has no entries, so the error is checked first: a failure then shows the
  // parser's reason rather than a wrong count.
  ASSERT_EQ(message.error, "");
  // Must stop the test on a mismatch, because the loop below indexes the expected entries with the
  // parsed message's size.
  ASSERT_EQ(message.entries.size(), GetParam().expected.size());
  for (std::size_t i = 0; i < message.entries.size(); ++i) {
    EXPECT_EQ(message.entries[i].key, GetParam().expected[i].key);
    // The next check dereferences this pointer, so a missing value has to end the test here.
    ASSERT_TRUE(message.entries[i].value);
    EXPECT_TRUE(SameValue(*message.entries[i].value, *GetParam().expected[i].value)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocol, AcceptedMessages, ::testing::ValuesIn(AcceptCases()),
                         testing::CaseName());

// The same refusals run twice: through the parser alone, and through a peer on a real instance,
// where they must also leave the table and the subscription as they were.
class RefusedMessages : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedMessages, GiveAnErrorAndNoEntries) {
  const ClientMessage message = ParseClientMessage(GetParam().text);
  // A refused message comes back without the entries or prefixes that were read before the fault,
  // so a caller cannot apply half of it by mistake.
  EXPECT_TRUE(message.entries.empty());
  EXPECT_TRUE(message.prefixes.empty());
  EXPECT_NE(message.error.find(GetParam().errorPart), std::string::npos) << message.error;
  // The id survives the refusal, so that the client can tell which of its requests the error
  // answers.
  EXPECT_EQ(message.id, GetParam().id);
}

TEST_P(RefusedMessages, ChangeNothingThroughAPeer) {
  // The peers live in an inner block so that their destructors run before DestroyInstance below;
  // the tests that create peers on a live instance keep this order.
  const InstanceHandle instance = CreateInstance();
  {
    Peer peer(instance);
    Peer writer(instance);
    // Takes the state at the start, so that the TakeChanges at the end counts just what is written
    // after this point.
    peer.TakeSnapshot();
    const HandledMessage handled = HandleClientMessage(peer, GetParam().text);
    ASSERT_NE(handled.error, "");
    EXPECT_FALSE(handled.snapshot);
    EXPECT_FALSE(handled.ack);
    // The error is a complete message ready to send, not a bare reason, so it is read back with
    // the client side's parser before its parts are checked.
    const ServerMessage error = ParseServerMessage(handled.error);
    EXPECT_EQ(error.op, "error");
    EXPECT_NE(error.message.find(GetParam().errorPart), std::string::npos) << error.message;
    EXPECT_EQ(error.id, GetParam().id);
    // Covers batches too: one bad entry keeps the good ones beside it out of the table.
    EXPECT_TRUE(GetEntries(instance).empty());
    // A refused subscribe leaves the peer taking everything.
    ASSERT_TRUE(writer.Set("/any", Value::MakeDouble(1)));
    // TakeChanges is called with no wait, so this also expects the other peer's write to be held
    // for this one by the time Set returns.
    EXPECT_EQ(peer.TakeChanges().size(), 1u);
  }
  DestroyInstance(instance);
}

INSTANTIATE_TEST_SUITE_P(Protocol, RefusedMessages, ::testing::ValuesIn(testing::RefusalCases()),
                         testing::CaseName());

// An entry is taken while its set message, as the server writes it, fits in a frame and refused
// one byte past, whatever its type. The command line reads its arrays with this parser, so the
// limit holds for texts that never travel as a frame too.
TEST(ProtocolParse, EntriesAreTakenUpToTheFrameLimit) {
  // Each makes a value whose set message grows by one byte with each step of `n`.
  const std::vector<std::pair<std::string, std::function<std::shared_ptr<Value>(std::size_t)>>>
      cases{
          {"string", [](std::size_t n) { return Value::MakeString(std::string(n, 's')); }},
          {"string[]",
           [](std::size_t n) {
             // The empty first element adds a fixed number of bytes, so the size still grows by
             // one with each step, while the separators between elements are counted as well.
             return Value::MakeStringArray({"", std::string(n, 's')});
           }},
          // "true," and "false,": n / 5 elements, n % 5 of them false.
          {"boolean[]",
           [](std::size_t n) {
             // "true," takes 5 bytes and "false," 6, so the text takes 5 * (n / 5) + n % 5 = n
             // bytes, give or take the last comma. For n = 1003: 200 elements, 3 of them false, 3
             // * 6 + 197 * 5 = 1003.
             std::vector<bool> elements(n / 5, true);
             // Stays inside the vector while n % 5 is at most n / 5. That holds for the sizes used
             // here, which start at 1000, but not for a tiny one such as 4, which gives no
             // elements and four writes.
             std::fill_n(elements.begin(), n % 5, false);
             return Value::MakeBooleanArray(std::move(elements));
           }},
          // "1," and "10,": n / 2 elements, n % 2 of them 10.
          {"double[]",
           [](std::size_t n) {
             // The same idea with "1," at 2 bytes and "10," at 3. For n = 1001: 500 elements, one
             // of them 10, 499 * 2 + 3 = 1001.
             std::vector<double> elements(n / 2, 1);
             std::fill_n(elements.begin(), n % 2, 10);
             return Value::MakeDoubleArray(std::move(elements));
           }},
      };
  for (const auto& [type, make] : cases) {
    SCOPED_TRACE(type);
    // Gives the encoded message itself, not a number; callers take its size(). The key "/a" is the
    // one that the refusal checked below has to name.
    const auto messageSize = [&](std::size_t n) {
      const std::vector<EntryUpdate> entries{{"/a", make(n)}};
      return EncodeSet(entries);
    };
    const std::size_t start = 1000;
    // The message size is a fixed overhead plus n, so one measurement gives the overhead. Were it
    // 40 bytes, start would measure 1040, and 1000 + limit - 1040 leaves limit - 40 for the value.
    // Adding the limit before subtracting keeps the unsigned sum from wrapping.
    const std::size_t fitting = start + kMaxMessageBytes - messageSize(start).size();
    const std::string largest = messageSize(fitting);
    // Proves the arithmetic above. If a maker stopped growing by one byte a step, the test would
    // no longer stand on the limit and would say nothing about it.
    ASSERT_EQ(largest.size(), kMaxMessageBytes);
    const ClientMessage taken = ParseClientMessage(largest);
    EXPECT_EQ(taken.error, "");
    ASSERT_EQ(taken.entries.size(), 1u);
    EXPECT_EQ(*taken.entries[0].value, *make(fitting));

    // A single step more is a single byte more, so this and the message above it pin the limit
    // from both sides.
    const std::string over = messageSize(fitting + 1);
    ASSERT_EQ(over.size(), kMaxMessageBytes + 1);
    const ClientMessage refused = ParseClientMessage(over);
    EXPECT_NE(refused.error.find("entry \"/a\" is too large"), std::string::npos) << refused.error;
    EXPECT_TRUE(refused.entries.empty());
  }
}

// The reader is a second peer, so what is checked is what another client would be told, and in
// which order. The batch names "/t/b" before "/t/a" to tell the order of writing from the order of
// keys.
TEST(ProtocolHandle, AppliesSingleAndBatchWritesInOrder) {
  const InstanceHandle instance = CreateInstance();
  {
    Peer writer(instance);
    Peer reader(instance);
    reader.TakeSnapshot();
    EXPECT_EQ(HandleClientMessage(writer, R"({"op":"set","key":"/t/one","value":1})").error, "");
    EXPECT_EQ(
        HandleClientMessage(
            writer,
            R"({"op":"set","entries":[{"key":"/t/b","value":"x"},{"key":"/t/a","value":true}]})")
            .error,
        "");

    // The three changes may arrive over several calls, so they are gathered until there are
    // enough. The deadline bounds the loop at about five seconds should one go missing.
    std::vector<EntryUpdate> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      for (auto& change : reader.WaitForChanges(std::chrono::milliseconds(100))) {
        seen.push_back(std::move(change));
      }
    }
    // The indexing below needs three elements, so running into the deadline has to stop the test
    // here.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].key, "/t/one");
    EXPECT_EQ(seen[1].key, "/t/b");
    EXPECT_EQ(seen[2].key, "/t/a");
    // The changes show what was announced; this looks at what the table itself holds.
    EXPECT_TRUE(SameValue(*GetEntryValue(GetEntry(instance, "/t/a")), *Value::MakeBoolean(true)));
  }
  DestroyInstance(instance);
}

// The instance is destroyed before the peer is made, so the peer holds a handle to nothing. Both
// texts are well formed, which makes the refusal come from applying them and not from parsing
// them.
TEST(ProtocolHandle, ReportsAWriteThatTheTableRefuses) {
  const InstanceHandle instance = CreateInstance();
  DestroyInstance(instance);
  Peer detached(instance);
  for (const std::string text : {R"({"op":"set","id":1,"key":"/t/x","value":1})",
                                 R"({"op":"subscribe","id":1,"prefixes":["/t/"]})"}) {
    const HandledMessage handled = HandleClientMessage(detached, text);
    const ServerMessage error = ParseServerMessage(handled.error);
    EXPECT_EQ(error.op, "error") << text;
    // The id was sent as a number and is kept as its JSON text, hence the string "1". A failure
    // past the parser has to carry it just as a parse error does.
    EXPECT_EQ(error.id, "1") << text;
    EXPECT_FALSE(handled.snapshot) << text;
  }
}

// One well-formed request and what the parser must read from it besides its entries. The id is
// kept as JSON text so that the string "5" and the number 5 stay apart: a string id includes its
// quotes, the empty string id is two quote characters, and an empty text means that there was no
// id.
struct RequestCase {
  std::string name;
  std::string text;
  std::string id;  // as JSON text
  bool ack;
  std::vector<std::string> prefixes;  // for a subscribe

  friend void PrintTo(const RequestCase& request, std::ostream* out) { *out << request.name; }
};

// The edges: ids of 128 characters, integer ids of 2^53 (9007199254740992) and its negative, up to
// which a double holds every integer exactly, 1 + 63 = 64 prefixes in one subscribe, and a prefix
// of 1 + 1022 + 1 = 1024 bytes. Repeated prefixes are kept as sent. An ack may be asked for
// without an id, and an empty prefix list is a request too.
std::vector<RequestCase> RequestCases() {
  return {
      {"NoId", R"({"op":"set","key":"/a","value":1})", "", false, {}},
      {"StringId", R"({"op":"set","id":"x-1","key":"/a","value":1})", "\"x-1\"", false, {}},
      {"EmptyStringId", R"({"op":"set","id":"","key":"/a","value":1})", "\"\"", false, {}},
      {"LongestStringId",
       "{\"op\":\"set\",\"id\":\"" + std::string(128, 'i') + "\",\"key\":\"/a\",\"value\":1}",
       "\"" + std::string(128, 'i') + "\"",
       false,
       {}},
      {"ZeroId", R"({"op":"set","id":0,"key":"/a","value":1})", "0", false, {}},
      {"NegativeId",
       R"({"op":"set","id":-9007199254740992,"key":"/a","value":1})",
       "-9007199254740992",
       false,
       {}},
      {"AckTrue", R"({"op":"set","id":5,"ack":true,"key":"/a","value":1})", "5", true, {}},
      {"AckFalse", R"({"op":"set","ack":false,"key":"/a","value":1})", "", false, {}},
      {"AckWithoutId", R"({"op":"set","ack":true,"key":"/a","value":1})", "", true, {}},
      {"AckFalseWithId",
       R"({"op":"set","id":"q","ack":false,"key":"/a","value":1})",
       "\"q\"",
       false,
       {}},
      {"AckedBatch",
       R"({"op":"set","id":9007199254740992,"ack":true,"entries":[{"key":"/a","value":1}]})",
       "9007199254740992",
       true,
       {}},
      {"Subscribe",
       R"({"op":"subscribe","id":"s","prefixes":["/sim/","/halsim/ds/"]})",
       "\"s\"",
       false,
       {"/sim/", "/halsim/ds/"}},
      {"SubscribeEverything", R"({"op":"subscribe","prefixes":["/"]})", "", false, {"/"}},
      {"SubscribeToKeysWithIntegerId",
       R"({"op":"subscribe","id":17,"ack":false,"prefixes":["/sim/x","/halsim/ds/enabled"]})",
       "17",
       false,
       {"/sim/x", "/halsim/ds/enabled"}},
      {"SubscribeNothing", R"({"op":"subscribe","ack":true,"prefixes":[]})", "", true, {}},
      {"SubscribeManyPrefixes",
       "{\"op\":\"subscribe\",\"prefixes\":[\"/a\"" + testing::RepeatedText(",\"/a\"", 63) + "]}",
       "", false, std::vector<std::string>(64, "/a")},
      {"SubscribeLongestPrefix",
       "{\"op\":\"subscribe\",\"prefixes\":[\"/" + std::string(1022, 'p') + "/\"]}",
       "",
       false,
       {"/" + std::string(1022, 'p') + "/"}},
  };
}

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, CarryTheirIdAckAndPrefixes) {
  const RequestCase& request = GetParam();
  const ClientMessage message = ParseClientMessage(request.text);
  ASSERT_EQ(message.error, "");
  EXPECT_EQ(message.id, request.id);
  EXPECT_EQ(message.ack, request.ack);
  // Tells the two kinds apart by the text itself, which works while no set case has the word
  // "subscribe" in its id, key or value.
  const bool subscribe = request.text.find("subscribe") != std::string::npos;
  EXPECT_EQ(message.op, subscribe ? ClientMessage::Op::kSubscribe : ClientMessage::Op::kSet);
  EXPECT_EQ(message.prefixes, request.prefixes);

  // The client side's encoders write the same request.
  const ClientMessage again =
      ParseClientMessage(subscribe ? EncodeSubscribe(message.prefixes, message.id, message.ack)
                                   : EncodeSet(message.entries, message.id, message.ack));
  // The parsed id goes back into the encoder as JSON text, so a string stays a string and a number
  // a number. Entries are compared by count alone here; the EncodedEntries tests compare the
  // values that come back.
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.id, request.id);
  EXPECT_EQ(again.ack, request.ack);
  EXPECT_EQ(again.prefixes, request.prefixes);
  EXPECT_EQ(again.entries.size(), message.entries.size());
}

INSTANTIATE_TEST_SUITE_P(Protocol, Requests, ::testing::ValuesIn(RequestCases()),
                         testing::CaseName());

struct ReadOnlyCase {
  std::string name;
  std::string text;
  std::string errorPart;  // empty: written
};

// A batch that touches one read-only key is refused whole: its entry for "/sim/a" may not appear
// either. The error counts entries from 0, so "entry 1" is the second one.
TEST(ProtocolHandle, RefusesWritesUnderReadOnlyPrefixesWhole) {
  // Prefixes are compared as plain text from the start of the key. "/locked" therefore covers
  // "/lockedout" as well, while "/halsim/" covers neither "/halsim", which lacks the last slash,
  // nor "/sim/halsim/x", which has it further in.
  const std::vector<std::string> readOnly{"/halsim/", "/locked"};
  const std::vector<ReadOnlyCase> cases{
      {"Single", R"({"op":"set","id":7,"key":"/halsim/ds/enabled","value":false})",
       "key \"/halsim/ds/enabled\" is read-only"},
      {"BatchWithOne",
       R"({"op":"set","entries":[{"key":"/sim/a","value":1},{"key":"/halsim/x","value":1}]})",
       "entry 1: key \"/halsim/x\" is read-only"},
      {"PlainPrefix", R"({"op":"set","key":"/lockedout","value":1})", "is read-only"},
      {"BesideThePrefix", R"({"op":"set","key":"/halsim","value":1})", ""},
      {"Elsewhere", R"({"op":"set","key":"/sim/halsim/x","value":1})", ""},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, so that the counts below speak of this case's writes alone.
    const InstanceHandle instance = CreateInstance();
    {
      Peer peer(instance);
      const HandledMessage handled = HandleClientMessage(peer, c.text, readOnly);
      if (c.errorPart.empty()) {
        EXPECT_EQ(handled.error, "");
        EXPECT_EQ(GetEntries(instance).size(), 1u);
      } else {
        const ServerMessage error = ParseServerMessage(handled.error);
        EXPECT_EQ(error.op, "error");
        EXPECT_NE(error.message.find(c.errorPart), std::string::npos) << error.message;
        EXPECT_TRUE(GetEntries(instance).empty());
      }
    }
    DestroyInstance(instance);
  }
  // Reading them is fine.
  const InstanceHandle instance = CreateInstance();
  {
    // The list restricts writing, so a subscribe to a prefix that is on it must give no error.
    Peer peer(instance);
    EXPECT_EQ(
        HandleClientMessage(peer, R"({"op":"subscribe","prefixes":["/halsim/"]})", readOnly).error,
        "");
  }
  DestroyInstance(instance);
}

// A subscribe is answered with the entries that the new prefixes cover and the previous
// subscription did not, since the client has been given the others. Before its first subscribe a
// peer takes everything.
TEST(ProtocolHandle, SubscribeGivesTheFreshSnapshotAndNarrowsTheChanges) {
  const InstanceHandle instance = CreateInstance();
  {
    Peer peer(instance);
    Peer writer(instance);
    peer.TakeSnapshot();
    ASSERT_TRUE(writer.Set("/sim/a", Value::MakeDouble(1)));
    ASSERT_TRUE(writer.Set("/other/b", Value::MakeDouble(1)));
    // Empties what the two writes left waiting, so that the changes taken at the end come from the
    // last two writes alone.
    peer.TakeChanges();

    HandledMessage handled =
        HandleClientMessage(peer, R"({"op":"subscribe","id":3,"ack":true,"prefixes":["/sim/"]})");
    EXPECT_EQ(handled.error, "");
    EXPECT_EQ(handled.id, "3");
    EXPECT_TRUE(handled.ack);
    ASSERT_TRUE(handled.snapshot);
    EXPECT_TRUE(handled.snapshot->IsEmpty());  // the connection's snapshot had them all

    handled = HandleClientMessage(peer, R"({"op":"subscribe","prefixes":["/sim/","/other/"]})");
    ASSERT_TRUE(handled.snapshot);
    // The handled snapshot is a list of what to send, and the peer that made it reads the entries
    // from it. A server reads them in parts; SIZE_MAX asks for the whole in one call.
    const auto fresh = peer.ReadEntries(*handled.snapshot, SIZE_MAX);
    // The subscription before covered "/sim/", so widening it to "/sim/" and "/other/" makes just
    // "/other/b" new.
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh.front().key, "/other/b");

    // Narrows again, so that the write to "/other/b" that follows must leave no trace among the
    // changes although it comes first.
    handled = HandleClientMessage(peer, R"({"op":"subscribe","prefixes":["/sim/"]})");
    ASSERT_TRUE(writer.Set("/other/b", Value::MakeDouble(2)));
    ASSERT_TRUE(writer.Set("/sim/a", Value::MakeDouble(2)));
    const auto changes = peer.TakeChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.front().key, "/sim/a");
  }
  DestroyInstance(instance);
}

// Keeps the order and any duplicates, so that comparing the result also checks in which order
// entries came and that none came twice.
std::vector<std::string> KeysOf(const std::vector<EntryUpdate>& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.key);
  return keys;
}

// One connection's subscribes one after another: each answer holds what its prefixes cover
// and the previous subscription did not, and a refused one leaves the previous in force.
TEST(ProtocolHandle, EachSubscribeReplacesTheLast) {
  // One subscribe and what must follow from it. Steps build on each other: the answer depends on
  // the subscription that the step before left in force, so moving or removing one changes what
  // the next must expect.
  struct Step {
    std::string prefixes;                            // as JSON
    // An empty list and no list differ: the first is a subscribe that was accepted and brought
    // nothing new, the second one that was refused.
    std::optional<std::vector<std::string>> answer;  // none: refused
    std::vector<std::string> changed;                // of a write to each of kKeys after it
  };
  // This is the order of writing, and changes are expected in it. Snapshot answers are expected in
  // the order of keys instead, which puts "/other/d" first.
  const std::vector<std::string> kKeys{"/sim/a", "/sim/b/c", "/other/d"};
  // The third step follows one that left only "/sim/b/", so "/sim/a" is new again while "/sim/b/c"
  // is not. After "bad" is refused, the writes still arrive under the third step's prefixes. The
  // empty list ends them, which makes everything new for "/". A prefix given twice reports a
  // change once, and "/other/d/" does not cover the key "/other/d".
  const std::vector<Step> steps{
      {R"(["/sim/"])", std::vector<std::string>{}, {"/sim/a", "/sim/b/c"}},
      {R"(["/sim/b/"])", std::vector<std::string>{}, {"/sim/b/c"}},
      {R"(["/sim/","/other/"])", std::vector<std::string>{"/other/d", "/sim/a"}, kKeys},
      {R"(["bad"])", std::nullopt, kKeys},
      {R"([])", std::vector<std::string>{}, {}},
      {R"(["/"])", std::vector<std::string>{"/other/d", "/sim/a", "/sim/b/c"}, kKeys},
      {R"(["/sim/a","/sim/a"])", std::vector<std::string>{}, {"/sim/a"}},
      {R"(["/other/d/"])", std::vector<std::string>{}, {}},
  };
  const InstanceHandle instance = CreateInstance();
  {
    Peer peer(instance);
    Peer writer(instance);
    // Goes up with each step, so that every write brings a new value and the expected changes do
    // not hang on how a write of an equal value is treated.
    double round = 0;
    for (const auto& key : kKeys) ASSERT_TRUE(writer.Set(key, Value::MakeDouble(round)));
    peer.TakeSnapshot();
    // Starts the steps with nothing waiting; later, the TakeChanges at the end of each step does
    // the same for the next one.
    peer.TakeChanges();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.prefixes);
      HandledMessage handled = HandleClientMessage(
          peer, R"({"op":"subscribe","id":"s","prefixes":)" + step.prefixes + "}");
      // Checked before the answer, as the id comes back whether the subscribe was taken or
      // refused.
      EXPECT_EQ(handled.id, "\"s\"");
      if (step.answer) {
        EXPECT_EQ(handled.error, "");
        ASSERT_TRUE(handled.snapshot);
        EXPECT_EQ(KeysOf(peer.ReadEntries(*handled.snapshot, SIZE_MAX)), *step.answer);
      } else {
        EXPECT_EQ(ParseServerMessage(handled.error).id, "\"s\"");
        EXPECT_FALSE(handled.snapshot);
      }
      ++round;
      for (const auto& key : kKeys) ASSERT_TRUE(writer.Set(key, Value::MakeDouble(round)));
      // The peer's changes show which subscription is really in force, including after a refusal,
      // where the answer alone would not.
      EXPECT_EQ(KeysOf(peer.TakeChanges()), step.changed);
    }
  }
  DestroyInstance(instance);
}

// A set that would pass the instance's limits is refused whole, carrying its id.
TEST(ProtocolHandle, RefusesWritesPastTheLimitsWhole) {
  struct Case {
    std::string name;
    std::string text;
    std::string errorPart;  // empty: written
  };
  const std::string longText(1000, 's');
  // The table starts with "/a" and has room for two entries, so "/b" fits and "/b" with "/c" would
  // make three. The long text alone is 1000 bytes, and its key takes it past the limit. The array
  // has 200 + 1 = 201 doubles, 1608 bytes at 8 each; it replaces "/a", so that it fails on bytes
  // and not on the count. The last batch replaces "/a" and adds "/b", which again makes two.
  const std::vector<Case> cases{
      {"NewEntriesWithin", R"({"op":"set","key":"/b","value":1})", ""},
      {"OneEntryTooMany",
       R"({"op":"set","id":2,"entries":[{"key":"/b","value":1},{"key":"/c","value":1}]})",
       "refused: the table service holds at most 2 entries"},
      {"TooManyBytes", R"({"op":"set","id":2,"key":"/b","value":")" + longText + "\"}",
       "refused: the table service holds at most 1000 bytes of keys and values"},
      {"ArrayTooManyBytes",
       R"({"op":"set","id":2,"key":"/a","type":"double[]","value":[)" +
           testing::RepeatedText("1,", 200) + "1]}",
       "at most 1000 bytes"},
      {"BatchWithin",
       R"({"op":"set","entries":[{"key":"/a","value":"x"},{"key":"/b","value":true}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstanceHandle instance = CreateInstance();
    // Set before the first write, so that "/a" below already counts against both limits.
    ASSERT_TRUE(SetInstanceLimits(instance, {.maxEntries = 2, .maxBytes = 1000}));
    {
      Peer peer(instance);
      ASSERT_TRUE(peer.Set("/a", Value::MakeDouble(1)));
      const HandledMessage handled = HandleClientMessage(peer, c.text);
      if (c.errorPart.empty()) {
        EXPECT_EQ(handled.error, "");
        // Parses the same text again to learn what should have been written, so the cases need no
        // second list of values. An entry is compared by the value that the table holds now,
        // replaced ones included.
        for (const auto& entry : ParseClientMessage(c.text).entries) {
          EXPECT_EQ(*GetEntryValue(GetEntry(instance, entry.key)), *entry.value);
        }
      } else {
        const ServerMessage error = ParseServerMessage(handled.error);
        EXPECT_NE(error.message.find(c.errorPart), std::string::npos) << error.message;
        EXPECT_EQ(error.id, "2");
        // Together with the next line this shows that nothing of the refused message stayed: no
        // entry of the batch that would have fitted, and no array in place of the old "/a".
        EXPECT_EQ(GetEntries(instance).size(), 1u);
        EXPECT_EQ(*GetEntryValue(GetEntry(instance, "/a")), *Value::MakeDouble(1));
      }
    }
    DestroyInstance(instance);
  }
}

// Records without a value are not only deleted entries: a program that looks many keys up
// before it writes them (a robot publishing thousands at its start) holds them too, and the
// refusal says so rather than blame deletes that no one made.
TEST(ProtocolHandle, RefusalForRecordsWithoutAValueNamesLookUpsToo) {
  const InstanceHandle instance = CreateInstance();
  ASSERT_TRUE(SetInstanceLimits(instance, {.maxEntries = 2}));
  {
    // Looking a key up gives a handle, hence not 0, and leaves a record without a value. The two
    // look-ups use up both places, which makes "/b" the one too many.
    ASSERT_NE(GetEntry(instance, "/robot/x"), 0u);
    ASSERT_NE(GetEntry(instance, "/robot/y"), 0u);
    Peer peer(instance);
    const ServerMessage error = ParseServerMessage(
        HandleClientMessage(peer, R"({"op":"set","id":2,"key":"/b","value":1})").error);
    EXPECT_EQ(error.id, "2");
    // Compares the whole sentence, as the wording is the point: it names both ways to such a
    // record and tells the client which keys still work.
    EXPECT_EQ(error.message,
              "refused: the table service keeps at most 2 entries without a value (deleted, or "
              "looked up and not written yet) until the host restarts; such a key may be "
              "written");
  }
  DestroyInstance(instance);
}

// One value with its exact JSON text. The same cases serve both directions: from the server to a
// client as an update, and from a client to the server as a set.
struct EncodeCase {
  std::string name;
  std::shared_ptr<Value> value;
  std::string expectedValueText;  // as it appears after "value":
  // What a client reads back, when it is not `value`: the host's own text that is not UTF-8.
  std::shared_ptr<Value> readBack = nullptr;

  // What the receiving side must end up with. It is the value itself for most cases; where bytes
  // were replaced on the way, the case gives the replaced text.
  const Value& ReadBack() const { return readBack ? *readBack : *value; }

  friend void PrintTo(const EncodeCase& encoded, std::ostream* out) { *out << encoded.name; }
};

// Doubles take a short text that reads back to the same number: 0.1 stays "0.1", and 5e-324 is the
// smallest double above zero. What JSON has no number for travels as a quoted word. In text that
// is not UTF-8 each bad byte becomes one U+FFFD, so the three bytes of the surrogate give three
// and the cut sequence of two gives two.
std::vector<EncodeCase> EncodeCases() {
  return {
      {"True", Value::MakeBoolean(true), "true"},
      {"False", Value::MakeBoolean(false), "false"},
      {"Integer", Value::MakeDouble(50), "50"},
      {"Fraction", Value::MakeDouble(0.1), "0.1"},
      {"Negative", Value::MakeDouble(-2.5), "-2.5"},
      {"Huge", Value::MakeDouble(1e300), "1e+300"},
      {"Tiny", Value::MakeDouble(5e-324), "5e-324"},
      {"NaN", Value::MakeDouble(kNaN), "\"NaN\""},
      {"Infinity", Value::MakeDouble(kInf), "\"Infinity\""},
      {"MinusInfinity", Value::MakeDouble(-kInf), "\"-Infinity\""},
      {"PlainString", Value::MakeString("hello"), "\"hello\""},
      {"EscapedString", Value::MakeString("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")"},
      {"Utf8String", Value::MakeString("\xc3\xa9\xe2\x82\xac"), "\"\xc3\xa9\xe2\x82\xac\""},
      {"EmptyString", Value::MakeString(""), "\"\""},
      // Bytes that are no UTF-8 (a lone byte, a cut sequence, an overlong form, a surrogate)
      // travel as U+FFFD each: a text frame that is not UTF-8 ends a client's connection.
      {"NotUtf8String", Value::MakeString("caf\xe9 \xff|\xc3|\xc0\xaf|\xed\xa0\x80|\xe2\x82"),
       R"("caf\ufffd \ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd")",
       Value::MakeString("caf\uFFFD \uFFFD|\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD")},
      {"NotUtf8StringArray", Value::MakeStringArray({"ok", "\xf5\x80"}), R"(["ok","\ufffd\ufffd"])",
       Value::MakeStringArray({"ok", "\uFFFD\uFFFD"})},
      {"BooleanArray", Value::MakeBooleanArray({true, false}), "[true,false]"},
      {"DoubleArray", Value::MakeDoubleArray({0.1, 50, kNaN, kInf, -kInf}),
       R"([0.1,50,"NaN","Infinity","-Infinity"])"},
      {"StringArray", Value::MakeStringArray({"a\"b", "", "\xc3\xa9"}),
       "[\"a\\\"b\",\"\",\"\xc3\xa9\"]"},
      {"EmptyBooleanArray", Value::MakeBooleanArray({}), "[]"},
      {"EmptyDoubleArray", Value::MakeDoubleArray({}), "[]"},
      {"EmptyStringArray", Value::MakeStringArray({}), "[]"},
  };
}

class EncodedEntries : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodedEntries, HaveTheirJsonFormAndReadBack) {
  // The key holds quotes as well, so that the escaping of keys is checked along with each value.
  const std::vector<EntryUpdate> entries{{"/k/\"quoted\"", GetParam().value}};
  const std::string text = EncodeUpdate(entries);
  // The closing brace belongs to the search: without it "50" would also be found in "500", and
  // text after the value would go unnoticed.
  EXPECT_NE(text.find("\"value\":" + GetParam().expectedValueText + "}"), std::string::npos)
      << text;
  const ServerMessage message = ParseServerMessage(text);
  ASSERT_EQ(message.op, "update") << message.message;
  ASSERT_EQ(message.entries.size(), 1u);
  EXPECT_EQ(message.entries[0].key, "/k/\"quoted\"");
  EXPECT_TRUE(SameValue(*message.entries[0].value, GetParam().ReadBack()));
}

// A set has two forms: one entry is written flat into the message, several go into an "entries"
// list. The value has to come back from both, so it is sent once alone and once as a pair.
TEST_P(EncodedEntries, TravelBackAsASet) {
  const std::vector<EntryUpdate> entries{{"/k/v", GetParam().value}};
  const ClientMessage single = ParseClientMessage(EncodeSet(entries));
  ASSERT_EQ(single.error, "");
  ASSERT_EQ(single.entries.size(), 1u);
  EXPECT_TRUE(SameValue(*single.entries[0].value, GetParam().ReadBack()));

  const std::vector<EntryUpdate> pair{{"/k/v", GetParam().value}, {"/k/w", GetParam().value}};
  const ClientMessage batch = ParseClientMessage(EncodeSet(pair));
  ASSERT_EQ(batch.error, "");
  ASSERT_EQ(batch.entries.size(), 2u);
  EXPECT_EQ(batch.entries[1].key, "/k/w");
  // The second entry is the one checked, which also shows that the first one's text ended where it
  // should.
  EXPECT_TRUE(SameValue(*batch.entries[1].value, GetParam().ReadBack()));
}

INSTANTIATE_TEST_SUITE_P(Protocol, EncodedEntries, ::testing::ValuesIn(EncodeCases()),
                         testing::CaseName());

// Compares complete texts, so the order of the members is fixed along with their names. Optional
// members are left out and not written empty: no "id" for an empty id, no "more" unless it is
// true, no "ack" unless it is asked for.
TEST(ProtocolEncode, MessagesHaveTheirShape) {
  const std::vector<EntryUpdate> entries{{"/a", Value::MakeDouble(1)},
                                         {"/b", Value::MakeBoolean(true)}};
  EXPECT_EQ(EncodeSnapshot(entries),
            R"({"op":"snapshot","version":"1.3","entries":[{"key":"/a","type":"double","value":1},)"
            R"({"key":"/b","type":"boolean","value":true}]})");
  EXPECT_EQ(EncodeSnapshot({}, "\"s\""),
            R"({"op":"snapshot","version":"1.3","id":"s","entries":[]})");
  EXPECT_EQ(EncodeUpdate({}), R"({"op":"update","entries":[]})");
  EXPECT_EQ(EncodeSnapshot({}, "", true),
            R"({"op":"snapshot","version":"1.3","entries":[],"more":true})");
  EXPECT_EQ(EncodeUpdate({}, true), R"({"op":"update","entries":[],"more":true})");
  EXPECT_EQ(EncodeError("bad \"x\""), R"({"op":"error","message":"bad \"x\""})");
  EXPECT_EQ(EncodeError("bad", "12"), R"({"op":"error","id":12,"message":"bad"})");
  EXPECT_EQ(EncodeAck("\"a\""), R"({"op":"ack","id":"a"})");
  EXPECT_EQ(EncodeAck(""), R"({"op":"ack"})");
  const std::vector<EntryUpdate> one{{"/a", Value::MakeDouble(1)}};
  // The same function writes the flat form for one entry and the "entries" form for two, as the
  // next check shows. Ids are inserted as JSON text: "4" comes out as a number, and the quoted b
  // further down as a string.
  EXPECT_EQ(EncodeSet(one, "4", true),
            R"({"op":"set","id":4,"ack":true,"key":"/a","type":"double","value":1})");
  EXPECT_EQ(EncodeSet(entries, "\"b\""),
            R"({"op":"set","id":"b","entries":[{"key":"/a","type":"double","value":1},)"
            R"({"key":"/b","type":"boolean","value":true}]})");
  const std::vector<std::string> prefixes{"/sim/", "/halsim/ds/"};
  EXPECT_EQ(EncodeSubscribe(prefixes, "1", true),
            R"({"op":"subscribe","id":1,"ack":true,"prefixes":["/sim/","/halsim/ds/"]})");
  EXPECT_EQ(EncodeSubscribe({}), R"({"op":"subscribe","prefixes":[]})");
  const std::vector<EntryInfo> list{{"/a", Value::MakeString("s")}};
  EXPECT_EQ(EncodeEntryList(list), R"({"entries":[{"key":"/a","type":"string","value":"s"}]})");
  // An update's entries without a value are its deletions.
  const std::vector<EntryUpdate> changes{{"/gone", nullptr}, {"/a", Value::MakeDouble(1)}};
  // "/gone" comes first among the changes and still ends up in "deleted", after the entries: the
  // encoder sorts the two kinds apart, so their order relative to each other is not kept.
  EXPECT_EQ(EncodeUpdate(changes),
            R"({"op":"update","entries":[{"key":"/a","type":"double","value":1}],)"
            R"("deleted":["/gone"]})");
  EXPECT_EQ(EncodeAck("1", "start refused: \"x\""),
            R"({"op":"ack","id":1,"refused":"start refused: \"x\""})");
  EXPECT_EQ(EncodeWill(one, 1000, "2", true),
            R"({"op":"will","id":2,"ack":true,"keepalive_ms":1000,)"
            R"("entries":[{"key":"/a","type":"double","value":1}]})");
  // A keep-alive of 0 means none and leaves the member out; an empty list is still written, as it
  // is how a will is cleared.
  EXPECT_EQ(EncodeWill({}, 0), R"({"op":"will","entries":[]})");
  // The flag chooses the member's name: false deletes one "key", true whatever lies under a
  // "prefix".
  EXPECT_EQ(EncodeDelete("/a", false, "3", true),
            R"({"op":"delete","id":3,"ack":true,"key":"/a"})");
  EXPECT_EQ(EncodeDelete("/p/", true), R"({"op":"delete","prefix":"/p/"})");
}

// A will may carry "keepalive_ms", "answer_ms" or neither. What was not sent has to stay unset
// rather than zero, which is why the absent one is checked each time.
TEST(ProtocolParse, WillsAndDeletes) {
  const ClientMessage will = ParseClientMessage(
      R"({"op":"will","entries":[{"key":"/a","value":false}],"keepalive_ms":200})");
  ASSERT_EQ(will.error, "");
  EXPECT_EQ(will.op, ClientMessage::Op::kWill);
  ASSERT_EQ(will.entries.size(), 1u);
  EXPECT_EQ(will.keepAlive, std::chrono::milliseconds(200));
  EXPECT_FALSE(will.answer);
  const ClientMessage answered = ParseClientMessage(
      R"({"op":"will","entries":[{"key":"/a","value":false}],"answer_ms":3000})");
  ASSERT_EQ(answered.error, "");
  EXPECT_EQ(answered.answer, std::chrono::milliseconds(3000));
  EXPECT_FALSE(answered.keepAlive);
  const ClientMessage pong = ParseClientMessage(EncodePong());
  EXPECT_EQ(pong.error, "");
  EXPECT_EQ(pong.op, ClientMessage::Op::kPong);
  EXPECT_EQ(ParseServerMessage(EncodePing()).op, "ping");
  // A will with no entries is valid, not an error, and brings no keep-alive with it.
  const ClientMessage cleared = ParseClientMessage(R"({"op":"will","entries":[]})");
  EXPECT_EQ(cleared.error, "");
  EXPECT_TRUE(cleared.entries.empty());
  EXPECT_FALSE(cleared.keepAlive);
  const ClientMessage byKey = ParseClientMessage(R"({"op":"delete","key":"/a/b"})");
  EXPECT_EQ(byKey.error, "");
  EXPECT_EQ(byKey.op, ClientMessage::Op::kDelete);
  // The extra parentheses are needed: the preprocessor does not see braces as grouping, so the
  // commas inside them would split the macro's arguments.
  EXPECT_EQ((std::pair{byKey.target, byKey.byPrefix}), (std::pair{std::string("/a/b"), false}));
  const ClientMessage byPrefix = ParseClientMessage(R"({"op":"delete","prefix":"/"})");
  EXPECT_EQ((std::pair{byPrefix.target, byPrefix.byPrefix}), (std::pair{std::string("/"), true}));
}

TEST(ProtocolHandle, DeletesWhatClientsCreatedOnly) {
  const InstanceHandle instance = CreateInstance();
  // Written straight through the instance and not through a peer, which is what makes this an
  // entry of the host's own in the refusals below. "/made/by/client" goes through Peer::Set and so
  // may be deleted.
  SetEntryTypeValue(GetEntry(instance, "/ext/own"), Value::MakeDouble(1));
  {
    Peer peer(instance);
    // One prefix that ends in a slash and one plain key, because the refusal words them
    // differently: writing "under" a table, or writing the key itself.
    const std::vector<std::string> readOnly{"/ro/", "/clock/now"};
    ASSERT_TRUE(peer.Set("/made/by/client", Value::MakeDouble(1)));
    const auto handle = [&](const std::string& text) {
      return HandleClientMessage(peer, text, readOnly);
    };
    const auto refusal = [&](const std::string& text) {
      return ParseServerMessage(handle(text).error).message;
    };
    EXPECT_EQ(refusal(R"({"op":"delete","key":"/made/by/cliant"})"),
              "no entry \"/made/by/cliant\" to delete; did you mean \"/made/by/client\"?");
    EXPECT_EQ(refusal(R"({"op":"delete","key":"/ext/own"})"),
              "\"/ext/own\" is an extension's own entry (the host publishes it) and cannot be "
              "deleted");
    // Nothing exists under "/ro/x/", so the read-only check does not depend on there being an
    // entry to protect.
    EXPECT_EQ(refusal(R"({"op":"delete","prefix":"/ro/x/"})"),
              "prefix \"/ro/x/\" is read-only (the service alone writes under \"/ro/\")");
    // A read-only key of its own is not a table to write "under".
    EXPECT_EQ(refusal(R"({"op":"set","key":"/clock/now","value":1})"),
              "key \"/clock/now\" is read-only (the service alone writes it)");
    const HandledMessage deleted =
        handle(R"({"op":"delete","key":"/made/by/client","id":1,"ack":true})");
    EXPECT_EQ(deleted.error, "");
    EXPECT_TRUE(deleted.ack);
    // A look-up of the deleted key still works and gives a null value, which is how a deleted
    // entry differs from one that holds something.
    EXPECT_EQ(GetEntryValue(GetEntry(instance, "/made/by/client")), nullptr);
    // Deleting by prefix passes over what it may not delete instead of refusing the whole. It is
    // no error either that the client's one entry is already gone, whereas a delete by key is
    // refused when there is no such entry.
    EXPECT_EQ(handle(R"({"op":"delete","prefix":"/"})").error, "");
    EXPECT_TRUE(GetEntryValue(GetEntry(instance, "/ext/own")));
    // A will is checked and handed back, not written.
    const HandledMessage will =
        handle(R"({"op":"will","entries":[{"key":"/w","value":1}],"keepalive_ms":250})");
    // The handler returns the will to its caller, who holds it until the connection ends; the
    // look-up of "/w" below shows that handling it wrote nothing.
    ASSERT_TRUE(will.will);
    EXPECT_EQ(will.will->keepAlive, std::chrono::milliseconds(250));
    EXPECT_EQ(GetEntryValue(GetEntry(instance, "/w")), nullptr);
    // "/ext/own" makes "/ext/" a table that the host publishes, so a new key beside it is refused.
    // The check comes when the will is given, while the client can still be told, and not when it
    // is due.
    EXPECT_EQ(refusal(R"({"op":"will","entries":[{"key":"/ext/other","value":1}]})"),
              "no entry \"/ext/other\" (a table that the host publishes, \"/ext/\", takes no new "
              "entries)");
  }
  DestroyInstance(instance);
}

TEST(ProtocolEncode, ErrorMessagesQuoteLongTextShortenedOnACharacterBoundary) {
  // 79 ASCII bytes, then a two-byte character across the 80-byte cut.
  const std::string key = "a" + std::string(78, 'k') + "\xc3\xa9" + std::string(50, 'z');
  const ClientMessage message =
      ParseClientMessage("{\"op\":\"set\",\"key\":\"" + key + "\",\"value\":1}");
  // Cutting at 80 bytes would keep the first half of the two-byte character, so the quoted text
  // must end after 79, on the last k.
  EXPECT_NE(message.error.find("kkk\"..."), std::string::npos) << message.error;
  // The error travels in a text frame: it must read back as valid JSON (hence UTF-8).
  EXPECT_EQ(ParseServerMessage(EncodeError(message.error)).op, "error");
}

// Ids are read as JSON text here too, so they can be compared directly with the text that was put
// into the request. A member that is absent reads as an empty string.
TEST(ProtocolServerMessages, ReadIdsVersionsAndAcks) {
  const ServerMessage ack = ParseServerMessage(R"({"op":"ack","id":"x"})");
  EXPECT_EQ(ack.op, "ack");
  EXPECT_EQ(ack.id, "\"x\"");
  EXPECT_EQ(ParseServerMessage(R"({"op":"ack"})").id, "");
  const ServerMessage error = ParseServerMessage(R"({"op":"error","id":-3,"message":"m"})");
  EXPECT_EQ(error.op, "error");
  EXPECT_EQ(error.id, "-3");
  const ServerMessage snapshot =
      ParseServerMessage(R"({"op":"snapshot","version":"1.2","id":2,"entries":[]})");
  EXPECT_EQ(snapshot.op, "snapshot");
  EXPECT_EQ(snapshot.version, "1.2");
  EXPECT_EQ(snapshot.id, "2");
  // A 1.0 server's snapshot has no version.
  const ServerMessage old = ParseServerMessage(R"({"op":"snapshot","entries":[]})");
  EXPECT_EQ(old.op, "snapshot");
  // A missing version is read as an empty one and is no reason to refuse the message, so a client
  // can still work with such a server.
  EXPECT_EQ(old.version, "");
  EXPECT_FALSE(old.more);
  // The parts of a snapshot sent in parts.
  EXPECT_TRUE(ParseServerMessage(R"({"op":"snapshot","entries":[],"more":true})").more);
  EXPECT_TRUE(ParseServerMessage(R"({"op":"update","entries":[],"more":true})").more);
  EXPECT_FALSE(ParseServerMessage(R"({"op":"update","entries":[],"more":false})").more);
  EXPECT_EQ(ParseServerMessage(R"({"op":"ack","id":1,"refused":"why"})").refused, "why");
  EXPECT_EQ(ParseServerMessage(R"({"op":"update","entries":[],"deleted":["/a","/b"]})").deleted,
            (std::vector<std::string>{"/a", "/b"}));
}

// The host writes entries of its own that are larger than a client may write (the console's
// last 500 lines of up to 1024 bytes each): a client reads them whole, in a snapshot or an
// update, where the server sends them.
TEST(ProtocolServerMessages, ReadEntriesLargerThanAClientMayWrite) {
  // 500 lines of 1024 bytes are 512,000 bytes of text before any quotes or commas. The other
  // entry's string is 1 << 20 = 1,048,576 bytes.
  const std::vector<std::string> lines(500, std::string(1024, 'x'));
  const std::vector<EntryUpdate> entries{
      {"/halsim/console/lines", Value::MakeStringArray(lines)},
      {"/robot/text", Value::MakeString(std::string(1 << 20, 'y'))}};
  // Makes sure that the example is past the limit; were kMaxMessageBytes raised above it, the rest
  // would pass without testing anything. The braces make a view of the first entry alone.
  ASSERT_GT(EncodeSet({entries.data(), 1}).size(), kMaxMessageBytes);
  EXPECT_NE(ParseClientMessage(EncodeSet({entries.data(), 1})).error, "");
  // The limit belongs to the parser of client messages. The very entry it refused one line up must
  // come through the parser of server messages unchanged, in both kinds of message that carry
  // entries.
  for (const std::string& text : {EncodeSnapshot(entries, "1"), EncodeUpdate(entries)}) {
    const ServerMessage message = ParseServerMessage(text);
    EXPECT_EQ(message.message, "");
    ASSERT_EQ(message.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(message.entries[i].key, entries[i].key);
      EXPECT_EQ(*message.entries[i].value, *entries[i].value);
    }
  }
}

// The texts fail at different depths: no JSON, JSON that is no object, an op that only clients
// send, a required member missing, and members of the wrong type, such as a version given as a
// number or a deleted key without its slash.
TEST(ProtocolServerMessages, RefuseWhatIsNoServerMessage) {
  for (const std::string text :
       {"[]", R"({"op":"set"})", R"({"op":"update"})", R"({"op":"error"})",
        R"({"op":"update","entries":[{"key":"/a"}]})", "nope", R"({"op":"ack","id":[1]})",
        R"({"op":"snapshot","version":1.1,"entries":[]})",
        R"({"op":"update","entries":[],"more":1})", R"({"op":"ack","refused":1})",
        R"({"op":"update","entries":[],"deleted":"/a"})",
        R"({"op":"update","entries":[],"deleted":["no slash"]})"}) {
    const ServerMessage message = ParseServerMessage(text);
    // An empty op is how this parser reports a refusal, with the reason in message. Callers that
    // look at op first therefore never take a refused text for a real message.
    EXPECT_EQ(message.op, "") << text;
    EXPECT_NE(message.message, "") << text;
  }
}

// FormatDouble gives the bare word for NaN and the infinities. The quotes they have in a JSON
// message are added by the encoder, so this text is not valid JSON on its own.
TEST(ProtocolFormat, DoublesAndTypeNames) {
  EXPECT_EQ(FormatDouble(50), "50");
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(kNaN), "NaN");
  EXPECT_EQ(FormatDouble(-kInf), "-Infinity");
  EXPECT_EQ(TypeName(KORVO_BOOLEAN), "boolean");
  EXPECT_EQ(TypeName(KORVO_DOUBLE), "double");
  EXPECT_EQ(TypeName(KORVO_STRING), "string");
  EXPECT_EQ(TypeName(KORVO_BOOLEAN_ARRAY), "boolean[]");
  EXPECT_EQ(TypeName(KORVO_DOUBLE_ARRAY), "double[]");
  EXPECT_EQ(TypeName(KORVO_STRING_ARRAY), "string[]");
  EXPECT_EQ(QuoteJson("a\"b"), R"("a\"b")");
}

// No host means that the text must be refused. The port then has no meaning, so those cases leave
// it at its default of 0, which is also a valid port to ask for.
struct HostPortCase {
  std::string text;
  std::optional<std::string> host;
  std::uint16_t port = 0;
};

// Port 0 and port 65535 are taken and 65536 is not. An IPv6 address needs its brackets, because in
// "::1:80" nothing tells where the address ends; the parsed host comes back without them. Both
// parts are required, so a lone host and a lone port are refused.
TEST(Address, ParseHostPort) {
  const std::vector<HostPortCase> cases{
      {"127.0.0.1:7355", "127.0.0.1", 7355},
      {"localhost:0", "localhost", 0},
      {"[::1]:80", "::1", 80},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":7355", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:12ab", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseHostPort(c.text);
    // Stops on a mismatch, since both optionals are dereferenced below. After it, testing the
    // parsed one is enough to know that the expected one is set too.
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(Address, ClassifyAddress) {
  const std::vector<std::pair<std::string, AddressKind>> cases{
      {"127.0.0.1", AddressKind::kLoopback}, {"127.8.9.10", AddressKind::kLoopback},
      {"::1", AddressKind::kLoopback},       {"0.0.0.0", AddressKind::kOther},
      {"192.168.1.2", AddressKind::kOther},  {"::", AddressKind::kOther},
      {"localhost", AddressKind::kInvalid},  {"300.1.1.1", AddressKind::kInvalid},
      {"", AddressKind::kInvalid},
  };
  for (const auto& [address, kind] : cases) EXPECT_EQ(ClassifyAddress(address), kind) << address;
}

// An upgrade is let in when its Host is allowed and its Origin is the same as its Host; a
// name that any site may make resolve here (example.org) is refused though both headers agree.
TEST(Address, SameOriginAndAllowedHost) {
  // Holds the two answers side by side because they are independent: a pair of headers may agree
  // on a host that is not allowed, or name an allowed one and disagree.
  struct Case {
    std::string origin;
    std::string host;
    bool sameOrigin;
    bool hostAllowed;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:7355", "127.0.0.1:7355", true, true},
      {"HTTP://127.0.0.1:7355", "127.0.0.1:7355", true, true},
      {"http://LOCALHOST:7355", "localhost:7355", true, true},
      {"http://[::1]:7355", "[::1]:7355", true, true},
      {"http://127.0.0.1", "127.0.0.1:80", true, true},
      {"http://robot.lan:7355", "ROBOT.lan:7355", true, true},
      {"http://example.org", "example.org", true, false},
      {"http://example.org:80", "example.org", true, false},
      {"http://evil.example:7355", "evil.example:7355", true, false},
      {"https://127.0.0.1:7355", "127.0.0.1:7355", false, true},
      {"https://127.0.0.1:443", "127.0.0.1:443", false, true},
      {"ws://127.0.0.1:7355", "127.0.0.1:7355", false, true},
      {"http://localhost:7355", "127.0.0.1:7355", false, true},
      {"http://127.0.0.1:7356", "127.0.0.1:7355", false, true},
      {"http://evil.example", "127.0.0.1:7355", false, true},
      {"null", "127.0.0.1:7355", false, true},
      {"file://", "127.0.0.1:7355", false, true},
      {"http://127.0.0.1:7355/path", "127.0.0.1:7355", false, true},
      {"http://127.0.0.1:7355", "", false, false},
      {"ftp://127.0.0.1", "127.0.0.1", false, true},
  };
  const std::vector<std::string> allowed{"robot.lan"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " vs " + c.host);
    EXPECT_EQ(IsSameOrigin(c.origin, c.host), c.sameOrigin);
    EXPECT_EQ(IsAllowedHost(c.host, allowed), c.hostAllowed);
  }
}

// Complete IP addresses and "localhost" pass without being listed; other names pass only from the
// list, compared whole, so neither "sub.localhost" nor "robot.lan.evil.example" gets in. A port
// may be missing but must be valid when a colon announces it. Short and hexadecimal forms such as
// "127.1" and "0x7f.0.0.1" do not count as addresses, and IPv6 needs brackets.
TEST(Address, AllowedHost) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"127.0.0.1", true},
      {"127.0.0.1:7355", true},
      {"192.168.1.20:7355", true},
      {"[::1]", true},
      {"[::1]:7355", true},
      {"[fe80::1]:80", true},
      {"localhost", true},
      {"LocalHost:7355", true},
      {"robot.lan", true},
      {"ROBOT.LAN:7355", true},
      {"driver-station:1", true},
      {"", false},
      {":7355", false},
      {"localhost.", false},
      {"localhost.:7355", false},
      {"sub.localhost", false},
      {"robot.lan.", false},
      {"robot.lan.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"evil.example:7355", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"::1", false},
      {"[127.0.0.1]", false},
      {"[::1", false},
      {"[not-v6]:80", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.1 ", false},
      {"robot.lan/path", false},
      {"user@127.0.0.1", false},
  };
  // "Driver-Station" is listed with capitals and asked for without, so letter case must be ignored
  // on the list's side as well as the header's.
  const std::vector<std::string> allowed{"robot.lan", "Driver-Station"};
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(IsAllowedHost(host, allowed), expected) << '"' << host << '"';
  }
  // The name passed above because of the list alone; with an empty list it must not.
  EXPECT_FALSE(IsAllowedHost("robot.lan", {}));
}

// A bare name as it may stand in the allowed list: no port, scheme or brackets. Its labels are 1
// to 63 characters of letters, digits and inner hyphens, so 63 letters pass and 64 do not, and a
// dot at either end or two in a row would make an empty label. An IPv4 address fits the same form
// and is accepted.
TEST(Address, HostName) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"robot.lan", true},
      {"Robot-1", true},
      {"a.b.c", true},
      {"192.168.1.20", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {".", false},
      {"robot.lan.", false},
      {".robot", false},
      {"a..b", false},
      {"-robot", false},
      {"robot-", false},
      {"robot.lan:7355", false},
      {"robot_lan", false},
      {"ro bot", false},
      {"[::1]", false},
      {"http://robot", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(IsHostName(name), expected) << name;
}

}  // namespace
}  // namespace korvo::server
