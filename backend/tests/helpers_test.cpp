// The client's pure helpers: token expiry, response summaries, skew
// recognition, the backoff schedule, the token file and the JSON records.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/backend.h"
#include "common/json.h"
#include "fixture.h"
#include "pop/pop.h"

namespace backend {
namespace {

using backend::testing::sync;

using namespace std::chrono_literals;
namespace json = boost::json;

// Builds header.payload.sig from base64url text. The signature is a plain word, so parseJWTExpiry
// has to read exp without checking the signature.
std::string jwt(std::string_view payload) {
  auto enc = [](std::string_view s) {
    return pop::Base64urlEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  return enc(R"({"alg":"HS256"})") + "." + enc(payload) + ".sig";
}

TEST(ParseJWTExpiry, ReadsOnlyAPositiveIntegerExp) {
  struct Case {
    std::string token;
    std::optional<int64_t> want;
  };
  // Only a positive whole-number exp counts. Zero, negatives, strings, fractions, a payload that
  // is not an object and text that is not JSON all give nothing. The second case cuts the token at
  // its last dot, which drops the signature, and it still parses.
  const Case cases[] = {
      {jwt(R"({"exp":1797328800,"sub":"d"})"), 1797328800},
      {jwt(R"({"exp":1797328800})").substr(0, jwt(R"({"exp":1797328800})").rfind('.')), 1797328800},  // two parts
      {jwt(R"({"sub":"d"})"), std::nullopt},
      {jwt(R"({"exp":0})"), std::nullopt},
      {jwt(R"({"exp":-5})"), std::nullopt},
      {jwt(R"({"exp":"1797328800"})"), std::nullopt},
      {jwt(R"({"exp":1.5})"), std::nullopt},
      {jwt(R"([1])"), std::nullopt},
      {jwt("not json"), std::nullopt},
      {"eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9=.x", std::nullopt},  // padding is refused
      {"opaque-token", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = parseJWTExpiry(c.token);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // exp is seconds since the epoch, so 1797328800 has to come back as exactly that many
      // seconds.
      EXPECT_EQ(got->time_since_epoch(), std::chrono::seconds(*c.want));
    }
  }
}

TEST(JSONResponse, SummaryAndGetString) {
  struct Case {
    std::string contentType, body, want;
  };
  // Summary trims the content type and writes an empty one as unknown. It writes an empty body as
  // <empty> and folds each run of whitespace into one space. It keeps the first 200 of 250
  // characters and adds "...". Control bytes are escaped, so BEL becomes \a.
  const Case cases[] = {
      {"", "", R"(status=200 content_type=unknown body="<empty>")"},
      {" application/json ", "{\"a\":\n\t 1}", R"(status=200 content_type=application/json body="{\"a\": 1}")"},
      {"text/plain", std::string(250, 'x'), "status=200 content_type=text/plain body=\"" + std::string(200, 'x') + "...\""},
      {"text/plain", "bell\x07", R"(status=200 content_type=text/plain body="bell\a")"},
  };
  for (const auto& c : cases) {
    JSONResponse r{200, c.body, c.contentType, {}};
    EXPECT_EQ(r.Summary(), c.want);
  }

  // GetString returns an empty string for a default jsonResult, a missing key, or a number, object
  // or null. A string value comes back trimmed.
  jsonResult absent;
  EXPECT_EQ(absent.GetString("k"), "");
  jsonResult j{json::parse(R"({"s":"  v \n","n":5,"o":{},"z":null})").as_object()};
  EXPECT_EQ(j.GetString("s"), "v");
  for (auto k : {"n", "o", "z", "missing"}) EXPECT_EQ(j.GetString(k), "") << k;
}

TEST(TimeSkew, RecognisesSkewBodiesAndClockErrors) {
  // Matching is done on trimmed text and is case-sensitive. "Invalid timestamp" matches, the
  // lower-case form does not, and blank text never does.
  EXPECT_TRUE(responseIndicatesTimeSkew(R"({"error":"Timestamp skew too large"})"));
  EXPECT_TRUE(responseIndicatesTimeSkew("  Invalid timestamp "));
  EXPECT_FALSE(responseIndicatesTimeSkew("invalid timestamp"));  // case as written
  EXPECT_FALSE(responseIndicatesTimeSkew("   "));

  EXPECT_FALSE(shouldWaitForTimeSync(nullptr));
  // Recognised by kind through wrapping, never by text.
  auto skew = common::Error::wrap("refresh failed",
                                  common::Error("time sync required (timestamp skew too large)", common::ErrorKind::ClockSkew));
  // The ClockSkew kind is still found after the error has been wrapped with more context.
  EXPECT_TRUE(shouldWaitForTimeSync(&skew));
  auto cert = common::Error::wrap("Post \"https://h/devices/auth/refresh\"",
                                  common::Error("x509: certificate has expired or is not yet valid",
                                                common::ErrorKind::CertValidity));
  // CertValidity counts as a reason to wait for time sync. The lookalike message without a kind
  // does not, and neither does CertVerify.
  EXPECT_TRUE(shouldWaitForTimeSync(&cert));
  common::Error lookalike("time sync required (timestamp skew too large)");
  EXPECT_FALSE(shouldWaitForTimeSync(&lookalike));
  common::Error otherCert("tls: failed to verify certificate: x509: unknown authority", common::ErrorKind::CertVerify);
  EXPECT_FALSE(shouldWaitForTimeSync(&otherCert));
}

TEST(Backoff, DoublesFromTwoSecondsUpToSixty) {
  std::vector<std::chrono::seconds> got;
  for (int n = 1; n <= 9; ++n) got.push_back(authBackoffFor(n));
  // Each step doubles from 2s. n=5 gives 32s; n=6 would give 64s and is capped at 60s. Any larger
  // n, even a million, stays at 60s.
  EXPECT_EQ(got, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s}));
  EXPECT_EQ(authBackoffFor(1000000), 60s);
}

TEST(ParseRFC3339, AcceptsZonesAndFractions) {
  struct Case {
    const char* in;
    std::optional<std::chrono::nanoseconds> want;
  };
  // A zone offset is subtracted, so 11:30+01:30 is the same instant as 10:00Z. Lower-case t and z
  // are accepted. A space separator, a missing zone, month 13, a dot with no digits and trailing
  // text are all refused.
  const Case cases[] = {
      {"2026-12-15T10:00:00Z", std::chrono::seconds(1797328800)},
      {"2026-12-15T10:00:00.000000001Z", std::chrono::seconds(1797328800) + 1ns},
      {"2026-12-15T11:30:00+01:30", std::chrono::seconds(1797328800)},
      {"2026-12-15t10:00:00z", std::chrono::seconds(1797328800)},
      {"1970-01-01T00:00:00Z", 0ns},
      {"2026-12-15 10:00:00Z", std::nullopt},
      {"2026-12-15T10:00:00", std::nullopt},
      {"2026-13-15T10:00:00Z", std::nullopt},
      {"2026-12-15T10:00:00.Z", std::nullopt},
      {"2026-12-15T10:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
      // Outside the nanosecond clock's range: no time rather than an overflow (found by fuzzing).
      {"2824-06-10T12:00:00.123456789-07:30", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"2262-04-11T23:47:16Z", std::nullopt},
      {"2262-04-11T23:47:15Z", std::chrono::seconds(9223372035)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The upper bound is tested to the second: 2262-04-11T23:47:15Z is accepted as 9223372035
    // seconds, and the next second is refused.
    auto got = parseRFC3339(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->time_since_epoch(), *c.want);
    }
  }
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in XXXXXX in place, so afterwards tmpl holds the name of the new directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(FileTest, WriteFileAtomicReplacesWithModeAndLeavesNoTemporary) {
  // The parent directories a/b do not exist yet; writeFileAtomic has to create them.
  const std::string path = dir + "/a/b/token";
  ASSERT_TRUE(writeFileAtomic(path, "first\n", 0600));
  std::ofstream(path, std::ios::app) << "";  // an open reader must not matter
  ASSERT_TRUE(writeFileAtomic(path, "second\n", 0600));
  EXPECT_EQ(readFileTrim(path).value_or("?"), "second");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat ds{};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &ds), 0);
  // umask(umask(0)) reads the process mask and sets it back. The created directories get 0755 less
  // that mask, while the token file gets exactly 0600.
  EXPECT_EQ(ds.st_mode & 0777, 0755u & ~::umask(::umask(0)));
  size_t files = 0;
  // (void(e), 1) counts each entry. Exactly one entry means no temporary file survived the two
  // replacements.
  for (auto& e : std::filesystem::directory_iterator(dir + "/a/b")) files += (void(e), 1);
  EXPECT_EQ(files, 1u);
}

TEST_F(FileTest, FailedWriteKeepsTheOldFile) {
  const std::string path = dir + "/token";
  ASSERT_TRUE(writeFileAtomic(path, "old\n", 0600));
  // A file-size limit makes the write itself fail, even for root.
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first, so going past the limit makes the write fail instead of killing the
  // process. The limit is restored before any assertion can return early.
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // Under a 4-byte limit the 20-byte token cannot be written.
  auto st = writeFileAtomic(path, "a-much-longer-token\n", 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_FALSE(st);
  // After the failed write the old content is still readable, and no temporary file is left beside
  // it.
  EXPECT_EQ(readFileTrim(path).value_or("?"), "old");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += (void(e), 1);
  EXPECT_EQ(files, 1u);
  // A target that is a directory cannot be replaced either.
  std::filesystem::create_directories(dir + "/d/x");
  // d holds a subdirectory, so it cannot be replaced by a file.
  EXPECT_FALSE(writeFileAtomic(dir + "/d", "t\n", 0600));
  // A file that does not exist reads as no value, not as an empty string.
  EXPECT_FALSE(readFileTrim(dir + "/missing"));
}

TEST_F(FileTest, WithFlockExcludesOtherHoldersWithoutHoldingTheThread) {
  auto ctx = Context::background();
  const std::string lock = dir + "/locks/x.lock";
  // The locks directory does not exist yet, so opening the lock file fails and the body never
  // runs.
  EXPECT_FALSE(sync(withFlock(ctx, lock, []() -> Task<Result<int>> { co_return 1; })));  // no parent: open fails
  std::filesystem::create_directories(dir + "/locks");
  // Four holders on one thread, each keeping the lock across a timer wait.
  boost::asio::io_context io;
  // All four holders share one thread. If waiting for the lock blocked that thread, the holder's
  // timer could never fire and done would stay below 4. maxInside of 1 shows that no two bodies
  // overlapped.
  int inside = 0, maxInside = 0, done = 0;
  for (int i = 0; i < 4; ++i)
    boost::asio::co_spawn(
        io,
        withFlock(ctx, lock,
                  [&]() -> Task<Result<int>> {
                    int n = ++inside;
                    maxInside = std::max(maxInside, n);
                    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                    t.expires_after(10ms);
                    co_await t.async_wait(boost::asio::use_awaitable);
                    --inside;
                    co_return n;
                  }),
        [&](std::exception_ptr, Result<int> r) {
          EXPECT_TRUE(r);
          ++done;
        });
  // The 30s bound ends the test if the holders never finish.
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(done, 4);
  EXPECT_EQ(maxInside, 1);
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  // Unlike writeFileAtomic's file, the lock file's 0600 is reduced by the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~::umask(::umask(0)));
  // The lock goes with its owner.
  {
    // held owns the lock until the block ends. The second lockFile call can take the lock only
    // because destroying held released it.
    auto held = sync(lockFile(ctx, lock));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->held());
  }
  auto again = sync(lockFile(ctx, lock));
  EXPECT_TRUE(again);
}

TEST(Records, EncodeInWireOrderWithOmissions) {
  HeartbeatUpdate empty;
  // An empty heartbeat encodes as {}. Empty strings and a zero uptime are left out, and the full
  // record fixes the key order on the wire.
  EXPECT_EQ(common::toJSON(toJSON(empty)), "{}");
  HeartbeatUpdate full{"l", "h", "m", "v", "c", {"x"}, 7, json::parse("[1]")};
  EXPECT_EQ(common::toJSON(toJSON(full)),
            R"({"local_ip":"l","hostname":"h","model":"m","device_agent_version":"v","device_agent_commit":"c","capabilities":["x"],"uptime_seconds":7,"network_health":[1]})");
  // Handshake and telemetry records always carry their key fields, even when empty. They drop
  // other empty members, such as the transport here or a null details.
  EXPECT_EQ(common::toJSON(toJSON(PeerHandshakeUpdate{"", "", ""})), R"({"peer_public_key":"","last_handshake_at":""})");
  EXPECT_EQ(common::toJSON(toJSON(PunchTelemetryEvent{"", "", "", "", nullptr})),
            R"({"peer_public_key":"","event_type":""})");
  // Endpoint updates leave out empty strings and a zero port.
  EXPECT_EQ(common::toJSON(endpointUpdateJSON("", 0, "", "")), "{}");
  EXPECT_EQ(common::toJSON(endpointUpdateJSON("1.2.3.4", 5, "6", "k")),
            R"({"public_ip":"1.2.3.4","public_port":5,"local_ip":"6","wireguard_public_key":"k"})");
}

}  // namespace
}  // namespace backend
