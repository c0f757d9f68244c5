#pragma once
// What the net tests share: a throw-away PKI, a network namespace the test
// body runs in, a TCP/TLS server on its own thread, and running a coroutine
// to its end on a test-owned io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>

namespace nettest {

namespace asio = boost::asio;
using asio::ip::tcp;

// A CA and a leaf certificate for "localhost" and 127.0.0.1, valid from
// now+notBefore to now+notAfter, in a temporary directory removed with it.
struct Pki {
  std::string dir;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  ~Pki();
};
std::unique_ptr<Pki> makePki(std::chrono::seconds notBefore = std::chrono::seconds(-3600),
                             std::chrono::seconds notAfter = std::chrono::hours(24 * 365));

// Points SSL_CERT_FILE at a CA for the life of the guard (SSL_CERT_DIR is
// cleared so nothing else is trusted); a Dialer reads it when it is built.
class TrustOnly {
 public:
  explicit TrustOnly(const std::string& caFile);
  ~TrustOnly();
};

// A network namespace of the test's own with its loopback up; removed with
// the object. inside() runs a function on a thread that entered it, so
// every thread and socket that function creates lives there too.
class Netns {
 public:
  Netns();
  ~Netns();
  bool ok() const { return created_; }
  const std::string& name() const { return name_; }
  // `ip netns exec <ns> program args...`; false (with output logged) on failure.
  bool exec(const std::string& program, std::vector<std::string> args);
  void inside(const std::function<void()>& fn);

 private:
  std::string name_;
  bool created_ = false;
};

// Every test here runs inside its own namespace: the body of a TEST_F is
// written as `inNs([&] { ... });`.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void inNs(const std::function<void()>& fn) { ns_->inside(fn); }
  std::unique_ptr<Netns> ns_;
};

// Accepts on 127.0.0.1 (or the given address) and runs handler for each
// connection, all on one thread of its own.
class Server {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  explicit Server(Handler handler, std::string address = "127.0.0.1", int backlog = 64);
  ~Server();
  uint16_t port() const { return port_; }
  asio::io_context& ioc() { return ioc_; }
  std::atomic<int> accepted{0};

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  Handler handler_;
  std::thread thread_;
};

// A server-side TLS context for the PKI's leaf certificate.
std::shared_ptr<asio::ssl::context> serverTls(const Pki& pki, std::vector<std::string> alpn = {});

// Runs a coroutine to its end on the calling thread's own io_context, which
// outlives the call: a socket that f returns must not outlive the loop it
// was made on.
template <class T>
T run(std::function<asio::awaitable<T>()> f) {
  thread_local asio::io_context ioc;
  ioc.restart();
  std::optional<T> out;
  auto fut = asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::use_future);
  ioc.run();
  fut.get();
  return std::move(*out);
}

}  // namespace nettest
