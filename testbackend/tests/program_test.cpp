// The tovek-test-backend program end to end: start it, register a device and
// set peers through the admin API, and let a real client follow them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "backend/backend.h"
#include "common/json.h"
#include "net/https.h"
#include "pop/pop.h"

// posix_spawn takes the environment explicitly; passing this hands each child the test process's
// current environment.
extern char** environ;

namespace {

namespace json = boost::json;

// Runs one awaitable to completion on a private io_context and blocks the calling thread until
// io.run() returns with no work left; the value arrives through the completion handler.
template <class T>
T sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
  io.run();
  return std::move(*out);
}

// Each test gets its own temporary directory; TearDown stops any program that start() launched and
// then removes the directory with everything the program wrote into it.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovek-program-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // pid stays -1 unless start() spawned the program, so tests that never call start
    // (HelpAndBadFlags) skip the kill and wait.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The test passes here only if the program handles SIGTERM and exits with status 0; being
      // killed by the signal makes WIFEXITED false.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (out) std::fclose(out);
    std::filesystem::remove_all(dir);
  }

  // Starts the program and returns its start line.
  json::object start(std::vector<std::string> args) {
    // The child's stdout becomes the pipe's write end, and the child closes its inherited read
    // end.
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    args.insert(args.begin(), TEST_BACKEND_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv points into the strings in args, which stay alive until start returns.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out = ::fdopen(p[0], "r");
    char line[4096] = {};
    // Only the first line is read; if the program prints nothing or something that is not a JSON
    // object, an empty object comes back and the caller's base_url check fails.
    if (!std::fgets(line, sizeof line, out)) return {};
    auto v = common::parseJSON(line);
    return v && v->is_object() ? v->as_object() : json::object{};
  }

  std::string dir;
  pid_t pid = -1;
  FILE* out = nullptr;
};

TEST_F(ProgramTest, AdminSetsPeersThatTheDeviceFollows) {
  // Writes the device keypair first, so the --device spec can name the public key file by its
  // path.
  auto kp = pop::loadOrCreateKeypair(dir + "/keys");
  ASSERT_TRUE(kp);
  // Port 0 lets the program pick a free port; the real address comes back as base_url in the start
  // line.
  auto info = start({"--listen", "127.0.0.1:0", "--cert-dir", dir + "/certs", "--device",
                     "dev-9:@" + dir + "/keys/device_ed25519.pub:rt-9"});
  ASSERT_TRUE(info.contains("base_url")) << "program did not start";
  const std::string base(info["base_url"].as_string());
  ::setenv("SSL_CERT_FILE", std::string(info["ca_file"].as_string()).c_str(), 1);
  std::ifstream tf(std::string(info["admin_token_file"].as_string()));
  std::string adminToken((std::istreambuf_iterator<char>(tf)), {});
  ASSERT_FALSE(adminToken.empty());

  auto http = std::make_shared<net::HttpsClient>();
  auto ctx = common::Context::background();
  // Returns the HTTP status, or 0 when the request could not be sent at all; the default body
  // gives dev-9 one peer under hash v2.
  auto admin = [&](const std::string& token, std::string body = R"({"device_id":"dev-9","hash":"v2","peers":[{"peer_public_key":"k","preshared_key":"","assigned_ip":"10.0.0.3"}]})") {
    net::Request r{"PUT", base + "/admin/peers", {{"Authorization", "Bearer " + token}}, std::move(body)};
    auto resp = http->send(ctx, r);
    return resp ? resp->statusCode : 0;
  };
  EXPECT_EQ(admin("wrong"), 401);

  backend::Client c;
  c.BaseURL = base;
  c.DeviceID = "dev-9";
  c.KeyDir = dir + "/keys";
  c.RefreshTokenFile = dir + "/refresh_token";
  c.LockFile = dir + "/lock";
  c.HTTP = http;
  c.timedatectlPath = dir + "/none";
  std::ofstream(c.RefreshTokenFile) << "rt-9\n";
  // An empty hash with a zero wait asks for the current state at once; before any admin call it
  // has no peers.
  auto first = sync(c.GetDesiredPeersLongPoll(ctx, "", std::chrono::seconds(0)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->peers.empty());

  EXPECT_EQ(admin(adminToken), 200);
  // Passing the known hash asks the server to wait up to 5 s for a different one; the admin PUT
  // just made v2, so it comes back changed.
  auto next = sync(c.GetDesiredPeersLongPoll(ctx, first->hash, std::chrono::seconds(5)));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->changed);
  EXPECT_EQ(next->hash, "v2");
  ASSERT_EQ(next->peers.size(), 1u);
  EXPECT_EQ(next->peers[0].AssignedIP, "10.0.0.3");

  // A whole large network in one admin request (well over a megabyte).
  json::array many;
  // Keys are the index plus one as 64 hex digits; addresses spread over the last two octets, so i
  // = 300 gives 10.1.1.44.
  for (int i = 0; i < 10000; ++i)
    many.push_back(json::object{{"peer_public_key", fmt::format("{:064x}", i + 1)},
                                {"preshared_key", ""},
                                {"assigned_ip", fmt::format("10.1.{}.{}", i >> 8, i & 255)}});
  std::string big = common::toJSON(json::object{{"device_id", "dev-9"}, {"hash", "v3"}, {"peers", many}});
  // 1 << 20 is 1048576 bytes, so the admin body is checked to exceed one mebibyte.
  ASSERT_GT(big.size(), 1u << 20);
  EXPECT_EQ(admin(adminToken, big), 200);
  auto all = sync(c.GetDesiredPeersLongPoll(ctx, "v2", std::chrono::seconds(5)));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->hash, "v3");
  EXPECT_EQ(all->peers.size(), 10000u);
}

TEST_F(ProgramTest, HelpAndBadFlags) {
  // Both stdout and stderr go to /dev/null; the result is the exit status, or -1 if the program
  // ended by a signal.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), TEST_BACKEND_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t p = -1;
    posix_spawn(&p, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run({"--help"}), 0);
  // Every usage error here is expected to exit with status 2, and --help with 0.
  EXPECT_EQ(run({"--bogus", "x"}), 2);
  EXPECT_EQ(run({"--device", "dev:not-a-key"}), 2);
  EXPECT_EQ(run({"--listen", "127.0.0.1"}), 2);
}

}  // namespace
