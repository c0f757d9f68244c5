#pragma once
// An egress relay for tests, on nghttp2's server API over TLS: it holds the
// device's control session, sends control frames (ping, open_tcp, open_udp,
// error, or raw garbage), accepts flow attaches and the packet stream, checks
// the egress token the device presents, and on command stalls, resets or ends
// streams. It runs on a thread of its own; every call is thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.h"

namespace testegress {

using Bytes = std::vector<uint8_t>;
using Duration = std::chrono::milliseconds;

struct ServerOptions {
  std::string certFile;
  std::string keyFile;
  std::string listenAddress = "127.0.0.1";
  // The request header that carries the egress token.
  std::string authHeaderName = "X-Tovek-Egress-Token";
  // Decides whether a token is good; absent: any non-empty token.
  std::function<bool(const std::string&)> acceptToken;
};

struct SessionInfo {
  uint64_t id = 0;  // 1 for the first control session, then counting up
  std::string token;
  std::string deviceID;
  std::string deviceSessionID;
  std::string protocol;
};

// What the relay saw of one flow.
struct FlowInfo {
  bool attached = false;
  std::string deviceSessionID;  // X-TOVEK-Device-Session-ID
  std::string nonce;            // X-TOVEK-Flow-Nonce
  uint64_t receivedBytes = 0;   // request body bytes from the device
  std::string receivedSha256;   // hex, of every byte received (when the body ended)
  std::string receivedHead;     // the first 64 KiB received
  bool requestEnded = false;    // END_STREAM from the device
  bool closed = false;          // the stream is gone
  uint32_t closeCode = 0;       // RST_STREAM code when reset
};

struct Counters {
  uint64_t connections = 0;
  uint64_t sessions = 0;       // control sessions accepted
  uint64_t tokenRejected = 0;  // requests refused for their token
  uint64_t packetStreams = 0;
};

class Server {
 public:
  static common::Result<std::unique_ptr<Server>> start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string origin() const;  // "https://ADDRESS:PORT"
  uint16_t port() const;
  Counters counters() const;

  // ---- control session (the newest one) ----
  // Waits for a control session with id > afterID whose hello arrived.
  std::optional<SessionInfo> waitSession(uint64_t afterID, Duration timeout);
  // Bytes on the newest control session's response body, sent as given.
  bool sendRaw(const std::string& bytes);
  bool sendFrame(const boost::json::object& frame);  // one JSON line
  // Waits for a frame from the device (on any session) that matches; frames
  // already seen and matched are not returned again.
  std::optional<boost::json::object> waitFrame(const std::function<bool(const boost::json::object&)>& match,
                                               Duration timeout);
  void endSession();    // ends the response body cleanly
  void resetSession();  // RST_STREAM(CANCEL)
  // Stops consuming the control request body (the device's writes stall once
  // the window is full) until called again with false.
  void stallSession(bool stall);
  // Answers the next control session with this status and body instead of 200.
  void failNextSession(int status, std::string body);

  // ---- flows ----
  std::optional<FlowInfo> flow(const std::string& flowID) const;
  // Waits until pred holds for the flow (which may not exist yet).
  std::optional<FlowInfo> waitFlow(const std::string& flowID, const std::function<bool(const FlowInfo&)>& pred,
                                   Duration timeout);
  bool sendFlow(const std::string& flowID, const std::string& bytes);
  // Sends n bytes of pattern() after whatever is queued.
  bool sendFlowPattern(const std::string& flowID, uint64_t n);
  bool endFlow(const std::string& flowID);
  bool resetFlow(const std::string& flowID);
  // The next attaches are answered with this status instead of 200.
  void failNextFlows(int count, int status, std::string body);
  // Forgets what was seen of a flow, so a long run keeps no record of the
  // flows it is done with.
  void forgetFlow(const std::string& flowID);

  // ---- packet stream (the newest one) ----
  bool sendPacketFrame(const std::string& rawFrameBytes);  // any bytes, framed or not
  bool sendPacket(const Bytes& packet);                    // length-prefixed
  std::optional<Bytes> waitPacket(Duration timeout);       // next packet from the device
  bool endPacketStream();

  struct Impl;

 private:
  Server() = default;
  std::shared_ptr<Impl> impl_;
};

// Deterministic bytes: byte i of the stream depends only on i.
void pattern(uint64_t offset, char* out, std::size_t n);
std::string patternSha256(uint64_t n);
std::string sha256Hex(const std::string& data);

}  // namespace testegress
