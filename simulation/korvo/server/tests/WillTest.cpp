// Last wills over real sockets: written once however a connection ends, the keep-alives that
// end a silent client (and one whose code answers no ping message), refusals, and many
// connections that come and go.
#include <gtest/gtest.h>

#include <dirent.h>
#include <atomic>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "TestClient.h"
#include "korvo/Instance.h"
#include "korvo/server/Server.h"

namespace korvo::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kTimeout;
using testing::TestClient;

constexpr std::string_view kWillKey = "/will/x";

// The open file descriptors of this process (and the one that lists them).
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(directory)) count += entry->d_name[0] != '.';
    closedir(directory);
  }
  return count;
}

// A server on a fresh instance, with a listener that records every value written into
// kWillKey, in order, with the time it was handled.
class WillTest : public ::testing::Test {
 public:
  void StopServer() { m_server->Stop(); }

 protected:
  void SetUp() override {
    m_instance = CreateInstance();
    m_listener = AddEntryListener(
        GetEntry(m_instance, kWillKey),
        [this](const EntryNotification& notification) {
          std::lock_guard lock(m_mutex);
          m_written.push_back(notification.value->IsString() ? notification.value->GetString()
                                                             : "?");
          m_lastWrite = Clock::now();
          m_changed.notify_all();
        },
        KORVO_NOTIFY_UPDATE);
    ServerOptions options;
    options.readOnlyPrefixes = {"/ro/"};
    options.closeTimeout = 200ms;
    m_server = std::make_unique<Server>(m_instance, "127.0.0.1", 0, options);
    m_server->Start();
    m_port = m_server->GetPort();
  }

  void TearDown() override {
    m_server.reset();
    DestroyInstance(m_instance);
  }

  std::unique_ptr<TestClient> Connect() {
    auto client = std::make_unique<TestClient>();
    if (const auto ec = client->Connect(m_port)) throw std::runtime_error(ec.message());
    if (client->ReadMessage().op != "snapshot") throw std::runtime_error("no snapshot");
    return client;
  }

  // Sends `text` and reads until its answer (an ack or an error for id 1).
  static ServerMessage Request(TestClient& client, const std::string& text) {
    if (client.Send(text)) return {};
    while (true) {
      ServerMessage message = client.ReadMessage();
      if (message.op.empty() ||
          ((message.op == "ack" || message.op == "error") && message.id == "1")) {
        return message;
      }
    }
  }

  static std::string Will(std::string_view value, int keepAliveMs = 0) {
    const std::vector<EntryUpdate> entries{
        {std::string(kWillKey), Value::MakeString(std::string(value))}};
    return EncodeWill(entries, keepAliveMs, "1", true);
  }

  // Waits until `count` values have been written into kWillKey; returns them all.
  std::vector<std::string> WaitForWrites(std::size_t count,
                                         std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_written.size() >= count; });
    return m_written;
  }

  // What was written by now: every notification queued before a write of this test's own
  // has been handled once its own has.
  std::vector<std::string> WrittenBySync() {
    Peer peer(m_instance);
    const std::size_t before = WaitForWrites(0).size();
    EXPECT_TRUE(peer.Set(kWillKey, Value::MakeString("sync")));
    std::vector<std::string> written = WaitForWrites(before + 1);
    written.pop_back();
    std::lock_guard lock(m_mutex);
    m_written.pop_back();
    return written;
  }

  InstanceHandle m_instance = 0;
  ListenerHandle m_listener = 0;
  std::unique_ptr<Server> m_server;
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_written;
  Clock::time_point m_lastWrite;
};

struct EndingCase {
  const char* name;
  std::function<void(WillTest&, std::unique_ptr<TestClient>&)> end;
  friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

class Endings : public WillTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(Endings, WriteTheWillOnce) {
  auto client = Connect();
  ASSERT_EQ(Request(*client, Will("gone")).op, "ack");
  GetParam().end(*this, client);
  EXPECT_EQ(WaitForWrites(1), std::vector<std::string>{"gone"});
  client.reset();
  EXPECT_EQ(WrittenBySync(), std::vector<std::string>{"gone"});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Endings,
    ::testing::Values(
        EndingCase{"CloseHandshake",
                   [](WillTest&, std::unique_ptr<TestClient>& client) { client->Close(); }},
        EndingCase{"SocketClosed",
                   [](WillTest&, std::unique_ptr<TestClient>& client) { client.reset(); }},
        EndingCase{"ResetMidFrame",
                   [](WillTest&, std::unique_ptr<TestClient>& client) {
                     // A frame header announcing 1000 bytes, 10 of them, then a reset.
                     const unsigned char header[] = {0x81, 0xFE, 0x03, 0xE8, 1, 2, 3, 4};
                     net::write(client->Stream().socket(), net::buffer(header));
                     net::write(client->Stream().socket(), net::buffer(std::string(10, 'a')));
                     client->Stream().socket().set_option(net::socket_base::linger(true, 0));
                     client.reset();
                   }},
        EndingCase{"RefusedByTheServer",
                   [](WillTest&, std::unique_ptr<TestClient>& client) {
                     client->SendBinary("binary is refused with 1003");
                   }},
        EndingCase{"ServerStops",
                   [](WillTest& test, std::unique_ptr<TestClient>&) { test.StopServer(); }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(WillTest, TheNextWillReplacesAndAnEmptyOneClears) {
  auto replaced = Connect();
  ASSERT_EQ(Request(*replaced, Will("first")).op, "ack");
  ASSERT_EQ(Request(*replaced, Will("second")).op, "ack");
  replaced.reset();
  EXPECT_EQ(WaitForWrites(1), std::vector<std::string>{"second"});

  auto cleared = Connect();
  ASSERT_EQ(Request(*cleared, Will("never")).op, "ack");
  ASSERT_EQ(Request(*cleared, EncodeWill({}, 0, "1", true)).op, "ack");
  cleared->Close();
  cleared.reset();
  EXPECT_EQ(WrittenBySync(), std::vector<std::string>{"second"});
}

// The will is the connection's last write: what the client wrote before it ended, the will
// given first included, comes before it. Another client's write is ordered with it as any
// two writes are, and every client ends up seeing the same value.
TEST_F(WillTest, OwnWritesComeFirstAndAllSeeTheLast) {
  auto client = Connect();
  ASSERT_EQ(Request(*client, Will("will")).op, "ack");
  ASSERT_FALSE(client->Send(R"({"op":"set","key":"/will/x","value":"own"})"));
  client.reset();
  EXPECT_EQ(WaitForWrites(2), (std::vector<std::string>{"own", "will"}));

  for (int round = 0; round < 20; ++round) {
    const std::size_t before = WaitForWrites(0).size();
    auto leaving = Connect();
    auto other = Connect();
    auto reader = Connect();
    ASSERT_EQ(Request(*leaving, Will("will")).op, "ack");
    std::thread racer([&] {
      Request(*other, R"({"op":"set","id":1,"ack":true,"key":"/will/x","value":"other"})");
    });
    leaving.reset();
    racer.join();
    // Both writes are handled in the instance's order, and the later one is in force.
    const std::vector<std::string> written = WaitForWrites(before + 2);
    ASSERT_EQ(written.size(), before + 2) << "round " << round;
    const std::string last = written.back();
    EXPECT_EQ(GetEntryValue(GetEntry(m_instance, kWillKey))->GetString(), last);
    // Every client's view settles on it.
    std::string seen = "none";
    const auto deadline = Clock::now() + kTimeout;
    while (seen != last && Clock::now() < deadline) {
      for (const auto& entry : reader->ReadMessage(100ms).entries) {
        if (entry.key == kWillKey) seen = entry.value->GetString();
      }
    }
    EXPECT_EQ(seen, last) << "round " << round;
  }
}

TEST_F(WillTest, ASilentClientIsEndedAfterItsKeepAlive) {
  constexpr auto kKeepAlive = 300ms;
  auto client = Connect();
  ASSERT_EQ(Request(*client, Will("silent", static_cast<int>(kKeepAlive.count()))).op, "ack");
  // A client that reads answers the server's pings, and stays however long it is quiet: here
  // four keep-alives, until the service writes something for it.
  std::thread later([this, kKeepAlive] {
    std::this_thread::sleep_for(4 * kKeepAlive);
    SetEntryTypeValue(GetEntry(m_instance, "/later"), Value::MakeDouble(1));
    Flush(m_instance);
  });
  const ServerMessage update = client->ReadMessage();
  // Now it reads no more: its socket stays open, but nothing comes from it. Its last pong
  // answered a ping at most a third of the keep-alive ago.
  const Clock::time_point quiet = Clock::now();
  later.join();
  ASSERT_EQ(update.op, "update") << update.message;
  ASSERT_EQ(WaitForWrites(1), std::vector<std::string>{"silent"});
  {
    std::lock_guard lock(m_mutex);
    EXPECT_GE(m_lastWrite - quiet, kKeepAlive * 2 / 3 - 20ms);
  }
  // And its connection was ended with it: what was sent before comes, then the end.
  boost::system::error_code ended;
  const auto deadline = Clock::now() + kTimeout;
  while (!ended && Clock::now() < deadline) ended = client->Read(kTimeout).ec;
  EXPECT_TRUE(ended);
}

// How a client's own code treats the server's ping messages ("answer_ms"), and whether its
// connection lives. Its library answers WebSocket pings by itself all along ("keepalive_ms"),
// as a browser does for a page whose script has stopped; that alone does not keep it.
struct AnswerCase {
  const char* name;
  // What the client does with a ping message; nothing when null.
  std::function<void(TestClient&)> answer;
  bool ended;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class Answers : public WillTest, public ::testing::WithParamInterface<AnswerCase> {};

constexpr auto kAnswer = 1200ms;

TEST_P(Answers, EndTheClientThatAnswersNoPingMessage) {
  const AnswerCase& behaviour = GetParam();
  auto client = Connect();
  ASSERT_EQ(Request(*client, R"({"op":"will","id":1,"ack":true,"keepalive_ms":2000,)"
                             R"("answer_ms":1200,"entries":[{"key":"/will/x","value":"gone"}]})")
                .op,
            "ack");
  // Two answer times, then to its end if it is to end.
  const Clock::time_point started = Clock::now();
  int pings = 0;
  boost::system::error_code ended;
  while (!ended && Clock::now() < started + (behaviour.ended ? kTimeout : 2 * kAnswer)) {
    const TestClient::Received received = client->Read(kTimeout);
    ended = received.ec;
    if (ended || ParseServerMessage(received.text).op != "ping") continue;
    ++pings;
    if (behaviour.answer) behaviour.answer(*client);
  }
  if (!behaviour.ended) {
    EXPECT_FALSE(ended) << ended.message();
    EXPECT_TRUE(WrittenBySync().empty());
    EXPECT_GE(pings, 2);
    return;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(WaitForWrites(1), std::vector<std::string>{"gone"});
  // One ping, never a second before the first is answered.
  EXPECT_EQ(pings, 1);
  EXPECT_GE(Clock::now() - started, kAnswer - 20ms);
}

INSTANTIATE_TEST_SUITE_P(
    Wills, Answers,
    ::testing::Values(
        AnswerCase{"AtOnce", [](TestClient& client) { client.Send(EncodePong()); }, false},
        // Most of the answer time, counted from the ping, not from the client's last message.
        AnswerCase{"Late",
                   [](TestClient& client) {
                     std::this_thread::sleep_for(kAnswer * 3 / 4);
                     client.Send(EncodePong());
                   },
                   false},
        AnswerCase{"WithAnotherMessage",
                   [](TestClient& client) {
                     client.Send(R"({"op":"set","key":"/will/other","value":1})");
                   },
                   false},
        AnswerCase{"Never", nullptr, true}),
    [](const auto& test) { return std::string(test.param.name); });

struct RefusedWill {
  const char* name;
  std::string message;
  std::string reason;
  friend void PrintTo(const RefusedWill& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public WillTest, public ::testing::WithParamInterface<RefusedWill> {};

TEST_P(Refusals, AreErrorsAndKeepNoWill) {
  SetEntryTypeValue(GetEntry(m_instance, "/ext/table/enabled?"), Value::MakeBoolean(true));
  auto client = Connect();
  const ServerMessage answer = Request(*client, GetParam().message);
  EXPECT_EQ(answer.op, "error");
  EXPECT_NE(answer.message.find(GetParam().reason), std::string::npos) << answer.message;
  client.reset();
  EXPECT_TRUE(WrittenBySync().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Wills, Refusals,
    ::testing::Values(
        RefusedWill{"NoEntries", R"({"op":"will","id":1,"ack":true})", "needs \"entries\""},
        RefusedWill{
            "KeepAliveTooShort",
            R"({"op":"will","id":1,"entries":[{"key":"/will/x","value":"v"}],"keepalive_ms":199})",
            "from 200 to 3600000"},
        RefusedWill{
            "KeepAliveTooLong",
            R"({"op":"will","id":1,"entries":[{"key":"/will/x","value":"v"}],"keepalive_ms":3600001})",
            "from 200 to 3600000"},
        RefusedWill{
            "KeepAliveNotWhole",
            R"({"op":"will","id":1,"entries":[{"key":"/will/x","value":"v"}],"keepalive_ms":300.5})",
            "whole number"},
        RefusedWill{
            "KeepAliveAString",
            R"({"op":"will","id":1,"entries":[{"key":"/will/x","value":"v"}],"keepalive_ms":"300"})",
            "whole number"},
        RefusedWill{
            "AnswerTooShort",
            R"({"op":"will","id":1,"entries":[{"key":"/will/x","value":"v"}],"answer_ms":100})",
            "\"answer_ms\" must be from 200 to 3600000"},
        RefusedWill{
            "AnswerNotWhole",
            R"({"op":"will","id":1,"entries":[{"key":"/will/x","value":"v"}],"answer_ms":true})",
            "\"answer_ms\" must be a whole number"},
        RefusedWill{"InvalidKey", R"({"op":"will","id":1,"entries":[{"key":"x","value":"v"}]})",
                    "invalid key"},
        RefusedWill{
            "ReadOnly",
            R"({"op":"will","id":1,"entries":[{"key":"/will/x","value":"v"},{"key":"/ro/y","value":1}]})",
            "entry 1: key \"/ro/y\" is read-only"},
        RefusedWill{
            "NewKeyInAClosedTable",
            R"({"op":"will","id":1,"entries":[{"key":"/ext/table/enabled","value":false}]})",
            "did you mean \"/ext/table/enabled?\"?"}),
    [](const auto& test) { return std::string(test.param.name); });

// Connections that come, leave a will and go, ten thousand of them: every will written once,
// and every connection's descriptors given back.
TEST_F(WillTest, ManyConnectionsComeAndGo) {
  constexpr int kThreads = 4;
  constexpr int kCycles = 10000 / kThreads;
  // The server's network threads set up what they poll with at their first connections, which
  // go to each thread in turn.
  for (std::size_t i = 0; i < kDefaultNetworkThreads; ++i) Connect();
  const std::size_t descriptors = OpenDescriptors();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCycles; ++i) {
        TestClient client;
        if (client.Connect(m_port) || client.ReadMessage().op != "snapshot" ||
            Request(client, Will("cycle")).op != "ack") {
          ++failures;
        }
        // Half leave politely, half just go.
        if (i % 2 == 0) client.Close();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(WaitForWrites(10000).size(), 10000u);
  EXPECT_EQ(WrittenBySync().size(), 10000u);
  // The server lets a connection's socket go once the connection has ended.
  const auto deadline = Clock::now() + kTimeout;
  while (OpenDescriptors() > descriptors && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(OpenDescriptors(), descriptors);
}

}  // namespace
}  // namespace korvo::server
