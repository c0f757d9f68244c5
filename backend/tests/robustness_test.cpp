// What a misbehaving backend or network can do to a request: oversized and
// stalled bodies, silent servers, cancellation, and certificates that must
// not be trusted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

namespace backend::testing {
namespace {

using namespace std::chrono_literals;
using testbackend::Fault;

// Fixture for these tests: every test gets the `BackendFixture` server and client, plus a helper
// that fetches an access token through the current client.
class RobustnessTest : public BackendFixture {
 protected:
  // Fetches a token with a non-fatal check, so a failure is reported but the test goes on; the
  // empty fallback string then makes later authenticated requests fail on their own.
  std::string token() {
    auto t = sync(client->EnsureAccessToken(ctx));
    EXPECT_TRUE(t) << t.error().message();
    return t.value_or("");
  }
};

TEST_F(RobustnessTest, BodyIsCutAt256KiBWithoutAnError) {
  // The sizes are 262124, 262144, 307200 and 4194304 bytes of padding. With the 20-byte JSON
  // wrapper, the first gives exactly 262144 bytes and still parses; the other three are cut to
  // 262144 bytes and have no JSON object.
  for (size_t size : {size_t(262144 - 20), size_t(262144), size_t(300 * 1024), size_t(4 << 20)}) {
    SCOPED_TRACE(size);
    server->pushFault({.kind = Fault::Kind::Oversized, .pathPrefix = "/devices/dev-1/info", .size = size});
    // The token is fetched inside each iteration; the fault's path prefix only matches the info
    // path, so the token request is never affected.
    auto resp = sync(client->requestJSON(ctx, "GET", "/devices/dev-1/info", std::nullopt, token()));
    ASSERT_TRUE(resp) << resp.error().message();
    const size_t full = size + 20;  // {"ok":true,"pad":"..."}
    // The body length is the smaller of the full length and the cap. For 300 KiB: full is 307220,
    // so the body is 262144.
    EXPECT_EQ(resp->Body.size(), std::min<size_t>(full, 262144));
    EXPECT_EQ(resp->JSON.object.has_value(), full <= 262144);
  }
  // The connection with unread body is dropped, the next request still works.
  auto info = sync(client->GetDeviceInfo(ctx));
  // This request carries no fault, so it shows the client recovers after a truncated body.
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->OK);
}

TEST_F(RobustnessTest, StalledServersEndAtTheTimeoutWithTheirTexts) {
  // A 400 ms timeout keeps each stalled case short, and both cases must end by deadline rather
  // than by any server action.
  client = makeClient(400ms);
  // The token is fetched once before any fault is pushed, so each loop iteration sends only the
  // info request.
  const std::string tok = token();
  struct Case {
    Fault::Kind kind;
    std::string wantPrefix;
  };
  // The expected URL is built without `?secret=1#frag`, so an exact match shows the error text
  // drops the query and fragment.
  const std::string url = common::quote(server->baseURL() + "/devices/dev-1/info");
  // A stall mid-body reports a read failure with no method or URL. A stall before the headers
  // reports the method and the quoted URL.
  for (const Case& c : {Case{Fault::Kind::StallMidBody, "read response failed: context deadline exceeded"},
                        Case{Fault::Kind::StallHeaders, "Get " + url + ": context deadline exceeded"}}) {
    server->pushFault({.kind = c.kind, .pathPrefix = "/devices/dev-1/info"});
    // The query and fragment never reach the error text.
    auto resp = sync(client->requestJSON(ctx, "GET", "/devices/dev-1/info?secret=1#frag", std::nullopt, tok));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.wantPrefix);
    EXPECT_TRUE(resp.error().isDeadline());
  }
}

TEST_F(RobustnessTest, ServerThatNeverSpeaksTLSEndsAtTheTimeoutOrCancellation) {
  // A listener that never accepts: the kernel completes the TCP handshake, the TLS one never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port at 0, so `bind` lets the kernel choose a free port;
  // `getsockname` reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections wait in the backlog and are never accepted, so the TCP connect succeeds but no TLS
  // bytes ever arrive.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  client = makeClient(300ms);
  client->BaseURL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // An empty token is passed, since the request must fail before any HTTP exchange happens.
  auto resp = sync(client->requestJSON(ctx, "POST", "/devices/auth/renew", std::nullopt, ""));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Post " + common::quote(client->BaseURL + "/devices/auth/renew") +
                                        ": context deadline exceeded");
  EXPECT_TRUE(resp.error().isDeadline());

  // With a 30 s timeout, only the cancel 50 ms in can end the request, so the error must be a
  // cancellation and not a deadline.
  client = makeClient(30s);
  client->BaseURL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto [c, cancel] = ctx.withCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  resp = sync(client->requestJSON(c, "POST", "/devices/auth/renew", std::nullopt, ""));
  // Joining before the assertions matters: an early return from `ASSERT_FALSE` with a joinable
  // `std::thread` would call `std::terminate`.
  t.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().isCanceled()) << resp.error().message();
  ::close(fd);
}

TEST_F(RobustnessTest, CancellationEndsAStalledRequest) {
  const std::string tok = token();
  // The stalled headers keep the request open until the cancel fires.
  server->pushFault({.kind = Fault::Kind::StallHeaders, .pathPrefix = "/devices/dev-1/info"});
  auto [c, cancel] = ctx.withCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto resp = sync(client->requestJSON(c, "GET", "/devices/dev-1/info", std::nullopt, tok));
  t.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().isCanceled()) << resp.error().message();

  // An already ended context sends nothing.
  auto before = server->stats().requests;
  // The context `c` is already cancelled here; the unchanged request count shows nothing reaches
  // the server.
  auto again = sync(client->requestJSON(c, "GET", "/devices/dev-1/info", std::nullopt, tok));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isCanceled());
  EXPECT_EQ(server->stats().requests, before);
}

TEST_F(RobustnessTest, ClosedConnectionAndServerErrorsAreErrorsNotCrashes) {
  // A request that went out and was answered by a close is an error; it is
  // never sent a second time, since the server may have acted on it.
  server->pushFault({.kind = Fault::Kind::CloseConnection, .pathPrefix = "/devices/dev-1/info", .count = 1});
  // Counts the recorded requests whose target contains the info path.
  auto infoRequests = [&] {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.target.find("/devices/dev-1/info") != std::string::npos;
    return n;
  };
  auto before = infoRequests();
  auto info = sync(client->GetDeviceInfo(ctx));
  ASSERT_FALSE(info);
  // Exactly one more request shows the closed request was not retried.
  EXPECT_EQ(infoRequests(), before + 1);
  EXPECT_NE(info.error().message().find("Get \"https://"), std::string::npos) << info.error().message();

  // Bodies of every shape on a success status: no crash, no error, empty record.
  const std::string bodies[] = {"", "null", "{}", "{\"ok\":\"yes\",\"public_port\":\"x\",\"public_ip\":7}",
                          "{\"ok\":true,\"endpoint_stale_after_ms\":1e400}",
                          "{\"endpoint_stale_after_ms\":18446744073709551615}", "\xEF\xBB\xBF{\"ok\":true}",
                          "{\"a\":" + std::string(10000, '[')};
  for (const auto& body : bodies) {
    SCOPED_TRACE(common::quote(body));
    server->pushFault({.kind = Fault::Kind::Status, .pathPrefix = "/devices/dev-1/info", .status = 200, .body = body});
    auto r = sync(client->GetDeviceInfo(ctx));
    ASSERT_TRUE(r) << r.error().message();
    // For each body the result must still be a success, with `EndpointStaleAfter` at 0 and no
    // `PublicPort`.
    EXPECT_EQ(r->EndpointStaleAfter, 0);
    EXPECT_FALSE(r->PublicPort.has_value());
  }
}

TEST_F(RobustnessTest, UntrustedCertificatesAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantInText;
    bool clockRelated;
  };
  std::string otherDir = dir + "/other";
  const Case cases[] = {
      {"unknown CA",
       [&] {
         // Creates a separate CA and points `SSL_CERT_FILE` at it, so it is not the CA that signed
         // the server's certificate.
         auto other = testbackend::generateCerts(otherDir);
         ASSERT_TRUE(other);
         ::setenv("SSL_CERT_FILE", other->caFile.c_str(), 1);
       },
       "tls: failed to verify certificate", false},
      {"expired", [&] { startServer({.certOptions = {.notBefore = -7200s, .notAfter = -3600s}}); },
       std::string(net::kCertValidityText), true},
      {"not yet valid", [&] { startServer({.certOptions = {.notBefore = 3600s, .notAfter = 7200s}}); },
       std::string(net::kCertValidityText), true},
      {"wrong host name", [&] { startServer({.listenAddress = "127.0.0.2"}); }, "tls: failed to verify certificate",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh default server; `arrange` then changes the trust settings or
    // restarts the server with other options.
    startServer({});
    c.arrange();
    // The client is built after `arrange`, so it sees the new server and environment.
    client = makeClient();
    auto tok = sync(client->EnsureAccessToken(ctx));
    ASSERT_FALSE(tok);
    EXPECT_NE(tok.error().message().find(c.wantInText), std::string::npos) << tok.error().message();
    // Only the two validity-period cases count as clock-related.
    EXPECT_EQ(shouldWaitForTimeSync(&tok.error()), c.clockRelated);
    // Zero requests shows every refusal happens in the handshake, before any request is read.
    EXPECT_EQ(server->stats().requests, 0u);
  }
}

TEST_F(RobustnessTest, OnlyHTTPSAndWellFormedURLsAreUsed) {
  // A plain-HTTP URL, an https URL with no host, and a string that is not a URL must all fail.
  for (auto base : {"http://127.0.0.1:1", "https://", "not a url"}) {
    SCOPED_TRACE(base);
    client->BaseURL = base;
    auto tok = sync(client->EnsureAccessToken(ctx));
    ASSERT_FALSE(tok);
  }
  client->BaseURL = "http://127.0.0.1:1";
  EXPECT_EQ(sync(client->requestJSON(ctx, "GET", "/x", std::nullopt, "")).error().message(),
            "Get \"http://127.0.0.1:1/x\": unsupported protocol scheme \"http\"");
}

TEST_F(RobustnessTest, CustomAddressesAreDialledButTheURLHostIsVerified) {
  net::ClientOptions o;
  std::vector<std::string> asked;
  // The resolver answers loopback for every host and records each name it is asked for.
  o.resolve = [&](const std::string& host) -> common::Result<std::vector<std::string>> {
    asked.push_back(host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  client->HTTP = std::make_shared<net::HttpsClient>(o);
  const std::string port = std::to_string(server->port());
  // "localhost" is in the certificate: the override's address is used and the request works.
  client->BaseURL = "https://localhost:" + port;
  ASSERT_TRUE(sync(client->EnsureAccessToken(ctx)));
  // "backend.invalid" resolves nowhere but through the override, and its name is not in the certificate.
  client->invalidateAccessToken();
  client->BaseURL = "https://backend.invalid:" + port;
  auto tok = sync(client->EnsureAccessToken(ctx));
  ASSERT_FALSE(tok);
  EXPECT_NE(tok.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << tok.error().message();
  // The resolver gets bare host names without ports, each asked exactly once.
  EXPECT_EQ(asked, (std::vector<std::string>{"localhost", "backend.invalid"}));

  // 99999 is above 65535, and it is rejected with this exact text.
  client->BaseURL = "https://localhost:99999";
  EXPECT_EQ(sync(client->requestJSON(ctx, "GET", "/x", std::nullopt, "")).error().message(),
            "Get \"https://localhost:99999/x\": invalid port \"99999\"");
}

TEST_F(RobustnessTest, HeaderValuesCannotCarryLineBreaks) {
  // The CRLF in the token would end up in the `Authorization` header. The request is refused
  // before sending, as the zero request count below shows.
  auto resp = sync(client->requestJSON(ctx, "GET", "/devices/dev-1/info", std::nullopt, "tok\r\nX-Evil: 1"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "Get " + common::quote(server->baseURL() + "/devices/dev-1/info") + ": invalid header field \"Authorization\"");
  EXPECT_EQ(server->stats().requests, 0u);
}

TEST(RedactURL, DropsUserInformationQueryAndFragment) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@api.example.com:8443/v1/x?token=1#f", "https://api.example.com:8443/v1/x"},
      {"https://api.example.com", "https://api.example.com"},
      {"https://[::1]:443/p?q", "https://[::1]:443/p"},
      {"https://h/a%20b", "https://h/a%20b"},
  };
  // User info, query and fragment are removed. The port, IPv6 brackets and percent-escapes are
  // kept as given.
  for (const auto& c : cases) EXPECT_EQ(net::redactURL(c.in), c.want);
}

}  // namespace
}  // namespace backend::testing
