#pragma once
// A real HTTP/2 server for the client's tests: nghttp2's server session over
// OpenSSL (ALPN "h2") on Asio, on a thread of its own, on 127.0.0.1.
//
// Routes (query parameters in brackets):
//   POST /echo             200 at once, then every request body chunk back as it arrives;
//                          body bytes are consumed only once echoed, so a slow
//                          reader slows the writer end to end
//   GET  /bulk?bytes=N     200 with N bytes of pattern() from offset 0
//   POST /sink             reads the whole body, then 200 "<bytes> <sha256 hex>"
//   POST /slow             200 at once, then never consumes the body until
//                          releaseSlowReaders()
//   ANY  /reset?code=N[&after=head]  RST_STREAM with the code, before or after the response head
//   ANY  /goaway?code=N    GOAWAY with the code, then the connection is closed
//   ANY  /goaway-graceful  answers "bye", sends GOAWAY(NO_ERROR) naming this
//                          stream as the last, closes once it is done
//   ANY  /hello            200 "hello"; echoes the x-test header as x-test-echo
//   ANY  /status/N         status N with body "status N"
//   anything else          404
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace h2test {

struct ServerOptions {
  std::string certFile;
  std::string keyFile;
  uint32_t initialWindow = 65535;  // each stream's receive window
  uint32_t maxConcurrentStreams = 128;
  // Completes the TLS handshake, then never reads or writes: a peer that
  // has silently gone away.
  bool blackHole = false;
};

class H2Server {
 public:
  static common::Result<std::unique_ptr<H2Server>> start(ServerOptions opts);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  uint16_t port() const;
  std::string origin() const;  // "https://localhost:PORT"

  uint64_t connectionsAccepted() const;
  // Body bytes received on /slow streams (consumed or not).
  uint64_t slowBytesReceived() const;
  // Lets every /slow stream, current and future, consume its body.
  void releaseSlowReaders();

  struct Impl;

 private:
  explicit H2Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The deterministic byte stream /bulk serves: byte i of the stream is at
// offset i; any range can be produced on its own.
void pattern(uint64_t offset, char* out, std::size_t n);
// Hex SHA-256 of pattern bytes [0, n).
std::string patternSha256(uint64_t n);

}  // namespace h2test
