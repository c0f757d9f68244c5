#include "net_test_util.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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

namespace nettest {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, long from, long to) {
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), to);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

void writeFile(const std::string& path, const std::function<void(FILE*)>& w) {
  FILE* f = std::fopen(path.c_str(), "we");
  ASSERT_NE(f, nullptr) << path;
  w(f);
  std::fclose(f);
}

}  // namespace

Pki::~Pki() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::unique_ptr<Pki> makePki(std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  char tmpl[] = "/tmp/tovek-net-pki-XXXXXX";
  auto p = std::make_unique<Pki>();
  p->dir = ::mkdtemp(tmpl);
  p->caFile = p->dir + "/ca.pem";
  p->certFile = p->dir + "/server.pem";
  p->keyFile = p->dir + "/server.key";
  Key caKey(EVP_EC_gen("P-256")), key(EVP_EC_gen("P-256"));
  Cert ca = makeCert(caKey.get(), "net test CA", nullptr, nullptr, true, -7200, 10L * 365 * 86400);
  Cert leaf = makeCert(key.get(), "localhost", ca.get(), caKey.get(), false, static_cast<long>(notBefore.count()),
                       static_cast<long>(notAfter.count()));
  writeFile(p->caFile, [&](FILE* f) { PEM_write_X509(f, ca.get()); });
  writeFile(p->certFile, [&](FILE* f) {
    PEM_write_X509(f, leaf.get());
    PEM_write_X509(f, ca.get());
  });
  writeFile(p->keyFile, [&](FILE* f) { PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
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
    long pid = std::strtol(n.c_str() + 10, nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      common::runCommand(common::Context::background(), "ip", {"netns", "del", n});
  }
  auto r = common::runCommand(common::Context::background(), "ip", {"netns", "add", name_});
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
          asio::co_spawn(ioc_, handler_(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

Server::~Server() {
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
          for (const auto& want : offered)
            for (unsigned i = 0; i < inlen; i += in[i] + 1u)
              if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
                *out = in + i + 1;
                *outlen = in[i];
                return SSL_TLSEXT_ERR_OK;
              }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }
  return ctx;
}

}  // namespace nettest
