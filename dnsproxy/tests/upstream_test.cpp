// Upstream pieces that need no network: configuration errors, resolv.conf
// parsing, attempt budgets and the bootstrap rotation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dnsproxy/upstream.h"

namespace {

using namespace std::chrono_literals;

// Each instance owns a distinct file made by mkstemp from the XXXXXX template. The descriptor is
// closed at once, the content is written through the path, and the destructor removes the file.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/dnsproxy-resolv-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    std::ofstream(path) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

TEST(NewResolver, RefusesBadDoHSettings) {
  struct Case {
    std::string url;
    std::vector<std::string> bootstrap;
    // Messages are compared with starts_with, because the parser's own text follows the colon of
    // these prefixes.
    std::string err;  // prefix
  } cases[] = {
      {"http://dns.example/dns-query", {}, "DNS-over-HTTPS URL must use https with a hostname"},
      {"https:///dns-query", {}, "DNS-over-HTTPS URL must use https with a hostname"},
      {"::not a url", {}, "parse DNS-over-HTTPS URL: "},
      {"https://dns.example/dns-query", {"192.0.2.1", " dns.example "},
       "parse DNS-over-HTTPS bootstrap IP \" dns.example \": "},
  };
  for (const auto& c : cases) {
    auto r = dnsproxy::NewResolver(c.url, c.bootstrap, "", {}, 0s);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
  // Spaces around the URL, a trailing dot on the host and a repeated bootstrap address are all
  // accepted.
  EXPECT_TRUE(dnsproxy::NewResolver(" https://dns.example./dns-query ", {"192.0.2.1", "192.0.2.1"}, "", {}, 0s));
  // With an empty URL the call succeeds even though the bootstrap entry and the fourth argument
  // hold no addresses, so neither list is checked in that case.
  EXPECT_TRUE(dnsproxy::NewResolver("", {"not checked without a URL"}, "", {"also skipped"}, 0s));
}

TEST(ReadNameservers, FileOrderWithoutExcludedOrRepeatedAddresses) {
  TempFile f(
      "# generated\n"
      "search example.org\n"
      "nameserver 10.8.0.1\n"
      "NAMESERVER 192.0.2.53\n"
      "nameserver ::ffff:192.0.2.53\n"
      "nameserver\n"
      "nameserver not-an-ip\n"
      "options edns0\n"
      "  nameserver\tfe80::1%eth0 # trailing comment\n"
      "nameserver 2001:db8::53\n");
  auto ex = common::parseIP("::ffff:10.8.0.1").value();
  auto r = dnsproxy::readNameservers(f.path, {ex});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (auto& ip : *r) got.push_back(ip.toString());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.53", "fe80::1%eth0", "2001:db8::53"}));

  // When every nameserver is excluded, the result is an error that names the file.
  TempFile own("nameserver 10.8.0.1\n");
  auto none = dnsproxy::readNameservers(own.path, {common::parseIP("10.8.0.1").value()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no usable nameservers in " + own.path);

  auto missing = dnsproxy::readNameservers("/nonexistent/resolv.conf", {});
  ASSERT_FALSE(missing);
  // A file that cannot be opened carries its errno.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

// With no deadline the budget is 1s. With 2s left over 3 attempts it is about 667ms, which lies
// between 500ms and 2s/3. With 10s left it is capped at 1s, and zero attempts also gives the cap.
// A deadline already past gives the 1ms floor.
TEST(NameserverAttemptBudget, SplitsWhatIsLeftCappedAtOneSecond) {
  auto bg = common::Context::background();
  EXPECT_EQ(dnsproxy::nameserverAttemptBudget(bg, 3), 1s);
  auto [two, c1] = bg.withTimeout(2s);
  auto b = dnsproxy::nameserverAttemptBudget(two, 3);
  EXPECT_LE(b, std::chrono::nanoseconds(2s) / 3);
  EXPECT_GT(b, 500ms);
  auto [ten, c2] = bg.withTimeout(10s);
  EXPECT_EQ(dnsproxy::nameserverAttemptBudget(ten, 3), 1s);
  EXPECT_EQ(dnsproxy::nameserverAttemptBudget(ten, 0), 1s);
  auto [gone, c3] = bg.withTimeout(-1s);
  EXPECT_EQ(dnsproxy::nameserverAttemptBudget(gone, 2), 1ms);
  c1();
  c2();
  c3();
}

TEST(BootstrapOrder, SuccessiveConnectionsStartAtSuccessiveAddresses) {
  std::vector<std::string> ab{"A", "B"};
  EXPECT_EQ(dnsproxy::bootstrapOrder(ab, 0), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(dnsproxy::bootstrapOrder(ab, 1), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(dnsproxy::bootstrapOrder(ab, 2), (std::vector<std::string>{"A", "B"}));
  // The start index wraps modulo the size: 5 % 3 = 2, so the list begins at "C". An empty list
  // stays empty for any index.
  EXPECT_EQ(dnsproxy::bootstrapOrder({"A", "B", "C"}, 5), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_TRUE(dnsproxy::bootstrapOrder({}, 3).empty());
}

}  // namespace
