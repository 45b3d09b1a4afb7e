// Serves one Korvo instance over WebSocket and HTTP on one port (docs/protocol.md).
//
// Every connection is a korvo::Peer of the instance. Sockets are served by a pool of network
// threads, each connection pinned to one; nothing waits on a client, so a slow or silent client
// never delays the others, the listener or the instance's writers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvo/Korvo.h"

namespace korvo::server {

// How a server treats its clients. A plain aggregate: set the fields that matter, keep the
// defaults for the rest.
// The most network threads a server starts unless told otherwise. In bench_network_scale's
// 250 subscribers of a key written 3,000 times a second, on a shared 15-core machine, 1, 2, 4
// and 8 threads delivered 5.5%, 9.8%, 17% and 20% of the values (each client's p99 under
// 8 ms). The gain shrinks past four as the clients' own reading takes the processors, so the
// default stops at eight.
inline constexpr std::size_t kDefaultNetworkThreads = 8;

struct ServerOptions {
  // Names accepted in the Host header besides IP literals and "localhost"; compared without
  // regard to case. Any other Host is refused, so that a web page whose name was made to
  // resolve to this machine cannot reach the server (docs/protocol.md, Transport).
  std::vector<std::string> allowedHosts;
  // A connection that has not upgraded to a WebSocket is closed when a request takes longer
  // than this to arrive, counted from when the server starts waiting for it.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // Connections that have not upgraded to a WebSocket, at most. A new one past this closes
  // the oldest that is waiting for a request, so that idle connections never keep a client
  // out.
  std::size_t maxHttpConnections = 64;
  // A secret that every request must show (docs/protocol.md, Tokens): in its query
  // ("?token=..."), in the cookie that a response to such a request sets, or as
  // "Authorization: Bearer ...". Anything else gets HTTP 401. Empty: none is asked for.
  std::string token;
  // Key prefixes that clients may not write ("/halsim/", say): a set naming a key under one
  // of them is refused whole, with an error naming the key. The instance's own code still
  // writes them.
  std::vector<std::string> readOnlyPrefixes;
  // A WebSocket client from which nothing arrives for this long is disconnected. The server
  // pings it halfway through, so a client that answers pings stays however idle it is; one
  // that slept, lost its link or never reads is dropped and gives its slot back.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // When every connection slot is taken, a newcomer evicts the WebSocket client whose last
  // message is oldest, if it is older than this (close 1013, try again later), so that clients
  // that only answer pings never keep the operator's dashboard out.
  std::chrono::milliseconds evictAfterSilence{std::chrono::seconds(10)};
  // How long Stop waits for WebSocket clients to answer its close frame (1001, going away)
  // before dropping them.
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(1)};
  // Threads that serve the sockets; 0: one per processor, at most kDefaultNetworkThreads.
  std::size_t networkThreads = 0;
};

class KORVO_API Server {
 public:
  // Serves `instance` on `address` (an IP address) and `port` once started; port 0 picks a
  // free port.
  Server(InstanceHandle instance, std::string address, std::uint16_t port,
         ServerOptions options = {});
  // Stops the server if it runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers GET `path` with `body`. A path registered as "/" also answers GET /. Resources
  // may be added before or after Start; a later call for the same path replaces the body.
  void AddStaticResource(std::string path, std::string contentType, std::string body);

  // Binds and listens without serving yet: clients that connect wait in the system's queue
  // until Start, so that a program can take its address before it is ready to serve. Throws
  // std::invalid_argument for an address that is not an IP address or an idle timeout that is
  // not positive (a close timeout below zero), std::system_error when the address cannot be
  // bound (the port is in use, for instance), and std::logic_error when called a second time.
  void Listen();

  // Starts serving, listening first unless Listen was called. Throws as Listen does, and
  // std::logic_error when called a second time.
  void Start();

  // The port served on; after Listen, the one picked when 0 was asked for.
  std::uint16_t GetPort() const;

  // Stops accepting, closes every connection and joins the server's threads. After it
  // returns nothing of the server runs or is called any more. Safe to call more than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace korvo::server
