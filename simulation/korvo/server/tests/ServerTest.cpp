// The server over real sockets on 127.0.0.1, driven by Beast clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "RefusalCases.h"
#include "ServerFixture.h"
#include "TestClient.h"
#include "korvo/Instance.h"
#include "korvo/server/Server.h"

namespace korvo::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using testing::kTimeout;
using testing::TestClient;

// A NaN differs from itself when compared as a double, so tests compare it wrapped in a Value,
// where two NaNs have to count as equal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The keys are written in the order b, a, c and expected as a, b, c, so a snapshot in order of
// writing would fail. The client is made by hand because Connect() in the fixture reads the
// snapshot and throws it away.
TEST_F(ServerTest, SendsTheSnapshotSortedOnConnect) {
  Write("/t/b", Value::MakeDouble(1.5), false);
  Write("/t/a", Value::MakeBoolean(true), false);
  // The flush on this last write covers the two before it, which passed false.
  Write("/t/c", Value::MakeString("x"), true);
  GetEntry(m_instance, "/t/empty");  // holds no value: not in the snapshot

  TestClient client;
  ASSERT_FALSE(client.Connect(m_port));
  const ServerMessage snapshot = client.ReadMessage();
  ASSERT_EQ(snapshot.op, "snapshot") << snapshot.message;
  // An ASSERT and not an EXPECT, because the lines below index the entries and would read past the
  // end of a shorter list.
  ASSERT_EQ(snapshot.entries.size(), 3u);
  EXPECT_EQ(snapshot.entries[0].key, "/t/a");
  EXPECT_EQ(snapshot.entries[1].key, "/t/b");
  EXPECT_EQ(snapshot.entries[2].key, "/t/c");
  EXPECT_EQ(*snapshot.entries[0].value, *Value::MakeBoolean(true));
  EXPECT_EQ(*snapshot.entries[1].value, *Value::MakeDouble(1.5));
  EXPECT_EQ(*snapshot.entries[2].value, *Value::MakeString("x"));
}

// The lack of an echo is shown through order and not by waiting for silence: a second write is
// used as a marker, and whatever the server had sent back for the first would have to arrive
// before it.
TEST_F(ServerTest, ClientWritesReachOthersButAreNotEchoed) {
  auto writer = Connect();
  auto reader = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/t/x","value":1})"));
  // Waiting for the other client first makes sure that the server has dealt with /t/x before /t/y
  // is written. Without this wait an echo could still be on its way when the marker arrives, and
  // the test would prove nothing.
  const auto seen = WaitForKey(*reader, "/t/x");
  ASSERT_TRUE(seen);
  // The message gave no type, so the JSON number 1 is stored as a double.
  EXPECT_EQ(*seen, *Value::MakeDouble(1));
  EXPECT_EQ(*Read("/t/x"), *Value::MakeDouble(1));

  // A later service-side write is the writer's next message: its own write never came back.
  Write("/t/y", Value::MakeDouble(2));
  const ServerMessage next = writer->ReadMessage();
  ASSERT_EQ(next.op, "update") << next.message;
  ASSERT_EQ(next.entries.size(), 1u);
  EXPECT_EQ(next.entries[0].key, "/t/y");
}

TEST_F(ServerTest, ServiceWriteBacksReachTheWriterToo) {
  // Like the bridge: clamps into 1..3 and writes the clamped value back.
  const EntryHandle station = GetEntry(m_instance, "/t/station");
  // The lambda captures this local copy of the handle. Naming m_instance inside it would capture
  // `this` and tie the listener to the fixture object.
  const InstanceHandle instance = m_instance;
  const ListenerHandle listener = AddEntryListener(
      station,
      [instance](const EntryNotification& notification) {
        // For the 7 sent below, clamp(7, 1, 3) gives 3. Clamping 3 again gives 3, so the value
        // settles even if the listener is called for its own write. GetDouble needs a double in
        // the entry, and the test writes nothing else to it.
        const double clamped = std::clamp(notification.value->GetDouble(), 1.0, 3.0);
        SetEntryTypeValue(notification.entry, Value::MakeDouble(clamped));
        Flush(instance);
      },
      KORVO_NOTIFY_UPDATE);
  ASSERT_NE(listener, 0u);

  auto writer = Connect();
  auto other = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/t/station","value":7})"));
  // WaitForKey takes the first value that arrives for the key, so this checks two things at once:
  // the writer's own 7 is not sent back to it, and the 3 that the listener wrote in answer is.
  const auto back = WaitForKey(*writer, "/t/station");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *Value::MakeDouble(3));
  // The other client may see the 7 first; the 3 follows.
  EXPECT_TRUE(WaitForKey(*other, "/t/station", [](const Value& v) { return v.GetDouble() == 3; }));
  RemoveEntryListener(listener);
}

// Five writes to three keys become one update. /c/a goes 1 then 2 and /c/b goes 1 then 3, so the
// later values are expected, in the order a, b, c in which the keys first changed. Ordering by
// last change would give a, c, b instead, which is why /c/b is written again after /c/c.
TEST_F(ServerTest, UpdatesAreCoalescedPerKeyInOrderOfFirstChange) {
  auto client = Connect();
  Write("/c/a", Value::MakeDouble(1), false);
  Write("/c/b", Value::MakeDouble(1), false);
  Write("/c/a", Value::MakeDouble(2), false);
  Write("/c/c", Value::MakeString("x"), false);
  Write("/c/b", Value::MakeDouble(3), true);

  // One message has to hold the three entries: the writes are held back until the flush on the
  // last of them.
  const ServerMessage update = client->ReadMessage();
  ASSERT_EQ(update.op, "update") << update.message;
  ASSERT_EQ(update.entries.size(), 3u);
  EXPECT_EQ(update.entries[0].key, "/c/a");
  EXPECT_EQ(*update.entries[0].value, *Value::MakeDouble(2));
  EXPECT_EQ(update.entries[1].key, "/c/b");
  EXPECT_EQ(*update.entries[1].value, *Value::MakeDouble(3));
  EXPECT_EQ(update.entries[2].key, "/c/c");
}

// JSON has no literal for these numbers, so they travel as words in a string. The message from the
// client has to name the type double, as an untyped "NaN" would be stored as a string.
TEST_F(ServerTest, NonFiniteDoublesTravelBothWays) {
  const std::vector<std::pair<std::string, double>> cases{
      {"NaN", kNaN}, {"Infinity", kInf}, {"-Infinity", -kInf}};
  auto writer = Connect();
  auto reader = Connect();
  for (const auto& [word, number] : cases) {
    SCOPED_TRACE(word);
    // Client to service.
    ASSERT_FALSE(
        writer->Send(R"({"op":"set","key":"/n/in","type":"double","value":")" + word + "\"}"));
    // The reader gets values of this key from earlier rounds too, but it has read those in their
    // own round, so the first one found here belongs to this round.
    const auto seen = WaitForKey(*reader, "/n/in");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, *Value::MakeDouble(number));
    EXPECT_EQ(*Read("/n/in"), *Value::MakeDouble(number));

    // Service to client, as the word in a string.
    Write("/n/out", Value::MakeDouble(number));
    // Reads the raw text, because parsing would hide how the number was written. It can be the
    // very next message since the writer gets no echo of its own /n/in.
    const auto received = writer->Read();
    ASSERT_FALSE(received.ec);
    // The search includes the quote before the word, so that looking for "Infinity" does not match
    // a value of "-Infinity".
    EXPECT_NE(received.text.find(R"("value":")" + word + "\""), std::string::npos) << received.text;
    const auto out = WaitForKey(*reader, "/n/out");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, *Value::MakeDouble(number));
  }
}

// Sends the refused messages one after another on the same connection. A reply that went missing,
// or a second one, would shift the replies against the cases and show up in the next round, and a
// closed connection would end the loop at its ASSERT.
TEST_F(ServerTest, RefusedMessagesGetAnErrorApplyNothingAndKeepTheConnection) {
  auto writer = Connect();
  auto reader = Connect();
  for (const auto& refusal : testing::RefusalCases()) {
    // A text frame must be valid UTF-8 in the WebSocket protocol, so such a case would end the
    // connection and never reach the JSON parser.
    if (!refusal.validUtf8) continue;
    SCOPED_TRACE(refusal.name);
    ASSERT_FALSE(writer->Send(refusal.text));
    const ServerMessage error = writer->ReadMessage();
    ASSERT_EQ(error.op, "error") << error.message;
    EXPECT_NE(error.message.find(refusal.errorPart), std::string::npos) << error.message;
  }
  // The batch's good entries were not applied: the reader's first update is this one.
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/after","value":true})"));
  // The reader has read nothing since its snapshot. Had one of the batches been applied in part,
  // an update for /a or /b would be waiting here ahead of /after.
  const ServerMessage update = reader->ReadMessage();
  ASSERT_EQ(update.op, "update") << update.message;
  ASSERT_EQ(update.entries.size(), 1u);
  EXPECT_EQ(update.entries[0].key, "/after");
  // Looks in the store itself, which also catches a value that was applied without being sent to
  // the reader.
  EXPECT_FALSE(Read("/a"));
  EXPECT_FALSE(Read("/b"));
}

// A batch counts as a whole against the limits. Three new keys pass the bound of 2, and the two
// that would have fitted are not kept either. The second case has one key with a text of 100
// characters; it is refused although the bound is 100 bytes, so more than the text is counted.
TEST_F(ServerTest, WritesPastTheStoreLimitsAreRefusedNamingTheLimit) {
  ASSERT_TRUE(SetInstanceLimits(m_instance, {.maxEntries = 2, .maxBytes = 100}));
  auto writer = Connect();
  auto reader = Connect();
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"op":"set","entries":[{"key":"/l/a","value":1},{"key":"/l/b","value":1},)"
       R"({"key":"/l/c","value":1}]})",
       "at most 2 entries"},
      {R"({"op":"set","key":"/l/s","value":")" + std::string(100, 'x') + "\"}",
       "at most 100 bytes"},
  };
  for (const auto& [text, errorPart] : cases) {
    SCOPED_TRACE(errorPart);
    ASSERT_FALSE(writer->Send(text));
    const ServerMessage error = writer->ReadMessage();
    ASSERT_EQ(error.op, "error") << error.message;
    EXPECT_NE(error.message.find(errorPart), std::string::npos) << error.message;
  }
  // Uses a key from the refused batch, which shows that the refusal left neither a value nor a
  // used-up place behind. The first update that the reader sees is this write.
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/l/a","value":2})"));
  const ServerMessage update = reader->ReadMessage();
  ASSERT_EQ(update.op, "update") << update.message;
  ASSERT_EQ(update.entries.size(), 1u);
  EXPECT_EQ(update.entries[0].key, "/l/a");
  // Counts the entries in the store, so a key from a refused message that was created without a
  // value would be found too.
  EXPECT_EQ(GetEntries(m_instance).size(), 1u);
}

// The keys are sent as 2, 1, 3, an order that sorting would change.
TEST_F(ServerTest, BatchesAreAppliedInOrder) {
  auto writer = Connect();
  auto reader = Connect();
  ASSERT_FALSE(
      writer->Send(R"({"op":"set","entries":[{"key":"/b/2","value":2},{"key":"/b/1","value":1},)"
                   R"({"key":"/b/3","type":"string","value":"three"}]})"));
  std::vector<std::string> order;
  // Updates may be split over several messages, depending on when the server sends, so keys are
  // collected until three have come and their order is compared across messages.
  while (order.size() < 3) {
    const ServerMessage update = reader->ReadMessage();
    ASSERT_EQ(update.op, "update") << update.message;
    for (const auto& entry : update.entries) order.push_back(entry.key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/b/2", "/b/1", "/b/3"}));
  EXPECT_EQ(*Read("/b/3"), *Value::MakeString("three"));
}

// The snapshot sent on connecting answers no request, so its id is empty; one that answers a
// subscribe carries the id of that request. The version is also checked in
// SubscriptionNarrowsWhatAClientReceives, and the two have to change together.
TEST_F(ServerTest, SnapshotAnnouncesTheProtocolVersion) {
  TestClient client;
  ASSERT_FALSE(client.Connect(m_port));
  const ServerMessage snapshot = client.ReadMessage();
  ASSERT_EQ(snapshot.op, "snapshot") << snapshot.message;
  EXPECT_EQ(snapshot.version, "1.3");
  EXPECT_EQ(snapshot.id, "");
}

// The ack of a set comes after the update that the instance's listener wrote back for it, so
// a client that reads up to its ack knows the value in force.
TEST_F(ServerTest, AckFollowsTheListenersWriteBack) {
  const EntryHandle station = GetEntry(m_instance, "/sim/station");
  // Gives the entry its value before the listener is added, so the snapshot that Connect() reads
  // already holds it and no update for it is left over for the first round.
  Write("/sim/station", Value::MakeDouble(1));
  const ListenerHandle clamp = AddEntryListener(
      station,
      [](const EntryNotification& notification) {
        // Unlike the listener in ServiceWriteBacksReachTheWriterToo, this one does not flush. The
        // client still has to get the 3 before its ack.
        if (notification.value->GetDouble() > 3) {
          SetEntryTypeValue(notification.entry, Value::MakeDouble(3));
        }
      },
      KORVO_NOTIFY_UPDATE);
  auto client = Connect();
  // In a round the value goes from 1 to 7 by the client, to 3 by the listener and back to 1 by the
  // "low" write. That last step matters: it makes the 7 and the 3 real changes again in the next
  // round. Ten rounds give an ack that overtakes the update a chance to show.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A new id for each round, so an ack left over from an earlier round cannot pass for the
    // current one.
    const std::string id = std::to_string(100 + round);
    ASSERT_FALSE(client->Send(R"({"op":"set","id":)" + id +
                              R"(,"ack":true,"key":"/sim/station","value":7})"));
    std::vector<std::string> ops;
    std::shared_ptr<Value> seen;
    // Reads up to and including the ack, with `seen` keeping the last value for the station. If
    // the ack came before the write-back, `seen` would be null or something other than 3 when the
    // loop ends.
    while (ops.empty() || ops.back() != "ack") {
      const ServerMessage message = client->ReadMessage();
      ASSERT_NE(message.op, "") << message.message;
      ops.push_back(message.op);
      if (message.op == "ack") {
        EXPECT_EQ(message.id, id);
      }
      for (const auto& [key, value] : testing::ByKey(message)) {
        if (key == "/sim/station") seen = value;
      }
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, *Value::MakeDouble(3));
    // An accepted value without write-back is acked too.
    ASSERT_FALSE(
        client->Send(R"({"op":"set","id":"low","ack":true,"key":"/sim/station","value":1})"));
    // This id was sent as a JSON string and comes back as JSON text, so the quotes are part of
    // what is compared; the numeric ids above come back without them.
    const ServerMessage ack = WaitForAck(*client);
    EXPECT_EQ(ack.id, "\"low\"");
  }
  EXPECT_TRUE(RemoveEntryListener(clamp));
}

// Five messages that call for different replies: 1 gets an ack, 2 asked for none, 3 has a bad key
// and gets an error in place of its ack, 4 gets a snapshot and an ack, and 5 is an empty batch,
// which is valid and acked.
TEST_F(ServerTest, AcksComeInOrderAndErrorsCarryTheirId) {
  auto client = Connect();
  ASSERT_FALSE(client->Send(R"({"op":"set","id":1,"ack":true,"key":"/a","value":1})"));
  ASSERT_FALSE(client->Send(R"({"op":"set","id":2,"key":"/b","value":1})"));
  ASSERT_FALSE(client->Send(R"({"op":"set","id":3,"ack":true,"key":"b","value":1})"));
  ASSERT_FALSE(client->Send(R"({"op":"subscribe","id":4,"ack":true,"prefixes":["/"]})"));
  ASSERT_FALSE(client->Send(R"({"op":"set","id":5,"ack":true,"entries":[]})"));
  std::vector<std::string> replies;
  // Five replies in all: ack 1, error 3, snapshot 4, ack 4 and ack 5. Updates are left out of the
  // count because how many come is not fixed.
  while (replies.size() < 5) {
    const ServerMessage message = client->ReadMessage();
    ASSERT_NE(message.op, "") << message.message;
    if (message.op != "update") replies.push_back(message.op + " " + message.id);
  }
  // The error is sent when its message is read; acks once the listeners have caught up.
  std::vector<std::string> acks;
  // The acks are compared on their own, since error 3 may arrive before ack 1. Their order among
  // themselves is what the protocol keeps.
  for (const auto& reply : replies) {
    if (reply.starts_with("ack")) acks.push_back(reply);
  }
  EXPECT_EQ(acks, (std::vector<std::string>{"ack 1", "ack 4", "ack 5"}));
  EXPECT_NE(std::find(replies.begin(), replies.end(), "error 3"), replies.end());
  EXPECT_NE(std::find(replies.begin(), replies.end(), "snapshot 4"), replies.end());
}

// Unlike a set, a deletion is also sent to the client that asked for it, so the writer is expected
// to read both keys before its ack.
TEST_F(ServerTest, ADeletionReachesEveryClientTheDeleterBeforeItsAck) {
  auto writer = Connect();
  ASSERT_FALSE(writer->Send(
      R"({"op":"set","id":1,"ack":true,"entries":[{"key":"/d/x","value":1},{"key":"/d/y","value":2}]})"));
  // The ack has to be read before the reader connects. The reader's snapshot then holds both keys,
  // and the next message it gets is the deletion.
  ASSERT_EQ(WaitForAck(*writer).op, "ack");
  auto reader = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"delete","prefix":"/d/","id":2,"ack":true})"));
  std::vector<std::string> deleted;
  // Gathers deleted keys over however many messages come before the ack. An empty op, which stands
  // for a failed read, stops the test at the ASSERT below; without it the loop would go on without
  // end.
  for (ServerMessage message = writer->ReadMessage(); message.op != "ack";
       message = writer->ReadMessage()) {
    ASSERT_FALSE(message.op.empty()) << message.message;
    deleted.insert(deleted.end(), message.deleted.begin(), message.deleted.end());
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"/d/x", "/d/y"}));
  const ServerMessage update = reader->ReadMessage();
  EXPECT_EQ(update.op, "update");
  EXPECT_EQ(update.deleted, (std::vector<std::string>{"/d/x", "/d/y"}));
  EXPECT_TRUE(update.entries.empty());
  // The entry list over HTTP reads the table by another path, and it must not name the deleted
  // keys either.
  EXPECT_EQ(testing::HttpRequest(m_port, http::verb::get, "/api/entries").body().find("/d/"),
            std::string::npos);
}

// Follows one watcher as its subscription is first narrowed to /sim/ and then widened to take in
// /other/. A client starts out receiving everything, so narrowing brings it nothing new, while
// widening has to bring the current values of what it missed.
TEST_F(ServerTest, SubscriptionNarrowsWhatAClientReceives) {
  Write("/sim/a", Value::MakeDouble(1), false);
  Write("/other/a", Value::MakeDouble(1));
  auto watcher = Connect();
  auto writer = Connect();
  ASSERT_FALSE(watcher->Send(R"({"op":"subscribe","id":"w","prefixes":["/sim/"]})"));
  const ServerMessage first = watcher->ReadMessage();
  ASSERT_EQ(first.op, "snapshot") << first.message;
  EXPECT_EQ(first.id, "\"w\"");
  EXPECT_EQ(first.version, "1.3");
  EXPECT_TRUE(first.entries.empty());  // it has them from the connection's snapshot

  // Writes outside the subscription never reach it, from clients or from the service.
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/other/a","value":2})"));
  Write("/other/b", Value::MakeDouble(2));
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/sim/a","value":2})"));
  // Two writes outside the subscription went ahead of this one. If either had been sent to the
  // watcher, it would arrive first or share this message, and the count of one key below would
  // fail.
  ServerMessage update = watcher->ReadMessage();
  ASSERT_EQ(update.op, "update") << update.message;
  EXPECT_EQ(testing::ByKey(update).size(), 1u);
  EXPECT_EQ(*testing::ByKey(update)["/sim/a"], *Value::MakeDouble(2));

  // Widening brings what is newly covered, then its changes.
  ASSERT_FALSE(watcher->Send(R"({"op":"subscribe","id":"w2","prefixes":["/sim/","/other/"]})"));
  const ServerMessage second = watcher->ReadMessage();
  ASSERT_EQ(second.op, "snapshot") << second.message;
  EXPECT_EQ(second.id, "\"w2\"");
  // Two entries and not three: /sim/a was covered before and is not sent again. /other/a comes
  // with the 2 written meanwhile and not with the 1 from the first snapshot, so a subscribe reads
  // the store as it stands.
  ASSERT_EQ(second.entries.size(), 2u);
  EXPECT_EQ(second.entries[0].key, "/other/a");
  EXPECT_EQ(*second.entries[0].value, *Value::MakeDouble(2));
  EXPECT_EQ(second.entries[1].key, "/other/b");
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/other/a","value":3})"));
  update = watcher->ReadMessage();
  ASSERT_EQ(update.op, "update") << update.message;
  EXPECT_EQ(*testing::ByKey(update)["/other/a"], *Value::MakeDouble(3));
}

// A plain TEST with an instance and a server of its own. The inner block makes the server go out
// of scope before DestroyInstance is called, so that it does not outlive the instance it serves.
TEST(ServerReadOnly, RefusesClientWritesUnderReadOnlyPrefixes) {
  const InstanceHandle instance = CreateInstance();
  {
    ServerOptions options;
    options.readOnlyPrefixes = {"/halsim/"};
    Server server(instance, "127.0.0.1", 0, options);
    server.Start();
    // A write through the instance is not bound by the read-only prefixes, which apply to messages
    // from clients.
    SetEntryTypeValue(GetEntry(instance, "/halsim/ds/enabled"), Value::MakeBoolean(true));
    Flush(instance);
    TestClient client;
    ASSERT_FALSE(client.Connect(server.GetPort()));
    ASSERT_EQ(client.ReadMessage().op, "snapshot");
    ASSERT_FALSE(client.Send(R"({"op":"set","id":9,"key":"/halsim/ds/enabled","value":false})"));
    const ServerMessage error = client.ReadMessage();
    ASSERT_EQ(error.op, "error");
    EXPECT_EQ(error.id, "9");
    EXPECT_NE(error.message.find("\"/halsim/ds/enabled\" is read-only"), std::string::npos)
        << error.message;
    // One read-only key refuses the whole batch: /sim/x is writable and stands first, yet it is
    // checked below to hold no value.
    ASSERT_FALSE(client.Send(
        R"({"op":"set","entries":[{"key":"/sim/x","value":1},{"key":"/halsim/y","value":1}]})"));
    EXPECT_EQ(client.ReadMessage().op, "error");
    EXPECT_EQ(*GetEntryValue(GetEntry(instance, "/halsim/ds/enabled")), *Value::MakeBoolean(true));
    EXPECT_EQ(GetEntryValue(GetEntry(instance, "/sim/x")), nullptr);
    // The rest stays writable.
    ASSERT_FALSE(client.Send(R"({"op":"set","id":10,"ack":true,"key":"/sim/x","value":1})"));
    // The ack is the next message because a client gets no echo of its own write.
    const ServerMessage ack = client.ReadMessage();
    EXPECT_EQ(ack.op, "ack") << ack.message;
    EXPECT_EQ(*GetEntryValue(GetEntry(instance, "/sim/x")), *Value::MakeDouble(1));
  }
  DestroyInstance(instance);
}

// One message that ends its sender's connection, filled by position: whether it goes out as a
// binary frame, how long it is, and the close code expected.
struct CloseCase {
  std::string name;
  bool binary;
  // The padded length of the message in bytes. It must be at least the 35 characters of the JSON
  // text in the test, as a smaller number would cut the text and make it invalid for another
  // reason.
  std::size_t size;
  websocket::close_code expected;

  friend void PrintTo(const CloseCase& closing, std::ostream* out) { *out << closing.name; }
};

// Takes the fixture from ServerTest and the parameter from GoogleTest's interface, so each case
// runs against a server and an instance of its own.
class ServerCloses : public ServerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ServerCloses, WithTheCloseCodeAndOthersGoOn) {
  auto offender = Connect();
  auto bystander = Connect();
  // A valid message padded with spaces to the size asked for.
  std::string text = R"({"op":"set","key":"/big","value":1})";
  // Spaces after a JSON value are allowed, so the content stays valid and the frame's kind or its
  // size is the sole reason to refuse it. For the binary case 35 characters grow to 40; for the
  // other they grow to one byte past the limit.
  text.resize(GetParam().size, ' ');
  ASSERT_FALSE(GetParam().binary ? offender->SendBinary(text) : offender->Send(text));
  const auto received = offender->Read();
  // `closed` means that a proper close handshake took place. A connection that was simply cut
  // would give another error and leave no code to compare in the next line.
  EXPECT_EQ(received.ec, websocket::error::closed) << received.ec.message();
  EXPECT_EQ(offender->CloseReason().code, GetParam().expected);
  EXPECT_FALSE(Read("/big"));

  auto writer = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/still","value":1})"));
  // The bystander was connected before the offence, the writer after it, so this covers both old
  // and new connections.
  EXPECT_TRUE(WaitForKey(*bystander, "/still"));
}

INSTANTIATE_TEST_SUITE_P(
    Server, ServerCloses,
    ::testing::Values(CloseCase{"BinaryFrame", true, 40, websocket::close_code::unknown_data},
                      CloseCase{"OverSixtyFourKiB", false, kMaxMessageBytes + 1,
                                websocket::close_code::too_big}),
    testing::CaseName());

// Together with the OverSixtyFourKiB case above, which is one byte longer, this fixes the limit as
// inclusive.
TEST_F(ServerTest, AcceptsAMessageOfExactlySixtyFourKiB) {
  auto writer = Connect();
  auto reader = Connect();
  std::string text = R"({"op":"set","key":"/big","value":1})";
  text.resize(kMaxMessageBytes, ' ');
  ASSERT_FALSE(writer->Send(text));
  EXPECT_TRUE(WaitForKey(*reader, "/big"));
}

// The keys are written as b, a and listed as a, b. The second target shows that a query string
// does not keep the path from being recognised.
TEST_F(ServerTest, ApiEntriesListsEveryEntryAsJson) {
  Write("/e/b", Value::MakeDouble(kInf), false);
  Write("/e/a", Value::MakeString("s"), true);
  for (const std::string target : {"/api/entries", "/api/entries?fresh=1"}) {
    const auto response = testing::HttpRequest(m_port, http::verb::get, target);
    EXPECT_EQ(response.result(), http::status::ok) << target;
    EXPECT_EQ(response[http::field::content_type], "application/json");
    const auto body = boost::json::parse(response.body());
    const auto& entries = body.at("entries").as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("key"), "/e/a");
    EXPECT_EQ(entries[0].at("type"), "string");
    EXPECT_EQ(entries[0].at("value"), "s");
    EXPECT_EQ(entries[1].at("key"), "/e/b");
    // JSON cannot write infinity as a number, so the value is a string here although the entry is
    // a double.
    EXPECT_EQ(entries[1].at("value"), "Infinity");
  }
}

// Resources are added while the server is already running. Adding /app.js a second time replaces
// the first body, so the one with `x = 2` is expected, and "/?v=3" finds the same resource as "/".
TEST_F(ServerTest, StaticResourcesCarryTheirHeaders) {
  m_server->AddStaticResource("/", "text/html; charset=utf-8", "<p>root</p>");
  m_server->AddStaticResource("/app.js", "text/javascript", "let x = 1;");
  m_server->AddStaticResource("/app.js", "text/javascript", "let x = 2;");
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/", "text/html; charset=utf-8", "<p>root</p>"},
      {"/?v=3", "text/html; charset=utf-8", "<p>root</p>"},
      {"/app.js", "text/javascript", "let x = 2;"},
  };
  for (const auto& [target, type, body] : cases) {
    const auto response = testing::HttpRequest(m_port, http::verb::get, target);
    EXPECT_EQ(response.result(), http::status::ok) << target;
    EXPECT_EQ(response[http::field::content_type], type);
    EXPECT_EQ(response.body(), body);
    // The headers are checked for each target because they go with the response and not with one
    // content type. nosniff tells browsers to keep to the declared type, and no-cache makes them
    // ask again before using a stored copy.
    EXPECT_EQ(response["Content-Security-Policy"],
              "default-src 'self'; connect-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(response[http::field::cache_control], "no-cache");
  }
}

// The path is judged before the method: DELETE on an unknown path gives 404, while POST on the
// known /api/entries gives 405. "/" is 404 here because no resource was added for it, and a plain
// GET of /ws is told to upgrade.
TEST_F(ServerTest, AnswersOtherRequestsWithTheirStatus) {
  const std::vector<std::tuple<http::verb, std::string, http::status>> cases{
      {http::verb::get, "/nothing", http::status::not_found},
      {http::verb::get, "/", http::status::not_found},
      {http::verb::get, "/../../etc/passwd", http::status::not_found},
      {http::verb::get, "/api/entries/x", http::status::not_found},
      {http::verb::get, "/ws", http::status::upgrade_required},
      {http::verb::post, "/api/entries", http::status::method_not_allowed},
      {http::verb::delete_, "/nothing", http::status::not_found},
  };
  for (const auto& [method, target, status] : cases) {
    EXPECT_EQ(testing::HttpRequest(m_port, method, target).result(), status) << target;
  }
  TestClient elsewhere;
  // A refused handshake comes back from Beast as upgrade_declined whatever the HTTP status was, so
  // the status is checked separately.
  EXPECT_EQ(elsewhere.Connect(m_port, std::nullopt, "/other"), websocket::error::upgrade_declined);
  EXPECT_EQ(elsewhere.UpgradeStatus(), http::status::not_found);
}

TEST_F(ServerTest, UpgradesFromAnotherOriginAreRefused) {
  const std::string self = "http://127.0.0.1:" + std::to_string(m_port);
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {std::nullopt, true},
      {self, true},
      {"HTTP://127.0.0.1:" + std::to_string(m_port), true},
      {"http://localhost:" + std::to_string(m_port), false},
      {"http://127.0.0.1:" + std::to_string(m_port + 1), false},
      {"http://evil.example", false},
      {"null", false},
  };
  auto bystander = Connect();
  for (const auto& [origin, accepted] : cases) {
    SCOPED_TRACE(origin.value_or("(none)"));
    TestClient client;
    const auto ec = client.Connect(m_port, origin);
    if (accepted) {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(client.ReadMessage().op, "snapshot");
    } else {
      EXPECT_EQ(ec, websocket::error::upgrade_declined);
      EXPECT_EQ(client.UpgradeStatus(), http::status::forbidden);
    }
  }
  // After the run of refused upgrades a new client still gets in, and the one connected before
  // them still receives updates.
  auto writer = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/o","value":1})"));
  EXPECT_TRUE(WaitForKey(*bystander, "/o"));
}

// Every request is checked for its Host: the upgrade, the entry list and a static resource
// alike. A name is refused unless allowed, so that a page whose name was made to resolve to
// 127.0.0.1 reaches nothing, though its Origin and Host agree.
TEST_F(ServerTest, RequestsAreServedOnlyForAnAllowedHost) {
  // The options take effect with a new server, so Serve comes first. The resource is added
  // afterwards, because the old server took its resources with it, and m_port is read last,
  // because the new server listens on another port.
  ServerOptions options;
  options.allowedHosts = {"robot.lan"};
  Serve(options);
  m_server->AddStaticResource("/app.js", "text/javascript", "let x = 1;");
  const std::string port = std::to_string(m_port);
  // `status` is either ok, meaning that the Host is accepted and each request gets its own normal
  // status, or the one refusal status that the three requests share.
  struct Case {
    std::string headers;  // the Host lines and any others, each ending in CRLF
    http::status status;  // of every refused request
    std::string version = "1.1";
  };
  const auto ok = http::status::ok;
  // Names are compared whole and without regard to case, and the port may be left out. So
  // "Robot.Lan" passes, while a name that merely begins with an allowed one, or ends in an extra
  // dot, does not. A missing or repeated Host is a malformed request and gets 400, even if both
  // lines agree or the request is HTTP/1.0.
  const std::vector<Case> cases{
      {"Host: 127.0.0.1:" + port + "\r\n", ok},
      {"Host: 127.0.0.1\r\n", ok},
      {"Host: [::1]:" + port + "\r\n", ok},
      {"Host: [::1]\r\n", ok},
      {"Host: localhost:" + port + "\r\n", ok},
      {"Host: LOCALHOST\r\n", ok},
      {"Host: robot.lan:" + port + "\r\n", ok},
      {"Host: Robot.Lan\r\n", ok},
      {"Host: 127.0.0.1\r\n", ok, "1.0"},
      {"Host: evil.example:" + port + "\r\n", http::status::forbidden},
      {"Host: evil.example:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n",
       http::status::forbidden},
      {"Host: example.org\r\n", http::status::forbidden},
      {"Host: localhost.:" + port + "\r\n", http::status::forbidden},
      {"Host: robot.lan.evil.example\r\n", http::status::forbidden},
      {"Host: 127.0.0.1.evil.example\r\n", http::status::forbidden},
      {"Host: \r\n", http::status::forbidden},
      {"", http::status::bad_request},
      {"", http::status::bad_request, "1.0"},
      {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", http::status::bad_request},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", http::status::bad_request},
  };
  // Ends with its own blank line, so the /ws request below adds none, while the other two append
  // the "\r\n" that closes their header.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE("HTTP/" + c.version + " " + c.headers);
    const bool accepted = c.status == ok;
    const std::vector<std::pair<std::string, http::status>> requests{
        {"GET /api/entries HTTP/" + c.version + "\r\n" + c.headers + "\r\n", ok},
        {"GET /app.js HTTP/" + c.version + "\r\n" + c.headers + "\r\n", ok},
        // An upgrade needs HTTP/1.1; HTTP/1.0 only tells whether the Host is checked first.
        {"GET /ws HTTP/" + c.version + "\r\n" + c.headers + upgrade,
         c.version == "1.1" ? http::status::switching_protocols : http::status::upgrade_required},
    };
    for (const auto& [request, served] : requests) {
      // The search for a space starts at index 4, just past "GET ", and so stops after the target.
      // The trace then reads "GET /api/entries" without the version and headers.
      SCOPED_TRACE(request.substr(0, request.find(' ', 4)));
      const auto response = testing::RawHttpRequest(m_port, request);
      // For an accepted Host the three requests differ in their answer, for instance 101 for the
      // upgrade. For a refused one they have to agree, /ws over HTTP/1.0 included, which shows
      // that the Host is checked before the version.
      EXPECT_EQ(response.result(), accepted ? served : c.status);
      if (response.result() == http::status::forbidden) {
        EXPECT_NE(response.body().find("--allow-host"), std::string::npos) << response.body();
      }
    }
  }
}

// The server speaks plain HTTP, so https and ws are refused even with the right address and port.
// Two Origin lines are refused whatever they hold and in either order, so the answer does not
// depend on which of them would be looked at.
TEST_F(ServerTest, UpgradesNeedOneOriginOfTheirOwnScheme) {
  const std::string self = "127.0.0.1:" + std::to_string(m_port);
  const std::vector<std::pair<std::string, http::status>> cases{
      {"", http::status::switching_protocols},
      {"Origin: http://" + self + "\r\n", http::status::switching_protocols},
      {"Origin: https://" + self + "\r\n", http::status::forbidden},
      {"Origin: ws://" + self + "\r\n", http::status::forbidden},
      {"Origin: http://" + self + "\r\nOrigin: http://" + self + "\r\n", http::status::forbidden},
      {"Origin: http://" + self + "\r\nOrigin: http://evil.example\r\n", http::status::forbidden},
      {"Origin: http://evil.example\r\nOrigin: http://" + self + "\r\n", http::status::forbidden},
  };
  for (const auto& [origin, status] : cases) {
    SCOPED_TRACE(origin);
    const auto response =
        testing::RawHttpRequest(m_port, "GET /ws HTTP/1.1\r\nHost: " + self + "\r\n" + origin +
                                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(response.result(), status);
  }
}

// Requests that cannot be read whole are answered, and the answer arrives although the
// client's unread bytes are still coming.
TEST_F(ServerTest, UnreadableRequestsAreAnsweredWithTheirStatus) {
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string manyFields;
  // 2000 short fields add up to about 40 KB, with no single one being large. This tests the bound
  // on the header as a whole, beside the case with one field of 9000 bytes.
  for (int i = 0; i < 2000; ++i) manyFields += "X-Field-" + std::to_string(i) + ": value\r\n";
  const std::vector<std::pair<std::string, http::status>> cases{
      {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
      {"GET /api/entries HTTP/1.1\r\n" + host + manyFields + "\r\n",
       http::status::request_header_fields_too_large},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       http::status::request_header_fields_too_large},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 9000\r\n\r\n" + std::string(9000, 'b'),
       http::status::payload_too_large},
      {"NOT HTTP AT ALL\r\n\r\n", http::status::bad_request},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", http::status::bad_request},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    const auto response = testing::RawHttpRequest(m_port, request);
    EXPECT_EQ(response.result(), status);
    // Where the next request would begin cannot be told after such input, so the connection is not
    // kept open for another.
    EXPECT_EQ(response[http::field::connection], "close");
  }
  EXPECT_EQ(testing::HttpRequest(m_port, http::verb::get, "/api/entries").result(),
            http::status::ok);
}

// More silent connections than the server has places for never keep a client out: each new
// connection past the places closes the oldest one waiting for a request. The long request
// timeout rules out that the silent ones simply timed out.
TEST_F(ServerTest, SilentConnectionsNeverKeepAClientOut) {
  ServerOptions options;
  options.requestTimeout = std::chrono::minutes(1);
  Serve(options);
  m_server->AddStaticResource("/app.js", "text/javascript", "let x = 1;");
  // Declared before the sockets that use it, so that it is destroyed after them.
  net::io_context context;
  std::vector<net::ip::tcp::socket> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(testing::ConnectTcp(context, m_port));

  auto client = Connect();
  EXPECT_EQ(testing::HttpRequest(m_port, http::verb::get, "/api/entries").result(),
            http::status::ok);
  EXPECT_EQ(testing::HttpRequest(m_port, http::verb::get, "/app.js").result(), http::status::ok);
  auto writer = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/in","value":1})"));
  EXPECT_TRUE(WaitForKey(*client, "/in"));
}

// With two places, the third connection pushes out the first. The order in which the three are
// opened decides which one is the oldest.
TEST_F(ServerTest, ANewConnectionPastTheBoundClosesTheOldestWaitingOne) {
  ServerOptions options;
  options.maxHttpConnections = 2;
  options.requestTimeout = std::chrono::minutes(1);
  Serve(options);
  testing::RawConnection oldest(m_port);
  testing::RawConnection older(m_port);
  testing::RawConnection newest(m_port);
  // Waiting for this first also makes sure that the server has taken in the third connection
  // before the other two are used. eof means an orderly close, not a timeout of the wait.
  EXPECT_EQ(oldest.WaitForClose(), net::error::eof);
  const std::string request = "GET /api/entries HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_EQ(older.Exchange(request).result(), http::status::ok);
  EXPECT_EQ(newest.Exchange(request).result(), http::status::ok);
  // Upgraded connections hold no place.
  auto first = Connect();
  // Three WebSocket clients stay open with a bound of two. If they kept their places after the
  // upgrade, the HTTP request below would find none.
  auto second = Connect();
  auto third = Connect();
  EXPECT_EQ(testing::HttpRequest(m_port, http::verb::get, "/api/entries").result(),
            http::status::ok);
}

// Whatever a connection has sent, it is closed once a request has taken the request timeout;
// a kept-alive one that has been answered too.
TEST_F(ServerTest, TheRequestTimeoutClosesConnectionsThatSendNoRequest) {
  ServerOptions options;
  options.requestTimeout = std::chrono::seconds(1);
  Serve(options);
  // The three stages at which a connection can fall silent: before sending anything, in the middle
  // of a request line, and after a full request has been answered.
  const std::vector<std::string> cases{
      "",
      "GET /api/ent",
      "GET /api/entries HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  // All at once, so that the timeouts run side by side.
  std::vector<std::unique_ptr<testing::RawConnection>> connections;
  for (const auto& sent : cases) {
    connections.push_back(std::make_unique<testing::RawConnection>(m_port));
    // The blank line marks a complete request. Its answer is read here, so that the wait below
    // sees the end of the connection and not the response.
    if (sent.find("\r\n\r\n") != std::string::npos) {
      EXPECT_EQ(connections.back()->Exchange(sent).result(), http::status::ok);
    } else if (!sent.empty()) {
      connections.back()->Send(sent);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(connections[i]->WaitForClose(), net::error::eof) << cases[i];
  }
}

// 256 clients fill the server. The next connection gets 503 for an upgrade and for a plain request
// alike, so the bound covers connections of both kinds.
TEST_F(ServerTest, RefusesConnectionsPastTheLimitWith503) {
  std::list<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 256; ++i) clients.push_back(Connect());

  TestClient extra;
  EXPECT_EQ(extra.Connect(m_port), websocket::error::upgrade_declined);
  EXPECT_EQ(extra.UpgradeStatus(), http::status::service_unavailable);
  EXPECT_EQ(testing::HttpRequest(m_port, http::verb::get, "/api/entries").result(),
            http::status::service_unavailable);

  // Those connected are still served.
  ASSERT_FALSE(clients.front()->Send(R"({"op":"set","key":"/full","value":1})"));
  EXPECT_TRUE(WaitForKey(*clients.back(), "/full"));

  // A slot given back can be taken again once the server has seen the close.
  clients.pop_front();
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  bool connected = false;
  // The server learns of the closed client in its own time, so one attempt could come too early.
  // It is repeated every 20 ms until it succeeds or the deadline passes.
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    TestClient again;
    connected = !again.Connect(m_port);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(connected);
}

// Two small replies in a row are where Nagle's algorithm would hold the second one back
// until the client's delayed acknowledgement, some 40 ms later.
TEST_F(ServerTest, SmallMessagesBackToBackDoNotStall) {
  auto client = Connect();
  std::vector<double> millis;
  for (int round = 0; round < 100; ++round) {
    const auto start = std::chrono::steady_clock::now();
    // Both messages are refused, one for lacking an op and one for not being an object, which
    // makes two short replies. The second is sent without waiting for the first reply, so that the
    // replies can follow each other closely.
    ASSERT_FALSE(client->Send("{}"));
    ASSERT_FALSE(client->Send("[]"));
    ASSERT_EQ(client->ReadMessage().op, "error");
    ASSERT_EQ(client->ReadMessage().op, "error");
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(millis.begin(), millis.end());
  // The median of 100 rounds, at index 50, so that a few rounds slowed by a busy machine do not
  // fail the test. The bound of 20 ms is half of the 40 ms that a held-back reply would take.
  EXPECT_LT(millis[millis.size() / 2], 20.0);
}

// The stalled client holds only the latest value of each key for itself, not every write.
TEST_F(ServerTest, AClientThatStopsReadingHoldsNoOneBackAndCatchesUpWithTheLatest) {
  auto stalled = Connect();
  auto reader = Connect();
  const std::string big(60 * 1024, 'x');
  // Well past what the socket buffers and the 4 MiB cap hold together.
  constexpr int kWrites = 1000;
  // 1000 values of 60 KiB make about 61 MB, spread over ten keys. The write's number is put at the
  // end of the value, so the loop further down can tell how recent a received value is.
  for (int written = 0; written < kWrites; ++written) {
    const std::string key = "/big/" + std::to_string(written % 10);
    Write(key, Value::MakeString(big + std::to_string(written)));
    // In step with the reader, so that only the stalled client falls behind.
    const auto seen = WaitForKey(*reader, key);
    ASSERT_TRUE(seen) << written;
    ASSERT_EQ(seen->GetString(), big + std::to_string(written));
  }
  std::map<std::string, std::string> latest;
  std::size_t received = 0;
  // Goes on until ten keys are known and each shows a number of 990 or more, that is, its last
  // write. The length is tested before the number is cut out: a value from a write below 100 has
  // fewer than three digits and is old without being parsed. The test on the size is needed
  // because any_of is false for an empty map.
  while (latest.size() < 10 || std::any_of(latest.begin(), latest.end(), [&](const auto& entry) {
           return entry.second.size() < big.size() + 3 ||
                  std::stoi(entry.second.substr(big.size())) < kWrites - 10;
         })) {
    const auto message = stalled->Read();
    ASSERT_FALSE(message.ec) << message.ec.message();
    received += message.text.size();
    for (const auto& entry : ParseServerMessage(message.text).entries) {
      latest[entry.key] = entry.value->GetString();
    }
  }
  // Writes 990 to 999 are the last for keys 0 to 9, so key 7 must end with 997.
  for (int key = 0; key < 10; ++key) {
    EXPECT_EQ(latest["/big/" + std::to_string(key)], big + std::to_string(kWrites - 10 + key));
  }
  // Less than half of the 61 MB reached the client. Reaching the latest values alone would not
  // show that the older ones were left out.
  EXPECT_LT(received, kWrites * big.size() / 2);
}

TEST_F(ServerTest, ASlowReaderUnderAFloodStaysConnectedAndEndsWithTheLatest) {
  auto writer = Connect();
  auto reader = Connect();
  // 16 MB of writes into 4 keys: far more than the 4 MiB cap if every value were queued.
  constexpr int kWrites = 2000;
  const std::string pad(8 * 1024, 'p');
  // Runs on its own thread because a send can block while the server is not reading from the
  // writer, and the reader has to go on meanwhile.
  std::thread flood([&] {
    for (int i = 0; i < kWrites; ++i) {
      const std::string set = R"({"op":"set","key":"/flood/)" + std::to_string(i % 4) +
                              R"(","value":")" + pad + std::to_string(i) + "\"}";
      if (writer->Send(set)) return;
    }
  });
  std::map<std::string, std::string> latest;
  int messages = 0;
  // The last four writes are 1996 to 1999, so key 0 must end with 1996 and key 3 with 1999. This
  // relies on kWrites being a multiple of 4. Looking up a key that has not come yet adds an empty
  // text, which does not match and so counts as not done.
  auto done = [&] {
    for (int key = 0; key < 4; ++key) {
      if (latest["/flood/" + std::to_string(key)] != pad + std::to_string(kWrites - 4 + key)) {
        return false;
      }
    }
    return true;
  };
  while (!done()) {
    // Makes the reader slower than the writer, so that values pile up on the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const ServerMessage message = reader->ReadMessage();
    ASSERT_EQ(message.op, "update") << message.message;
    ++messages;
    for (const auto& entry : message.entries) latest[entry.key] = entry.value->GetString();
  }
  flood.join();
  // Fewer messages than writes means that some values were replaced before they were sent.
  EXPECT_LT(messages, kWrites);
}

TEST_F(ServerTest, ALargeSnapshotTravelsInPartsAndEveryEntryArrives) {
  // 12 MB: a snapshot in one message would pass the 4 MiB cap three times over.
  const std::string big(60 * 1024, 's');
  for (int i = 0; i < 200; ++i) Write("/large/" + std::to_string(i), Value::MakeString(big), false);
  Flush(m_instance);

  TestClient client;
  ASSERT_FALSE(client.Connect(m_port));
  // The raw text is kept so that its size can be checked below, which the parsed message no longer
  // tells.
  const auto first = client.Read();
  ASSERT_FALSE(first.ec);
  ServerMessage message = ParseServerMessage(first.text);
  ASSERT_EQ(message.op, "snapshot") << message.message;
  std::set<std::string> keys;
  int parts = 0;
  // The first part has the op snapshot, the later ones come as updates. The loop ends when 200
  // different keys have been seen, before the flag of that part is looked at; the flag is checked
  // after the loop, where it must be false. A part that is missing entries would end in the ASSERT
  // on `more`.
  while (true) {
    ++parts;
    for (const auto& entry : message.entries) {
      EXPECT_EQ(entry.value->GetString(), big);
      keys.insert(entry.key);
    }
    if (keys.size() == 200) break;
    // Every part but the last says that more follow.
    ASSERT_TRUE(message.more) << parts;
    const auto next = client.Read();
    ASSERT_FALSE(next.ec) << next.ec.message();
    EXPECT_LT(next.text.size(), 1024u * 1024);
    message = ParseServerMessage(next.text);
    ASSERT_EQ(message.op, "update") << message.message;
  }
  EXPECT_FALSE(message.more);
  // Guards the test itself: if the table came in a single message, the checks on later parts would
  // not have run.
  EXPECT_GT(parts, 1);
  EXPECT_LT(first.text.size(), 1024u * 1024);
  // Changes follow the snapshot's parts.
  Write("/large/0", Value::MakeString("after"));
  const auto after = WaitForKey(client, "/large/0");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->GetString(), "after");
}

TEST_F(ServerTest, APeerThatAnswersNoPingIsDroppedAndOneThatAnswersStays) {
  constexpr std::chrono::milliseconds kIdle{400};
  ServerOptions options;
  options.idleTimeout = kIdle;
  Serve(options);
  // Upgraded, then never reads: its stream never answers the server's pings.
  auto silent = Connect();
  // Differs from the silent client in one thing: the main thread soon waits in a read on it, and
  // Beast answers pings from within a read.
  auto answering = Connect();
  std::thread service([&] {
    // Five idle times of 400 ms make two seconds, long enough for a client that answers no ping to
    // be dropped and for one that does to be kept.
    std::this_thread::sleep_for(kIdle * 5);
    Write("/idle/late", Value::MakeDouble(1));
  });
  // Reading answers the pings meanwhile; the update comes long after the idle time.
  const ServerMessage late = answering->ReadMessage();
  service.join();
  ASSERT_EQ(late.op, "update") << late.message;

  // The silent one was dropped long since: what was buffered for it, then the end.
  boost::system::error_code ec;
  // Reads on until an error, which the end of the connection brings. The bound of ten keeps the
  // test from reading forever should the server go on sending.
  for (int messages = 0; !ec && messages < 10; ++messages) ec = silent->Read().ec;
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
}

// Clients that read see close 1001 and answer it; one that never reads is dropped once the
// close timeout has passed, so Stop never waits on it for longer.
TEST_F(ServerTest, StopSendsGoingAwayAndDropsClientsThatDoNotAnswer) {
  ServerOptions options;
  options.closeTimeout = std::chrono::seconds(2);
  Serve(options);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Connect());
  // One that never reads, with a write stuck behind full socket buffers.
  auto stalled = Connect();
  const std::string big(60 * 1024, 'x');
  // 200 values of 60 KiB are about 12 MB over ten keys, more than the sockets of a client that
  // does not read will take.
  for (int i = 0; i < 200; ++i) Write("/stop/" + std::to_string(i % 10), Value::MakeString(big));
  for (auto& client : clients) ASSERT_TRUE(WaitForKey(*client, "/stop/9"));

  struct Ending {
    boost::system::error_code ec;
    websocket::close_reason reason;
  };
  // Sized before the threads start, so each thread writes to an element of its own, and no lock is
  // needed.
  std::vector<Ending> endings(clients.size());
  std::vector<std::thread> readers;
  // The readers have to be running before Stop is called, because Beast answers the server's close
  // frame from within a read. Without them these clients would look just like the stalled one.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    readers.emplace_back([&, i] {
      // Reads what is left of the writes, then the close.
      boost::system::error_code ec;
      while (!ec) ec = clients[i]->Read(kTimeout * 2).ec;
      endings[i] = {ec, clients[i]->CloseReason()};
    });
  }
  const auto start = std::chrono::steady_clock::now();
  m_server->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // The endings may be looked at once the threads that write them have finished.
  for (auto& reader : readers) reader.join();
  for (const Ending& ending : endings) {
    EXPECT_EQ(ending.ec, websocket::error::closed) << ending.ec.message();
    EXPECT_EQ(ending.reason.code, websocket::close_code::going_away);
  }
  // The stalled client does not answer the close, so Stop has to wait out the whole two seconds.
  // The upper bound shows that the wait does not grow beyond that by more than the general
  // allowance.
  EXPECT_GE(took, options.closeTimeout);
  EXPECT_LT(took, options.closeTimeout + kTimeout);
  boost::system::error_code ec;
  while (!ec) ec = stalled->Read().ec;
  EXPECT_NE(ec, net::error::timed_out);
}

// A frame announced by hand. `declared` goes into the length field of its header, while the test
// sends just 100 bytes of `payload` after it.
struct HugeFrameCase {
  std::string name;
  std::uint64_t declared;
  // Either a letter or the byte 0xFF, which cannot occur in UTF-8. Both must give the same close
  // code, so the length has to be judged before the text.
  char payload;

  friend void PrintTo(const HugeFrameCase& frame, std::ostream* out) { *out << frame.name; }
};

class ServerHugeFrames : public ServerTest, public ::testing::WithParamInterface<HugeFrameCase> {};

// A frame is refused for what it declares, whatever follows its header and however little of
// it arrives.
TEST_P(ServerHugeFrames, GetTooBig) {
  auto offender = Connect();
  // A masked text frame header with a 64-bit length and a zero mask, then a few bytes of it.
  std::string header = {'\x81', '\xFF'};
  // The WebSocket protocol puts the length in network byte order, highest byte first. For 65,537,
  // one past the limit, the eight bytes are 00 00 00 00 00 01 00 01.
  for (int shift = 56; shift >= 0; shift -= 8) {
    header += static_cast<char>((GetParam().declared >> shift) & 0xFF);
  }
  // With a mask of zeros the payload bytes go out unchanged. The form with a count is needed,
  // since a string literal of NUL bytes would be taken as empty.
  header.append(4, '\0');
  // Written to the TCP socket directly, past the client's WebSocket layer, which would write a
  // header that fits the data it is given.
  net::write(offender->Stream().socket(), net::buffer(header));
  net::write(offender->Stream().socket(), net::buffer(std::string(100, GetParam().payload)));
  // The close frame comes at once; the end of the connection may wait for the server's close
  // handshake to time out, as the client's answer is lost in the frame it announced.
  const auto received = offender->Read(kTimeout * 2);
  EXPECT_NE(received.ec, net::error::timed_out);
  EXPECT_EQ(offender->CloseReason().code, websocket::close_code::too_big);

  auto writer = Connect();
  auto reader = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/after","value":1})"));
  EXPECT_TRUE(WaitForKey(*reader, "/after"));
}

INSTANTIATE_TEST_SUITE_P(
    Server, ServerHugeFrames,
    ::testing::Values(HugeFrameCase{"LargestLength", 0x7FFFFFFFFFFFFFFF, 'a'},
                      HugeFrameCase{"LargestLengthNotUtf8", 0x7FFFFFFFFFFFFFFF, '\xFF'},
                      HugeFrameCase{"JustPastTheLimit", kMaxMessageBytes + 1, 'a'},
                      HugeFrameCase{"AMegabyte", 1024 * 1024, 'a'}),
    testing::CaseName());

// Clients that never read, joining a table far larger than what sockets buffer, take every
// connection slot. Each holds one part of the snapshot at most and is dropped: the silent ones
// as idle, the ones that keep sending because their write makes no progress. So every slot
// comes back, and a client that reads gets the whole table.
TEST_F(ServerTest, ClientsThatNeverReadALargeSnapshotAreDroppedAndGiveTheirSlotsBack) {
  ServerOptions options;
  options.idleTimeout = std::chrono::seconds(2);
  // Room for probes that hold every slot at once.
  options.maxHttpConnections = 300;
  // The probes are kept open between requests while the rest are gathered, so the request timeout
  // has to be longer than that takes; otherwise the server would close them and free their slots.
  options.requestTimeout = std::chrono::minutes(1);
  Serve(options);
  const std::string big(60 * 1024, 'n');
  constexpr int kEntries = 150;  // 9 MB
  for (int i = 0; i < kEntries; ++i) {
    Write("/large/" + std::to_string(i), Value::MakeString(big), false);
  }
  Flush(m_instance);

  constexpr std::size_t kSlots = 256;
  std::vector<std::unique_ptr<TestClient>> silent;
  std::vector<std::unique_ptr<TestClient>> chatty;
  // One client in eight is to keep sending, which gives 32 chatty and 224 silent ones. They are
  // connected without the fixture's Connect(), since that would read the first part of the
  // snapshot.
  for (std::size_t i = 0; i < kSlots; ++i) {
    auto client = std::make_unique<TestClient>();
    ASSERT_FALSE(client->Connect(m_port)) << i;
    (i % 8 == 0 ? chatty : silent).push_back(std::move(client));
  }
  // Sending all along, so that only their stuck writes can tell the server that they are gone.
  std::atomic<bool> chatting{true};
  // Sends a new number to each chatty client's key about every 100 ms, far more often than the
  // idle time of two seconds. The results are ignored because a failed send is the expected end.
  std::thread chatter([&] {
    for (int round = 0; chatting; ++round) {
      for (std::size_t i = 0; i < chatty.size(); ++i) {
        // Fails once the server has dropped it.
        chatty[i]->Send(R"({"op":"set","key":"/chat/)" + std::to_string(i) + R"(","value":)" +
                        std::to_string(round) + "}");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A request is answered 404 on a connection that holds a slot, 503 on one that does not:
  // once probes hold every slot, each of the clients above has been dropped.
  std::vector<std::unique_ptr<testing::RawConnection>> probes;
  const auto deadline = std::chrono::steady_clock::now() + options.idleTimeout * 2 + kTimeout * 4;
  // A probe answered with 404 is kept and goes on holding its slot; one answered with 503 is
  // thrown away and tried again after 20 ms. The count can thus reach 256 only when no earlier
  // client holds a slot any longer.
  while (probes.size() < kSlots && std::chrono::steady_clock::now() < deadline) {
    auto probe = std::make_unique<testing::RawConnection>(m_port);
    if (probe->Exchange("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").result() ==
        http::status::not_found) {
      probes.push_back(std::move(probe));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  chatting = false;
  // Joined before the checks, so that the thread is no longer using the chatty clients when the
  // test ends.
  chatter.join();
  EXPECT_EQ(probes.size(), kSlots);
  // Gives the 256 slots back, as the reader below needs one of them.
  probes.clear();

  std::unique_ptr<TestClient> reader;
  const auto connectBy = std::chrono::steady_clock::now() + kTimeout;
  while (!reader && std::chrono::steady_clock::now() < connectBy) {
    reader = std::make_unique<TestClient>();
    // Until the server has seen the probes go.
    if (reader->Connect(m_port)) {
      reader.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(reader);
  std::set<std::string> keys;
  // Reads parts until one does not announce another. Keys outside /large/ are skipped because the
  // chatty clients' writes may have left /chat/ entries in the same table.
  for (bool more = true; more;) {
    const ServerMessage message = reader->ReadMessage();
    ASSERT_TRUE(message.op == "snapshot" || message.op == "update") << message.message;
    for (const auto& entry : message.entries) {
      if (entry.key.starts_with("/large/")) keys.insert(entry.key);
    }
    more = message.more;
  }
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kEntries));
}

// The listener takes 2 ms per call, so 300 writes need at least 600 ms, far longer than sending
// them. The backlog would grow into the hundreds if the server read on regardless; it has to stop
// reading from the writer near the bound of 16.
TEST_F(ServerTest, ASlowListenerPausesTheWritersReadsUntilItCatchesUp) {
  ASSERT_TRUE(SetInstanceLimits(m_instance, {.maxBacklog = 16}));
  // Shared with the listener, which may outlive a failed test's body.
  struct Seen {
    std::atomic<std::size_t> deepest{0};
    std::atomic<int> calls{0};
  };
  auto seen = std::make_shared<Seen>();
  const InstanceHandle instance = m_instance;
  AddEntryListener(
      GetEntry(m_instance, "/bp/x"),
      [seen, instance](const EntryNotification&) {
        const std::size_t backlog = GetListenerBacklog(instance);
        std::size_t deepest = seen->deepest.load();
        // Keeps the largest backlog seen. When the exchange fails, `deepest` is loaded with the
        // stored value, so the loop either tries again against that or ends because the stored one
        // is already as large.
        while (backlog > deepest && !seen->deepest.compare_exchange_weak(deepest, backlog)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++seen->calls;
      },
      KORVO_NOTIFY_UPDATE);
  auto writer = Connect();
  auto reader = Connect();
  constexpr int kWrites = 300;
  for (int i = 1; i <= kWrites; ++i) {
    const auto ec = writer->Send(R"({"op":"set","key":"/bp/x","value":)" + std::to_string(i) + "}");
    ASSERT_FALSE(ec) << i << ": " << ec.message();
  }
  // Each write has a different number, and the wait is for the last, 300. Values in between may be
  // merged on the way to the reader.
  EXPECT_TRUE(WaitForKey(*reader, "/bp/x",
                         [](const Value& value) { return value.GetDouble() == kWrites; }));
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // The update can reach the reader before the listener has been called for it, so the calls get a
  // wait of their own.
  while (seen->calls < kWrites && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every write has to reach the listener: holding the writer back must not drop or merge
  // notifications.
  EXPECT_EQ(seen->calls, kWrites);
  // One message past the bound may be applied before reading pauses.
  EXPECT_LE(seen->deepest, 17u);
}

TEST_F(ServerTest, ClientsThatDropMidFrameOrMidRequestLeaveOthersServed) {
  auto reader = Connect();
  {
    // Lives in a block of its own, so that the connection goes away at the closing brace with the
    // frame unfinished.
    auto dropper = Connect();
    // A frame header announcing 1000 masked bytes, then 10 of them, then gone.
    const unsigned char header[] = {0x81, 0xFE, 0x03, 0xE8, 1, 2, 3, 4};
    net::write(dropper->Stream().socket(), net::buffer(header));
    net::write(dropper->Stream().socket(), net::buffer(std::string(10, 'a')));
  }
  {
    net::io_context context;
    // The same for a connection that has not been upgraded: it ends in the middle of a request
    // line.
    auto socket = testing::ConnectTcp(context, m_port);
    net::write(socket, net::buffer(std::string("GET /api/ent")));
  }
  auto writer = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/d","value":1})"));
  EXPECT_TRUE(WaitForKey(*reader, "/d"));
}

TEST_F(ServerTest, HundredsOfIdleConnectionsLeaveOthersServed) {
  net::io_context context;
  std::vector<net::ip::tcp::socket> silent;
  for (int i = 0; i < 150; ++i) silent.push_back(testing::ConnectTcp(context, m_port));
  std::vector<std::unique_ptr<TestClient>> idle;
  // 150 silent connections, 90 idle clients and the two below make 242, which stays under the 256
  // at which the server refuses.
  for (int i = 0; i < 90; ++i) idle.push_back(Connect());

  auto reader = Connect();
  auto writer = Connect();
  for (int i = 0; i < 20; ++i) {
    // The service's own entry in a table of its own: it closes that table to clients' keys.
    Write("/service/idle", Value::MakeDouble(i));
    EXPECT_TRUE(WaitForKey(*reader, "/service/idle"));
    ASSERT_FALSE(
        writer->Send(R"({"op":"set","key":"/idle/client","value":)" + std::to_string(i) + "}"));
    EXPECT_TRUE(WaitForKey(*reader, "/idle/client"));
  }
  EXPECT_EQ(testing::HttpRequest(m_port, http::verb::get, "/api/entries").result(),
            http::status::ok);
}

// Checks what happens to writes that go on while the server is stopped and then destroyed, and
// that stopping twice does no harm.
TEST_F(ServerTest, StopClosesConnectionsAndNoCallbackFollows) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(Connect());
  // Writes keep notifying the connections' peers while the server goes away.
  std::atomic<bool> running{true};
  std::thread writer([&] {
    // Write flushes each time and uses the instance alone, so the thread may go on after m_server
    // has been reset.
    for (int i = 0; running; ++i) Write("/stop/x", Value::MakeDouble(i));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_server->Stop();
  m_server->Stop();
  for (auto& client : clients) {
    boost::system::error_code ec;
    while (!ec) ec = client->Read().ec;
    // The connection has to end from the server's side; a read that merely timed out would mean
    // that it was left open.
    EXPECT_NE(ec, net::error::timed_out);
  }
  m_server.reset();
  // The writes continue for a while after the server is gone. A callback still registered for one
  // of its connections would be called in this time and use freed memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  running = false;
  writer.join();
}

// Clients spread over the network threads in turn: one thread serves them all, and so do
// three, each client's updates written by its own thread from one shared encoding.
TEST_F(ServerTest, AnyNumberOfNetworkThreadsServesEveryClient) {
  for (const std::size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    ServerOptions options;
    options.networkThreads = threads;
    // The instance stays the same across both servers, so /threads still holds 3 when the second
    // one starts. Connect() reads that value with the snapshot, and the first round's 1 is a
    // change again.
    Serve(options);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 7; ++i) clients.push_back(Connect());
    for (int round = 1; round <= 3; ++round) {
      // Clients 1, 2 and 3 take turns as writer. As connections are handed out in turn, with three
      // threads these three sit on different ones, so a write is started from each.
      ASSERT_FALSE(clients[round]->Send(R"({"op":"set","key":"/threads","value":)" +
                                        std::to_string(round) + "}"));
      for (std::size_t i = 0; i < clients.size(); ++i) {
        // The writer gets no echo of its own write, so waiting for it there would run into the
        // deadline.
        if (i == static_cast<std::size_t>(round)) continue;
        EXPECT_TRUE(WaitForKey(*clients[i], "/threads", [&](const Value& value) {
          return value.GetDouble() == round;
        })) << i;
      }
    }
  }
}

// Each kind of failure has its own exception: system_error for a port already taken,
// invalid_argument for a name in place of an IP address or for an unusable timeout, and
// logic_error for a second start. An idle timeout of zero is refused, as is a negative close
// timeout.
TEST_F(ServerTest, StartReportsWhatCannotBeServed) {
  Server samePort(m_instance, "127.0.0.1", m_port);
  EXPECT_THROW(samePort.Start(), std::system_error);
  Server badAddress(m_instance, "localhost", 0);
  EXPECT_THROW(badAddress.Start(), std::invalid_argument);
  ServerOptions noIdleTime;
  noIdleTime.idleTimeout = std::chrono::milliseconds(0);
  ServerOptions negativeClose;
  negativeClose.closeTimeout = std::chrono::milliseconds(-1);
  for (const ServerOptions& options : {noIdleTime, negativeClose}) {
    Server badTimeout(m_instance, "127.0.0.1", 0, options);
    EXPECT_THROW(badTimeout.Start(), std::invalid_argument);
  }
  EXPECT_THROW(m_server->Start(), std::logic_error);
  // The failed second start has to leave the running server with its port.
  EXPECT_NE(m_server->GetPort(), 0);
}

// Splits starting into its two steps: after Listen the address is taken and the port known, and
// after Start requests are answered.
TEST_F(ServerTest, ListenTakesTheAddressAndStartServesWhoConnectedMeanwhile) {
  Server later(m_instance, "127.0.0.1", 0);
  later.Listen();
  ASSERT_NE(later.GetPort(), 0);
  EXPECT_THROW(later.Listen(), std::logic_error);
  Server samePort(m_instance, "127.0.0.1", later.GetPort());
  // Listening alone is enough to keep another server off the port, before Start has been called on
  // the first.
  EXPECT_THROW(samePort.Start(), std::system_error);
  // Connected while the server only listens: the connection waits in the system's queue.
  testing::RawConnection waiting(later.GetPort());
  // Start picks up from the earlier Listen and does not bind again, which is why the waiting
  // connection is answered on the same port.
  later.Start();
  const auto response = waiting.Exchange("GET /api/entries HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(response.result(), http::status::ok);

  // One that never starts gives its address back when stopped.
  Server never(m_instance, "127.0.0.1", 0);
  never.Listen();
  const std::uint16_t port = never.GetPort();
  never.Stop();
  // The braces matter: written with parentheses, the statement would declare a variable called
  // `port` and open no connection. The connection attempt has to fail because nothing listens on
  // the port any more.
  EXPECT_THROW(testing::RawConnection{port}, std::exception);
}

}  // namespace
}  // namespace korvo::server
