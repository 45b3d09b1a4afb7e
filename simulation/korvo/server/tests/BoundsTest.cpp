// What the server holds for a client stays bounded whatever the client does: floods that it
// never reads the answers of, a table read over HTTP, and slots held by clients that only
// answer pings. How much memory that is, is measured by bench_network_floods.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "TestClient.h"
#include "korvo/Instance.h"

namespace korvo::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using testing::kTimeout;
using testing::TestClient;

// A client that floods subscribes and never reads what they are answered with: once what the
// server holds for it passes its cap, the server reads nothing more from it, so that its
// writes stall (a flood of acked sets stalls the same way, though only after some 20,000 acks:
// bench_network_floods runs it); the server then drops it, and serves the others all along.
TEST_F(ServerTest, AClientThatFloodsWithoutReadingIsStalledThenDropped) {
  // Long enough for the flood to stall well before the client can be dropped (between one
  // and two halves of it after it passed the cap).
  ServerOptions options;
  options.idleTimeout = std::chrono::seconds(4);
  Serve(options);
  // Every subscribe to "/" after one to "/none/" is answered with all of these, which the
  // server holds as a list of 32 KiB.
  for (int i = 0; i < 8000; ++i) {
    Write("/flood/" + std::to_string(i), Value::MakeString("f"), false);
  }
  Flush(m_instance);
  // Small buffers, so that what the client leaves unread backs up into the server soon.
  TestClient flooder(4096);
  ASSERT_FALSE(flooder.Connect(m_port));
  // Padded, so that the socket buffers fill with few of them: ten thousand of them, had the
  // server read on, would have it hold forty times its cap.
  constexpr int kBound = 10'000;
  const std::string padding(16 * 1024, ' ');
  int sent = 0;
  boost::system::error_code ec;
  while (sent < kBound) {
    const std::string prefix = sent % 2 == 0 ? "/" : "/none/";
    ec = flooder.Send(R"({"op":"subscribe","prefixes":[")" + prefix + R"("]})" + padding,
                      std::chrono::milliseconds(200));
    if (ec) break;
    ++sent;
  }
  EXPECT_EQ(ec, net::error::timed_out) << "not stalled after " << sent << " messages";

  auto writer = Connect();
  auto reader = Connect();
  ASSERT_FALSE(writer->Send(R"({"op":"set","key":"/others","value":1})"));
  EXPECT_TRUE(WaitForKey(*reader, "/others"));

  // What was buffered for it, then the end.
  const auto ended = flooder.WaitForEnd(options.idleTimeout * 2 + kTimeout);
  EXPECT_TRUE(ended == net::error::eof || ended == net::error::connection_reset) << ended.message();
}

// A snapshot whose later parts pass the cap on what the server holds for a client (two
// entries of 5 MiB, as a robot program may publish) stops the reading while the client's
// first read is in flight; once the client has taken them, reading resumes without a second
// read beside that one: the client's writes are answered, and once it has gone the server
// stops at once. A second read waited for ever on the closed connection, and held the stop.
TEST_F(ServerTest, AClientThatTookASnapshotPastTheCapIsReadAndLetsTheServerStop) {
  const std::string large(5 * 1024 * 1024, 'l');
  Write("/large/a", Value::MakeString(large), false);
  Write("/large/b", Value::MakeString(large), false);
  Flush(m_instance);
  {
    auto client = Connect();
    ASSERT_TRUE(WaitForKey(*client, "/large/b"));
    ASSERT_FALSE(client->Send(R"({"op":"set","id":"1","ack":true,"key":"/x","value":1})"));
    EXPECT_EQ(WaitForAck(*client).op, "ack");
    EXPECT_FALSE(client->Close());
  }
  std::mutex mutex;
  std::condition_variable stoppedSignal;
  bool stopped = false;
  std::thread stopper([&] {
    m_server->Stop();
    std::lock_guard lock(mutex);
    stopped = true;
    stoppedSignal.notify_one();
  });
  std::unique_lock lock(mutex);
  if (!stoppedSignal.wait_for(lock, kTimeout, [&] { return stopped; })) {
    // The stop is stuck in the server's threads: nothing can end it but the process's end.
    std::cerr << "the server did not stop within " << kTimeout.count() << " ms\n";
    std::_Exit(1);
  }
  lock.unlock();
  stopper.join();
}

// JSON text in one form, so that two bodies can be compared.
std::string Canonical(std::string_view json) {
  return boost::json::serialize(boost::json::parse(json));
}

// A table far larger than one part goes out part by part, and the parts make up the same
// body as a small table's single one; HTTP/1.0, which knows no chunks, gets it whole too.
TEST_F(ServerTest, ApiEntriesOfALargeTableArriveWhole) {
  for (int i = 0; i < 300; ++i) {
    Write("/large/" + std::to_string(i), Value::MakeString(std::string(1000, 'a' + i % 26)), false);
  }
  Write("/large/array", Value::MakeStringArray({"x", "y"}), false);
  Flush(m_instance);
  const std::string expected = Canonical(EncodeEntryList(GetEntries(m_instance)));
  const auto chunked = testing::HttpRequest(m_port, http::verb::get, "/api/entries");
  EXPECT_EQ(chunked.result(), http::status::ok);
  EXPECT_TRUE(chunked.chunked());
  EXPECT_EQ(chunked[http::field::content_type], "application/json");
  EXPECT_EQ(Canonical(chunked.body()), expected);

  const auto whole =
      testing::RawHttpRequest(m_port, "GET /api/entries HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(whole.result(), http::status::ok);
  EXPECT_FALSE(whole.chunked());
  EXPECT_EQ(Canonical(whole.body()), expected);

  // Several requests on one connection, one after the other.
  testing::RawConnection connection(m_port);
  for (int i = 0; i < 3; ++i) {
    const auto again = connection.Exchange("GET /api/entries HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(Canonical(again.body()), expected) << i;
  }
}

// When every slot is taken, a newcomer evicts the client whose last message is oldest once it
// is older than evictAfterSilence (with close 1013); clients that spoke since, and every
// client while none is that silent, keep their slots.
TEST_F(ServerTest, ANewcomerEvictsTheLongestSilentClient) {
  ServerOptions options;
  options.evictAfterSilence = std::chrono::seconds(2);
  Serve(options);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 256; ++i) clients.push_back(Connect());
  // Each speaks once more, in turn, however long connecting them all took, and is answered.
  const auto firstSpoke = std::chrono::steady_clock::now();
  for (auto& client : clients) {
    ASSERT_FALSE(client->Send(R"({"op":"subscribe","prefixes":["/"]})"));
    ASSERT_EQ(client->ReadMessage().op, "snapshot");
  }
  // Too soon: everyone has spoken within the time. A machine so slow that the first has been
  // silent for half of it already cannot show that, and says so.
  if (std::chrono::steady_clock::now() - firstSpoke < options.evictAfterSilence / 2) {
    TestClient early;
    EXPECT_EQ(early.Connect(m_port), websocket::error::upgrade_declined);
    EXPECT_EQ(early.UpgradeStatus(), http::status::service_unavailable);
  } else {
    std::cerr << "256 clients took over half the silence to speak; the early newcomer is not "
                 "tried\n";
  }

  // The server's own measure of silence, which no condition of the test's can stand for.
  std::this_thread::sleep_for(options.evictAfterSilence);
  // The first has spoken since, so the second is the longest silent, then the third.
  ASSERT_FALSE(clients[0]->Send(R"({"op":"set","key":"/spoke","value":1})"));
  ASSERT_TRUE(WaitForKey(*clients[255], "/spoke"));
  std::list<TestClient> newcomers;
  for (int evicted : {1, 2}) {
    TestClient& newcomer = newcomers.emplace_back();
    ASSERT_FALSE(newcomer.Connect(m_port)) << evicted;
    EXPECT_EQ(newcomer.ReadMessage().op, "snapshot");
    TestClient::Received received;
    do {
      received = clients[evicted]->Read();
    } while (!received.ec);
    EXPECT_EQ(received.ec, websocket::error::closed) << received.ec.message();
    EXPECT_EQ(clients[evicted]->CloseReason().code, websocket::close_code::try_again_later);
  }
  // The others were left alone.
  ASSERT_FALSE(clients[0]->Send(R"({"op":"set","key":"/spoke","value":2})"));
  for (int i : {3, 128, 255}) {
    EXPECT_TRUE(WaitForKey(*clients[i], "/spoke", [](const Value& value) {
      return value.GetDouble() == 2;
    })) << i;
  }
}

}  // namespace
}  // namespace korvo::server
