/*
 * Sets up what the net tests share: a temporary PKI from the test backend's generator, environment
 * variables that limit which CA OpenSSL trusts, a per-process network namespace driven through the
 * ip command, and a TCP server on a thread of its own. NetnsTest::SetUp creates the namespace, and
 * inside() then runs the test body on a thread that entered it, so servers and clients built there
 * bind in that namespace.
 */
#include "net_test_util.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/command.h"
#include "testbackend/testbackend.h"

namespace nettest {

Pki::~Pki() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<Pki> makePki(std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  char tmpl[] = "/tmp/tovek-net-pki-XXXXXX";
  auto p = std::make_unique<Pki>();
  p->dir = ::mkdtemp(tmpl);
  auto certs = testbackend::generateCerts(p->dir, {.notBefore = notBefore, .notAfter = notAfter});
  // EXPECT rather than ASSERT: a failed generation still returns the Pki, with empty file paths,
  // and its directory is still removed.
  EXPECT_TRUE(certs) << certs.error().message();
  if (certs) {
    p->caFile = certs->caFile;
    p->certFile = certs->certFile;
    p->keyFile = certs->keyFile;
  }
  return p;
}

TrustOnly::TrustOnly(const std::string& caFile) {
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
}
TrustOnly::~TrustOnly() {
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

Netns::Netns() : name_("tovek-net-" + std::to_string(::getpid())) {
  // A test run that crashed could not remove its namespace: remove those
  // whose process is gone.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string n = e.path().filename();
    if (n.rfind("tovek-net-", 0) != 0) continue;
    // The prefix "tovek-net-" is 10 characters, so for "tovek-net-4321" this parses 4321.
    long pid = std::strtol(n.c_str() + 10, nullptr, 10);
    // Signal 0 only probes the pid; ESRCH means no such process, so a namespace whose owner is
    // alive, or gives EPERM, is kept.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      common::runCommand(common::Context::background(), "ip", {"netns", "del", n});
  }
  auto r = common::runCommand(common::Context::background(), "ip", {"netns", "add", name_});
  // On failure created_ stays false, so ok() reports it and the destructor deletes nothing.
  if (r.error) {
    ADD_FAILURE() << "ip netns add: " << r.output;
    return;
  }
  created_ = true;
  exec("ip", {"link", "set", "lo", "up"});
}

Netns::~Netns() {
  if (created_) common::runCommand(common::Context::background(), "ip", {"netns", "del", name_});
}

bool Netns::exec(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), {"netns", "exec", name_, program});
  auto r = common::runCommand(common::Context::background(), "ip", args);
  if (r.error) ADD_FAILURE() << common::commandLine("ip", args) << ": " << r.output;
  return !r.error;
}

void Netns::inside(const std::function<void()>& fn) {
  // setns changes only the calling thread's namespace, so a fresh thread enters and is joined. A
  // failed ASSERT returns from this lambda only, and fn is then never run.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    ASSERT_EQ(rc, 0) << strerror(errno);
    fn();
  });
  t.join();
}

void NetnsTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  ns_ = std::make_unique<Netns>();
  ASSERT_TRUE(ns_->ok());
}

Server::Server(Handler handler, std::string address, int backlog) : acceptor_(ioc_), handler_(std::move(handler)) {
  // Port 0 lets the kernel choose a free port, which is read back once bound.
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(backlog);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      ioc_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          auto sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          accepted++;
          // Detached, so the accept loop keeps going; all handlers share the one io_context
          // thread.
          asio::co_spawn(ioc_, handler_(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

Server::~Server() {
  // stop() ends run() even with coroutines still suspended; they are destroyed when ioc_ goes,
  // after the join.
  ioc_.stop();
  thread_.join();
}

std::shared_ptr<asio::ssl::context> serverTls(const Pki& pki, std::vector<std::string> alpn) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(pki.certFile);
  ctx->use_private_key_file(pki.keyFile, asio::ssl::context::pem);
  if (!alpn.empty()) {
    static std::vector<std::string> offered;  // the callback has no owner to hold it
    offered = std::move(alpn);
    SSL_CTX_set_alpn_select_cb(
        ctx->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) -> int {
          // The client's list is length-prefixed entries, e.g. "\x02h2\x08http/1.1": i=0 reads
          // "h2", i=3 reads "http/1.1". The outer loop makes the server's order win.
          for (const auto& want : offered)
            for (unsigned i = 0; i < inlen; i += in[i] + 1u)
              if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
          // With no common protocol, the handshake carries on without ALPN.
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }
  return ctx;
}

}  // namespace nettest
