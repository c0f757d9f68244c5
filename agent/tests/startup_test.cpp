/*
 * Tests the startup helpers. They pick an interface name out of `ip route` output, choose and
 * serialise build information, run exit steps in reverse, and detect the default-route interface.
 * The pure functions are driven by case tables. The FakeIP fixture puts a shell script named ip
 * first on PATH and rewrites it between calls, so one test can take detection through several
 * command behaviours without touching real routes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/buildinfo.h"
#include "agent/route.h"
#include "agent/startup.h"
#include "common/json.h"

using namespace agent;
using namespace std::chrono_literals;

// Only the word after 'dev' is taken. A name containing '/' or as long as the 17-character
// abcdefghijklmnopq is passed over in favour of a later 'dev'. A trailing 'dev' with nothing after
// it gives "". Across several lines the first valid match wins, so enp0s3 beats eth9.
TEST(ParseDev, FindsFirstValidInterfaceAfterDev) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.5 metric 100\n", "eth0"},
      {"1.1.1.1 via 10.0.0.1 dev wlp2s0 src 10.0.0.7 uid 0\n    cache\n", "wlp2s0"},
      {"default via 10.0.0.1 dev", ""},
      {"default dev bad/name dev eth1:0", "eth1:0"},
      {"default dev abcdefghijklmnopq", ""},
      {"", ""},
      {"RTNETLINK answers: Network is unreachable", ""},
      {"default via fe80::1 dev enp0s3 proto ra metric 1024 expires 1799sec hoplimit 64 pref medium\n"
       "default via 10.1.1.1 dev eth9\n",
       "enp0s3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDevFromIPRouteOutput(c.out), c.want) << c.out;
}

// The stamp is trimmed first. An empty stamp, 'none' or 'unknown' falls back to the revision. With
// a blank revision the trimmed stamp is returned as it is, so 'unknown' stays 'unknown' and ""
// stays "".
TEST(BuildInfo, DeriveCommitFallsBackToRevision) {
  buildInfoStatus withRev;
  withRev.VCSRevision = "0123456789abcdef";
  buildInfoStatus blankRev;
  blankRev.VCSRevision = "   ";
  struct Case {
    const char* stamped;
    const buildInfoStatus* info;
    const char* want;
  } cases[] = {
      {"abcd1234", &withRev, "abcd1234"},  {"  abcd1234 \n", &withRev, "abcd1234"},
      {"", &withRev, "0123456789abcdef"},  {"none", &withRev, "0123456789abcdef"},
      {"unknown", &withRev, "0123456789abcdef"}, {" unknown ", &withRev, "0123456789abcdef"},
      {"unknown", &blankRev, "unknown"},   {"", &blankRev, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveCommit(c.stamped, *c.info), c.want) << c.stamped;
}

TEST(BuildInfo, ReadsStampAndWritesJSONWithOmissions) {
  // With the VCS fields empty, BuildVCSInfo is false and the empty members are left out of the
  // JSON; build_vcs_info is written in both cases here.
  BuildStamp none{"0.4.15", "", "GNU-12.2.0", "p", "0.4.15", "", "", "", ""};
  auto b = readBuildInfoStatus(none);
  EXPECT_FALSE(b.BuildVCSInfo);
  EXPECT_FALSE(b.VCSModified.has_value());
  EXPECT_EQ(common::toJSON(toJSON(b)),
            R"({"toolchain_version":"GNU-12.2.0","main_path":"p","main_version":"0.4.15","build_vcs_info":false})");

  BuildStamp vcs{"0.4.15", "abcdef01", "t", "p", "v", "w", "abcdef0123", "2026-12-15T03:00:00Z", "yes"};
  auto v = readBuildInfoStatus(vcs);
  EXPECT_TRUE(v.BuildVCSInfo);
  ASSERT_TRUE(v.VCSModified.has_value());
  EXPECT_FALSE(*v.VCSModified);  // only the text "true" is true
  EXPECT_EQ(common::toJSON(toJSON(v)),
            R"({"toolchain_version":"t","main_path":"p","main_version":"v","wireguard_mod":"w",)"
            R"("vcs_revision":"abcdef0123","vcs_time":"2026-12-15T03:00:00Z","vcs_modified":false,"build_vcs_info":true})");
}

TEST(BuildInfo, ThisBuildIsStamped) {
  EXPECT_STREQ(kBuildStamp.version, "0.4.15");
  auto b = readBuildInfoStatus();
  // Checked only when this build carries a revision: the stamped short commit must equal its first
  // 8 characters.
  if (!b.VCSRevision.empty()) {
    EXPECT_EQ(std::string(kBuildStamp.shortCommit), b.VCSRevision.substr(0, 8));
    EXPECT_TRUE(b.BuildVCSInfo);
  }
}

TEST(ExitSteps, RunInReverseOrderOnce) {
  ExitSteps steps;
  std::vector<std::string> ran;
  for (const char* n : {"cancel", "carrier", "wg", "proxy", "intercept"})
    steps.add(n, [&, n] { ran.push_back(n); });
  // The second runReverse must run nothing, so each step runs once even if cleanup is reached
  // twice.
  steps.runReverse();
  steps.runReverse();
  EXPECT_EQ(ran, (std::vector<std::string>{"intercept", "proxy", "wg", "carrier", "cancel"}));
}

// A fake `ip` on PATH lets the detection run without touching real routes.
class FakeIP : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fake-ip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The fake directory goes first, so its ip shadows the system one while every other program on
    // the old PATH still resolves.
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  void script(const std::string& body) {
    std::string p = dir + "/ip";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit the script could not be run as ip.
    chmod(p.c_str(), 0755);
  }
  std::string dir, oldPath;
};

TEST_F(FakeIP, DetectTriesShowDefaultThenGet) {
  // The first script's show output ends at 'dev' with no name, so detection falls through to the
  // get form and finds wan0. The second script's get form fails, so lan0 must come from show.
  script(R"(if [ "$2" = show ]; then echo "default via 1.2.3.4 dev"; exit 0; fi
echo "1.1.1.1 via 10.0.0.1 dev wan0 src 10.0.0.2"; exit 0)");
  EXPECT_EQ(detectDefaultRouteInterface(), "wan0");
  script(R"(if [ "$2" = show ]; then echo "default via 1.2.3.4 dev lan0"; exit 0; fi; exit 1)");
  EXPECT_EQ(detectDefaultRouteInterface(), "lan0");
  script(R"(echo "default via 1.2.3.4 dev lan0"; exit 2)");  // failing command: output ignored
  EXPECT_EQ(detectDefaultRouteInterface(), "");
}

TEST_F(FakeIP, RetryFindsLateRouteAndGivesUpOnCancelOrDeadline) {
  // The route appears on the third call.
  script("n=$(cat " + dir + "/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + dir +
         "/count; [ $n -ge 5 ] && echo 'default dev late0'; exit 0");
  EXPECT_EQ(detectDefaultRouteInterfaceWithRetry(common::Context::background(), 10s), "late0");

  script("exit 1");
  auto start = std::chrono::steady_clock::now();
  // When ip always fails, the helper gives up with "" only after the whole deadline has passed,
  // which the elapsed-time check confirms.
  EXPECT_EQ(detectDefaultRouteInterfaceWithRetry(common::Context::background(), 600ms), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

  auto [ctx, cancel] = common::Context::background().withCancel();
  cancel();
  // A context already cancelled ends the retry at once with "", even though the deadline is an
  // hour.
  EXPECT_EQ(detectDefaultRouteInterfaceWithRetry(ctx, 1h), "");
}
