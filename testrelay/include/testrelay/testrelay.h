#pragma once
// A WebSocket relay for tests and the local network, over real TLS: it admits
// a node by the relay token the test backend minted for its node key (a
// secret shared by the two servers), forwards datagrams between connected
// nodes by key, and serves carrier registration. Tests steer it: refuse
// tokens, drop connections, go silent, stop one of several endpoints.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace testrelay {

struct Options {
  std::string listenAddress = "127.0.0.1";
  std::vector<uint16_t> ports;  // one listener per entry (0: any free port); empty: one
  std::string certDir;          // empty: a fresh temporary directory
  // An existing certificate to serve instead (e.g. the test backend's, so
  // that one CA covers both servers).
  std::string certFile, keyFile, caFile;
  std::string secret;           // relay token secret shared with the backend
  std::vector<std::string> extraSecrets;  // also accepted until revoked (rotation)
  // Carrier registration answers.
  std::string carrierCIDR = "100.96.0.0/24";
  std::string carrierRelayPublicKey;  // standard base64; empty: a fixed valid key
  std::string carrierRelayEndpoint = "127.0.0.1:51900";
  int carrierMTU = 1380;
  // Frames queued for one slow node before further frames to it are dropped.
  size_t perNodeQueue = 4096;
  // The QUIC side: HTTP/3 datagram sessions at POST /relay/quic on a UDP
  // port of the same address (0: any free port).
  bool quic = true;
  uint16_t quicPort = 0;
};

struct Stats {
  uint64_t accepted = 0;       // WebSocket connections admitted
  uint64_t rejected = 0;       // upgrades refused with 401
  uint64_t frames = 0;         // frames read from nodes
  uint64_t forwarded = 0;      // datagrams handed to a connected node
  uint64_t unknownKey = 0;     // datagrams for keys not connected
  uint64_t keepalives = 0;
  uint64_t ignored = 0;        // frames of unknown kind or too short
  uint64_t queueDrops = 0;     // frames dropped because a node's queue was full
  uint64_t registrations = 0;  // carrier registrations answered 200
  uint64_t quicAccepted = 0;   // QUIC sessions admitted
  uint64_t quicRejected = 0;   // QUIC requests refused with 401
  uint64_t quicReceived = 0;   // relay datagrams read from QUIC nodes
  uint64_t quicForwarded = 0;  // relay datagrams handed on (over QUIC or the WebSocket)
  uint64_t quicDropped = 0;    // dropped by the drop switch
  uint64_t probes = 0;         // readiness probes answered
};

class Server {
 public:
  static common::Result<std::unique_ptr<Server>> start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "wss://127.0.0.1:PORT/derp", one per endpoint.
  std::vector<std::string> wsURLs() const;
  // "https://127.0.0.1:PORT/relay/quic"; empty without the QUIC side.
  std::string quicURL() const;
  std::string caFile() const;

  // Refuses WebSocket upgrades and QUIC requests alike with 401.
  void setRejectTokens(bool reject);
  // Drops every datagram QUIC nodes send (sessions stay up).
  void setDropQuic(bool drop);
  // Tokens signed with this secret are refused from now on.
  void revokeSecret(const std::string& secret);
  // Closes every node connection (the nodes are free to come back).
  void dropConnections();
  // Closes every QUIC session (the nodes are free to dial again).
  void dropQuicSessions();
  // Stops reading further messages and forwarding; connections stay open.
  // (A read already waiting still answers pings: a relay that is silent on
  // the wire is made with a firewall rule.)
  void setSilent(bool silent);
  // Closes endpoint i's listener and its connections for good.
  void stopEndpoint(size_t i);
  // Sends raw bytes as one binary message to the node with this key (hex).
  void sendRaw(const std::string& nodeKeyHex, std::string bytes);
  // Carrier answers use this node address (with prefix) from now on.
  void setCarrierAddress(const std::string& addressCIDR);

  bool connected(const std::string& nodeKeyHex) const;
  // Connected over QUIC (the node may be connected over the WebSocket too).
  bool quicConnected(const std::string& nodeKeyHex) const;
  // The endpoint index the node is connected through, if any.
  std::optional<size_t> endpointOf(const std::string& nodeKeyHex) const;
  Stats stats() const;
  // Called on the relay's thread for every datagram a node sends.
  void onDatagram(std::function<void(const std::string& srcHex, const std::string& dstHex, const std::string& payload)> fn);

  void stop();

 private:
  Server();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testrelay
