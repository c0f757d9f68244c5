/*
 * Runs four network targets for tests, each bound to a kernel-chosen port on one address and
 * served by detached coroutines on a private io_context driven by one background thread. The echo
 * and reply-after-EOF acceptors share acceptLoop, which hands each connection to its own
 * coroutine, while the sink serves a single connection. The tests read ports and counters from
 * their own thread, so the counters are atomics. The object must outlive every use of its ports,
 * and the destructor stops the loop and joins the thread before any socket is torn down.
 */
#pragma once
// Real targets for flows, on an io thread of their own: a TCP echo, a TCP
// server that answers only after the client's half-close, a TCP sink that
// half-closes at once and counts what it then reads, and a UDP echo.
// Sockets are opened in the constructor, so a caller that has entered a
// network namespace gets them there.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace masquetest {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

class Targets {
 public:
  // Port 0 in each endpoint lets the kernel pick a free port, which the getters read back. An
  // unparsable address makes make_address throw, so no thread is started.
  explicit Targets(const std::string& address)
      : echo_(io_, tcp::endpoint(asio::ip::make_address(address), 0)),
        afterEof_(io_, tcp::endpoint(asio::ip::make_address(address), 0)),
        sink_(io_, tcp::endpoint(asio::ip::make_address(address), 0)),
        udp_(io_, udp::endpoint(asio::ip::make_address(address), 0)) {
    // The coroutines are only queued here; they begin once io_.run() starts on the thread below.
    asio::co_spawn(io_, acceptLoop(echo_, false), asio::detached);
    asio::co_spawn(io_, acceptLoop(afterEof_, true), asio::detached);
    asio::co_spawn(io_, sinkLoop(), asio::detached);
    asio::co_spawn(io_, udpEcho(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even while accepts are still pending. The join must come before the
  // members are destroyed, because the coroutines refer to them.
  ~Targets() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t echoPort() const { return echo_.local_endpoint().port(); }
  uint16_t afterEofPort() const { return afterEof_.local_endpoint().port(); }
  uint16_t sinkPort() const { return sink_.local_endpoint().port(); }
  uint16_t udpPort() const { return udp_.local_endpoint().port(); }
  // Bytes the sink read before its client's end; -1 until that end came.
  int64_t sinkReadAtEof() const { return sinkAtEof_.load(); }
  // Counts connections accepted by all three TCP acceptors, the sink's included; closed_ counts
  // handler coroutines that reached their end.
  int tcpAccepted() const { return accepted_.load(); }
  int tcpClosed() const { return closed_.load(); }

 private:
  // Any accept error ends the loop for good, and that acceptor then takes no more connections.
  asio::awaitable<void> acceptLoop(tcp::acceptor& a, bool afterEof) {
    while (true) {
      boost::system::error_code ec;
      auto s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      accepted_++;
      asio::co_spawn(io_, afterEof ? replyAfterEof(std::move(s)) : echo(std::move(s)), asio::detached);
    }
  }
  // Each chunk is written back before the next read, so a client that stops reading also stops
  // this reader. The loop ends on the first error, EOF included.
  asio::awaitable<void> echo(tcp::socket s) {
    std::vector<char> buf(256 * 1024);
    boost::system::error_code ec;
    while (true) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // The send side is closed so the client sees EOF after the last echoed byte. Errors from this
    // call are ignored.
    s.shutdown(tcp::socket::shutdown_send, ec);
    closed_++;
  }
  // Reads to the end, then answers "got N" and closes: needs a half-close.
  asio::awaitable<void> replyAfterEof(tcp::socket s) {
    std::vector<char> buf(64 * 1024);
    std::size_t total = 0;
    boost::system::error_code ec;
    while (!ec) total += co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Only a clean EOF gets a reply. For example, reads of 5 and 3 bytes give "got 8". A reset or
    // other error gets no reply, only the shutdown.
    if (ec == asio::error::eof) {
      std::string reply = "got " + std::to_string(total);
      co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    closed_++;
  }
  // Accepts exactly one connection; later connections to the sink port are never accepted.
  asio::awaitable<void> sinkLoop() {
    boost::system::error_code ec;
    auto s = co_await sink_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    accepted_++;
    // Half-closes before reading, so the client sees EOF at once. If this shutdown fails, ec is
    // set, the read loop is skipped and sinkAtEof_ stays -1.
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> buf(64 * 1024);
    int64_t total = 0;
    while (!ec) total += static_cast<int64_t>(co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)));
    // A reset or other error leaves the value at -1.
    if (ec == asio::error::eof) sinkAtEof_ = total;
    closed_++;
  }
  // Replies to whichever endpoint sent each datagram. operation_aborted ends the loop. Other
  // receive errors drop that datagram. Send errors are ignored because ec is fresh on each pass.
  asio::awaitable<void> udpEcho() {
    std::vector<char> buf(65536);
    while (true) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      co_await udp_.async_send_to(asio::buffer(buf.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Declared before the sockets so it is built before them and destroyed after them.
  asio::io_context io_;
  // Keeps run() from returning when no handler is pending; reset in the destructor.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor echo_, afterEof_, sink_;
  udp::socket udp_;
  std::thread thread_;
  std::atomic<int> accepted_{0}, closed_{0};
  // Stays -1 until the sink's read ends in a clean EOF.
  std::atomic<int64_t> sinkAtEof_{-1};
};

}  // namespace masquetest
