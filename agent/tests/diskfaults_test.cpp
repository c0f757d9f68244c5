// The files the agent must not lose, written where the disk is full (a small
// tmpfs filled to the last block) or read-only (a read-only bind mount) or
// not ours to write (a directory a non-root user cannot write): each writer
// gives an error naming the file and the cause, leaves the old file byte for
// byte and no temporary file, and writes once the disk takes it again.
//
// The process moves into a mount namespace of its own before any thread
// starts (main below), with every mount private: the tmpfs mounts are seen by
// this process only and go with it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/endpointstore.h"
#include "backend/tests/fixture.h"
#include "carrier/carrier.h"
#include "common/files.h"
#include "fake_device.h"
#include "pop/pop.h"
#include "wg/keys.h"
#include "wgsocket.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string gNoNamespace;  // why the process is not in a mount namespace of its own

// A tmpfs of 64 KiB at dir.
class SmallFs {
 public:
  explicit SmallFs(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    ok_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    if (!ok_) err_ = std::strerror(errno);
  }
  ~SmallFs() {
    if (ro_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return err_; }
  const std::string& dir() const { return dir_; }

  // Fills every free block with one file.
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
    // Not even one byte more.
    fd = ::open(filler().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(::write(fd, "x", 1), -1);
    ::close(fd);
  }
  void drain() { ::unlink(filler().c_str()); }

  // A read-only bind mount of the directory over itself, as a sandbox's
  // read-only path is; released by writable().
  void readOnly() {
    ASSERT_EQ(::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    ro_ = true;
  }
  void writable() {
    ASSERT_EQ(::umount2(dir_.c_str(), 0), 0);
    ro_ = false;
  }

  // The names in dir (recursively, relative), the filler left out.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path() != filler()) out.push_back(fs::relative(e.path(), dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string filler() const { return dir_ + "/.filler"; }
  std::string dir_;
  bool ok_ = false, ro_ = false;
  std::string err_;
};

// Runs f in a child as the unprivileged user nobody: root writes anywhere,
// so a directory without write permission only shows as one to another user.
// The child's exit status.
int asNobody(const std::function<int()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(100);
    ::_exit(f());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class DiskFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNamespace.empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") FAIL() << gNoNamespace;
      GTEST_SKIP() << gNoNamespace;
    }
    char tmpl[] = "/tmp/tovek-diskfaults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    disk = std::make_unique<SmallFs>(root + "/disk");
    ASSERT_TRUE(disk->ok()) << "mount tmpfs: " << disk->error();
  }
  void TearDown() override {
    disk.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  std::string root;
  std::unique_ptr<SmallFs> disk;
};

// The shared writer, the way each fault shows: the error's cause and text,
// the old content, no temporary, and the next write once the fault is gone.
TEST_F(DiskFaults, AtomicReplaceUnderEachFault) {
  struct Case {
    const char* name;
    std::function<void(SmallFs&)> fault, heal;
    bool unprivileged;
    int wantErrno;
    const char* wantText;  // the error's text after the path
  } cases[] = {
      {"disk full", [](SmallFs& d) { d.fill(); }, [](SmallFs& d) { d.drain(); }, false, ENOSPC,
       "write {}: no space left on device"},
      {"read-only bind mount", [](SmallFs& d) { d.readOnly(); }, [](SmallFs& d) { d.writable(); }, false, EROFS,
       "create temporary file for {}: read-only file system"},
      {"directory without write permission", [](SmallFs&) {}, [](SmallFs&) {}, true, EACCES,
       "create temporary file for {}: permission denied"},
  };
  const std::string file = disk->dir() + "/state/token";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(disk->dir() + "/state");
    const std::string old = std::string("old-token-") + c.name + "\n";
    ASSERT_TRUE(common::writeFileAtomic(file, old, 0600, false));
    c.fault(*disk);
    const std::string fresh(2000, 'n');
    if (c.unprivileged) {
      // 0755 and root's: nobody may read through it but not create in it.
      int rc = asNobody([&] {
        auto st = common::writeFileAtomic(file, fresh, 0600, false);
        if (st) return 1;
        if (st.error().sysErrno() != c.wantErrno) return 2;
        if (st.error().message() != fmt::format(fmt::runtime(c.wantText), file)) return 3;
        return 0;
      });
      EXPECT_EQ(rc, 0);
    } else {
      auto st = common::writeFileAtomic(file, fresh, 0600, false);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().sysErrno(), c.wantErrno);
      EXPECT_EQ(st.error().message(), fmt::format(fmt::runtime(c.wantText), file));
    }
    EXPECT_EQ(common::readFile(file).value_or(""), old);
    EXPECT_EQ(disk->entries(), (std::vector<std::string>{"state", "state/token"}));
    c.heal(*disk);
    ASSERT_TRUE(common::writeFileAtomic(file, fresh, 0600, false));
    EXPECT_EQ(common::readFile(file).value_or(""), fresh);
    EXPECT_EQ(disk->entries(), (std::vector<std::string>{"state", "state/token"}));
  }
}

// The device's identity on a disk that cannot take it: no key pair comes
// into being (nor half of one, nor a temporary), the error names the key file;
// once there is room the pair is made. A lone private key whose public file
// cannot be written back stays as it was and names the device again later.
TEST_F(DiskFaults, DeviceKeyPair) {
  const std::string keys = disk->dir() + "/keys";
  fs::create_directories(keys);
  disk->fill();
  auto kp = pop::loadOrCreateKeypair(keys);
  ASSERT_FALSE(kp);
  EXPECT_EQ(kp.error().sysErrno(), ENOSPC);
  EXPECT_NE(kp.error().message().find(keys + "/" + std::string(pop::kPrivateKeyFile)), std::string::npos)
      << kp.error().message();
  EXPECT_EQ(disk->entries(), std::vector<std::string>{"keys"});
  disk->drain();
  kp = pop::loadOrCreateKeypair(keys);
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_TRUE(kp->created);
  const std::string privText = *common::readFile(keys + "/" + std::string(pop::kPrivateKeyFile));

  // The public file lost; the disk read-only, then full.
  fs::remove(keys + "/" + std::string(pop::kPublicKeyFile));
  for (int fault = 0; fault < 2; ++fault) {
    SCOPED_TRACE(fault == 0 ? "read-only" : "full");
    if (fault == 0) disk->readOnly();
    else disk->fill();
    auto again = pop::loadOrCreateKeypair(keys);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().sysErrno(), fault == 0 ? EROFS : ENOSPC);
    EXPECT_NE(again.error().message().find(keys + "/" + std::string(pop::kPublicKeyFile)), std::string::npos)
        << again.error().message();
    EXPECT_EQ(*common::readFile(keys + "/" + std::string(pop::kPrivateKeyFile)), privText);
    EXPECT_EQ(disk->entries(), (std::vector<std::string>{"keys", "keys/" + std::string(pop::kPrivateKeyFile)}));
    if (fault == 0) disk->writable();
    else disk->drain();
  }
  auto healed = pop::loadOrCreateKeypair(keys);
  ASSERT_TRUE(healed) << healed.error().message();
  EXPECT_FALSE(healed->created);
  EXPECT_EQ(healed->privateKey, kp->privateKey);
  EXPECT_EQ(healed->publicKey, kp->publicKey);
}

// The carrier key: the same, through the manager's key step with the real wg.
TEST_F(DiskFaults, CarrierKey) {
  const std::string file = disk->dir() + "/carrier/carrier.key";
  auto ensure = [&]() -> common::Status {
    auto m = carrier::Manager::newManager(carrier::ManagerConfig{"tvkcar0", file, "", 51820, nullptr},
                                          carrier::execCommandRunner);
    if (!m) return common::fail(m.error());
    auto s = backend::testing::sync((*m)->Ensure(common::Context::background(), "", "t", ""));
    // The empty endpoint's refusal comes after the key step passed.
    if (!s && s.error().message() == carrier::RegistrationURL("").error().message()) return {};
    return common::fail(s ? common::Error("registered with an empty endpoint") : s.error());
  };
  fs::create_directories(disk->dir() + "/carrier");
  disk->fill();
  auto st = ensure();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOSPC);
  EXPECT_EQ(st.error().message(), "write carrier key: write " + file + ": no space left on device");
  EXPECT_EQ(disk->entries(), std::vector<std::string>{"carrier"});
  disk->drain();
  ASSERT_TRUE(ensure());
  const std::string key = *common::readFile(file);
  EXPECT_EQ(key.size(), 45u);
  EXPECT_EQ(disk->entries(), (std::vector<std::string>{"carrier", "carrier/carrier.key"}));
  // Written: a full disk afterwards changes nothing.
  disk->fill();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(*common::readFile(file), key);
}

// The refresh token against the test backend: the backend has rotated it
// when it answers, so the answer is used even when the disk refuses the new
// token; the old file stays whole, the new token is kept in memory and
// written at the next token step once the disk takes it.
class RefreshTokenDisk : public backend::testing::BackendFixture {
 protected:
  void SetUp() override {
    if (!gNoNamespace.empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") FAIL() << gNoNamespace;
      GTEST_SKIP() << gNoNamespace;
    }
    BackendFixture::SetUp();
    disk = std::make_unique<SmallFs>(dir + "/state");
    ASSERT_TRUE(disk->ok()) << disk->error();
    backend::testing::writeAll(refreshFile, "rt-initial\n");
  }
  void TearDown() override {
    disk.reset();
    BackendFixture::TearDown();
  }
  std::unique_ptr<SmallFs> disk;
};

TEST_F(RefreshTokenDisk, RotatedTokenKeptInMemoryUntilTheDiskTakesIt) {
  for (int fault = 0; fault < 2; ++fault) {
    SCOPED_TRACE(fault == 0 ? "full" : "read-only");
    const std::string before = backend::testing::readAll(refreshFile);
    agent::testnet::LogCapture logs;
    if (fault == 0) disk->fill();
    else disk->readOnly();
    client->invalidateAccessToken();
    auto tok = backend::testing::sync(client->EnsureAccessToken(ctx));
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_TRUE(client->refreshTokenWritePending());
    EXPECT_EQ(backend::testing::readAll(refreshFile), before);
    EXPECT_EQ(disk->entries(), std::vector<std::string>{"refresh_token"});
    EXPECT_EQ(logs.count(fmt::format("[backend] refresh token not saved (kept in memory, written at the next token "
                                     "step): {} {}: {}",
                                     fault == 0 ? "write" : "create temporary file for", refreshFile,
                                     fault == 0 ? "no space left on device" : "read-only file system")),
              1u)
        << logs.all();
    // Requests go on with the token in hand; the next step uses the rotated
    // token from memory (the file's is no longer the backend's).
    ASSERT_TRUE(backend::testing::sync(client->GetDeviceConfig(ctx)));
    client->invalidateAccessToken();
    ASSERT_TRUE(backend::testing::sync(client->EnsureAccessToken(ctx)));
    EXPECT_EQ(server->stats().refreshRejected, 0u);
    EXPECT_EQ(server->stats().renews, 0u);

    if (fault == 0) disk->drain();
    else disk->writable();
    client->invalidateAccessToken();
    ASSERT_TRUE(backend::testing::sync(client->EnsureAccessToken(ctx)));
    EXPECT_FALSE(client->refreshTokenWritePending());
    EXPECT_EQ(backend::testing::readAll(refreshFile), server->refreshToken(kDevice) + "\n");
    EXPECT_EQ(disk->entries(), std::vector<std::string>{"refresh_token"});
  }
  EXPECT_EQ(client->authFailureCount(), 0);
}

// The refresh lock in a read-only directory (a sandbox that forgot
// /var/lock): authentication goes on. An existing lock file is still locked
// (read-only opened, nothing logged); a missing one cannot be created, and
// the token steps of this process exclude each other without it, with one
// log line however often it is tried. Concurrent steps still make one
// refresh, and nothing is left on the disk.
TEST_F(RefreshTokenDisk, ReadOnlyLockDirectoryStillAuthenticates) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "lock file exists" : "lock file missing");
    // The lock's own directory; the refresh token's stays writable.
    SmallFs lockFs(dir + (existing ? "/lock-a" : "/lock-b"));
    ASSERT_TRUE(lockFs.ok()) << lockFs.error();
    client->LockFile = lockFs.dir() + "/tovek-refresh.lock";
    if (existing) backend::testing::writeAll(client->LockFile, "");
    lockFs.readOnly();
    agent::testnet::LogCapture logs;
    const auto refreshesBefore = server->stats().refreshes;
    for (int round = 0; round < 3; ++round) {
      client->invalidateAccessToken();
      // Four token steps at once on one loop.
      asio::io_context io;
      int ok = 0;
      for (int i = 0; i < 4; ++i)
        asio::co_spawn(io, client->EnsureAccessToken(ctx), [&](std::exception_ptr, common::Result<std::string> r) {
          EXPECT_TRUE(r) << r.error().message();
          ok += r.has_value();
        });
      io.run_for(std::chrono::seconds(20));
      EXPECT_EQ(ok, 4);
    }
    EXPECT_EQ(server->stats().refreshes - refreshesBefore, 3u);  // one per round
    EXPECT_EQ(server->stats().refreshRejected, 0u);
    EXPECT_EQ(logs.count("[backend] refresh lock unavailable (open " + client->LockFile +
                         ": read-only file system); token steps exclude each other in this process only"),
              existing ? 0u : 1u)
        << logs.all();
    EXPECT_EQ(lockFs.entries(), existing ? std::vector<std::string>{"tovek-refresh.lock"} : std::vector<std::string>{});
  }
  EXPECT_EQ(client->authFailureCount(), 0);
}

// The peer endpoint store on a runtime directory that is full, then
// read-only: one log line per kind of failure naming the file and the cause
// (not one per pass), the old file whole, no temporary, and the state written
// by the first pass after the disk takes it again.
TEST_F(DiskFaults, PeerEndpointStore) {
  const std::string path = disk->dir() + "/run/peer-endpoints.json";
  fs::create_directories(disk->dir() + "/run");
  const std::string old = agent::endpointStoreText({{std::string(64, 'b'), "198.51.100.7:51820"}});
  ASSERT_TRUE(common::writeFileAtomic(path, old, 0600, false));
  // A real device whose peer made a real handshake from 192.0.2.1:51821.
  agent::testdev::MemDevice device;
  const std::string hexA = wg::rawKeyToHex(agent::testdev::publicKey('a'));
  ASSERT_TRUE(device.runner->ApplyPeers({{hexA, "", "10.0.0.2/32"}}));
  ASSERT_TRUE(device.handshake(agent::testdev::privateKey('a'), "192.0.2.1", 51821,
                               std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
  auto* runner = device.runner.get();
  agent::testnet::LogCapture logs;
  disk->fill();
  int passes = 0;
  std::string atPass4;
  agent::EndpointStoreDeps deps;
  deps.runner = runner;
  deps.path = path;
  // Passes 1-2 find the disk full, 3-4 read-only, 5-6 writable.
  deps.sleep = [&](common::Context, std::chrono::nanoseconds) -> asio::awaitable<bool> {
    ++passes;
    if (passes == 2) {
      disk->drain();
      disk->readOnly();
    }
    if (passes == 4) {
      atPass4 = common::readFile(path).value_or("");
      EXPECT_EQ(disk->entries(), (std::vector<std::string>{"run", "run/peer-endpoints.json"}));
      disk->writable();
    }
    co_return passes < 6;
  };
  asio::io_context io;
  asio::co_spawn(io, agent::runEndpointStore(common::Context::background(), deps, {hexA}),
                 asio::detached);
  io.run();
  EXPECT_EQ(atPass4, old);
  EXPECT_EQ(logs.count("[device-agent] peer endpoints file write failed: write " + path +
                       ": no space left on device"),
            1u)
      << logs.all();
  EXPECT_EQ(logs.count("[device-agent] peer endpoints file write failed: create temporary file for " + path +
                       ": read-only file system"),
            1u)
      << logs.all();
  EXPECT_EQ(logs.count("[device-agent] peer endpoints file write failed"), 2u) << logs.all();
  auto now = common::readFile(path);
  ASSERT_TRUE(now);
  EXPECT_NE(now->find("192.0.2.1:51821"), std::string::npos) << *now;
  EXPECT_EQ(disk->entries(), (std::vector<std::string>{"run", "run/peer-endpoints.json"}));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: every thread and child then shares the namespace.
  if (::geteuid() != 0)
    gNoNamespace = "needs root (tmpfs and bind mounts in a mount namespace of the test's own)";
  else if (::unshare(CLONE_NEWNS) != 0)
    gNoNamespace = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    gNoNamespace = std::string("make mounts private: ") + std::strerror(errno);
  return RUN_ALL_TESTS();
}
