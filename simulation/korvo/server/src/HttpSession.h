// One connection until it upgrades to a WebSocket: reads requests, checks their Host, and
// answers GET /api/entries, the static resources, 404, and the upgrade itself (Origin check,
// connection limit). Holds a place in the HTTP phase until it upgrades or ends.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>

#include "korvo/Instance.h"

#include "NetworkThread.h"
#include "SharedState.h"

namespace korvo::server::detail {

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  // Without a connection slot every request is answered with 503.
  // `socket` runs on `thread`'s context.
  HttpSession(boost::asio::ip::tcp::socket&& socket, NetworkThread& thread,
              std::shared_ptr<SharedState> state, ConnectionSlot slot);
  ~HttpSession() override;

  void Run();
  void Close() override;
  void Drop() override { Close(); }

 private:
  void DoRead();
  void DoReadSome();
  void OnRead(const boost::system::error_code& ec);
  void Send(boost::beast::http::message_generator response);
  // Answers GET /api/entries: at once for a small table, part by part for a larger one.
  void SendEntries(unsigned version, bool keepAlive);
  void WriteEntriesPart();
  void OnWrite(bool keepAlive, const boost::system::error_code& ec);
  // Reads and drops what the client sends after the last answer, until it hangs up.
  void DoDrain();

  boost::beast::tcp_stream m_stream;
  NetworkThread& m_thread;
  // The connection's executor; kept apart because m_stream moves to the WebSocket session.
  const boost::asio::any_io_executor m_executor;
  bool m_upgraded = false;
  boost::beast::flat_buffer m_buffer;
  std::size_t m_headerBytes = 0;  // of the request being read
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
  std::shared_ptr<SharedState> m_state;
  ConnectionSlot m_slot;
  HttpPhaseSlot m_phase;
  // GET /api/entries's answer while it goes out part by part: the entries still to read and
  // the part being written.
  struct EntriesResponse {
    boost::beast::http::response<boost::beast::http::buffer_body> response;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::buffer_body>>
        serializer;
    EntryList entries;
    std::string part;
  };
  std::unique_ptr<EntriesResponse> m_entries;
};

}  // namespace korvo::server::detail
