/*
 * Google Test cases for the key files and the signing headers. Each KeyDir test gets its own
 * mkdtemp root, with a nested key directory that does not yet exist, so the first call must create
 * it. Most tests drive loadOrCreateKeypair through a disk state and then check the error message,
 * the bytes and modes of both files, and that no other file appeared. Two tests fork: one kills
 * the child between the key writes through the detail hook, and one runs the call without read
 * permission. The rest check the header fields, the canonical message against Verify, and the
 * base64 rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pop/pop.h"

namespace fs = std::filesystem;

namespace {

class KeyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pop-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // The "/keys/nested" levels are left uncreated, so loadOrCreateKeypair's makeDirs is
    // exercised.
    dir = root + "/keys/nested";
  }
  void TearDown() override { fs::remove_all(root); }
  std::string read(const std::string& name) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // Creates the directory if needed and truncates any existing file before writing the text
  // verbatim.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string root, dir;
};

// A view into s's buffer, valid only while s lives and is not changed.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST_F(KeyDir, CreatesPairWithExactFileFormatAndReusesIt) {
  auto kp = pop::loadOrCreateKeypair(dir);
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_TRUE(kp->created);
  std::string priv = read("device_ed25519.key"), pub = read("device_ed25519.pub");
  // A 64-byte private key is 86 unpadded base64url characters, and a 32-byte public key is 43.
  EXPECT_EQ(priv.size(), 86u);
  EXPECT_EQ(pub.size(), 43u);
  // Rules out padding, the standard alphabet and a trailing newline in the written files.
  EXPECT_EQ(priv.find_first_of("=+/\n"), std::string::npos);
  EXPECT_EQ(pub.find_first_of("=+/\n"), std::string::npos);
  EXPECT_EQ(fs::status(dir + "/device_ed25519.key").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir + "/device_ed25519.pub").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));
  // The private key carries the public key in its second half.
  EXPECT_TRUE(std::equal(kp->publicKey.begin(), kp->publicKey.end(), kp->privateKey.begin() + 32));

  // The second call finds both files and loads them, so created is false and the bytes match.
  auto again = pop::loadOrCreateKeypair(dir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->privateKey, kp->privateKey);
  EXPECT_EQ(again->publicKey, kp->publicKey);
}

TEST_F(KeyDir, LeavesNoTemporaries) {
  auto kp = pop::loadOrCreateKeypair(dir);
  ASSERT_TRUE(kp);
  EXPECT_EQ(read("device_ed25519.key").size(), 86u);
  EXPECT_EQ(fs::status(dir + "/device_ed25519.key").permissions() & fs::perms::all, fs::perms(0600));
  int files = 0;
  // Exactly two regular files means the atomic writes left no temporary behind.
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST_F(KeyDir, TrailingWhiteSpaceAcceptedPaddingAndStdAlphabetRefused) {
  ASSERT_TRUE(pop::loadOrCreateKeypair(dir));
  std::string priv = read("device_ed25519.key"), pub = read("device_ed25519.pub");
  // Surrounding blanks and line ends are trimmed by base64urlDecode before decoding.
  write("device_ed25519.key", priv + "\n");
  write("device_ed25519.pub", "  " + pub + "\r\n");
  EXPECT_TRUE(pop::loadOrCreateKeypair(dir));

  // The 43-character public text is followed by "=" at index 43, the byte the error names.
  write("device_ed25519.pub", pub + "=");
  auto padded = pop::loadOrCreateKeypair(dir);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "illegal base64 data at input byte 43");

  std::string stdAlpha = priv;
  // "+" belongs to the standard alphabet, not to base64url, so decoding stops at byte 0.
  stdAlpha[0] = '+';
  write("device_ed25519.pub", pub);
  write("device_ed25519.key", stdAlpha);
  auto bad = pop::loadOrCreateKeypair(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "illegal base64 data at input byte 0");
  // Untouched on failure.
  EXPECT_EQ(read("device_ed25519.key"), stdAlpha);
}

TEST_F(KeyDir, BrokenOrWrongSizedPairsFailWithoutWriting) {
  struct Case {
    std::string key, pub;  // "-" = file absent
    std::string want;
  } cases[] = {
      // 64 zero bytes: the second half is not the seed's public key.
      {std::string(86, 'A'), "-", "partial keypair on disk (missing one of key/pub)"},
      {std::string(40, 'A'), "-", "partial keypair on disk (missing one of key/pub)"},
      {std::string(84, 'A'), std::string(43, 'A'), "invalid key size on disk"},
      {std::string(86, 'A'), std::string(42, 'A'), "invalid key size on disk"},
      {"", "", "invalid key size on disk"},
  };
  // Worked sizes: 40 characters decode to 30 bytes, 84 to 63 and 42 to 31. Two empty files decode
  // to 0 bytes; they fail the size check rather than the partial one because both files exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " key=" + c.key + " pub=" + c.pub);
    // Every case starts from an empty directory so that no file is left over from the case before.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.key != "-") write("device_ed25519.key", c.key);
    if (c.pub != "-") write("device_ed25519.pub", c.pub);
    auto r = pop::loadOrCreateKeypair(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Presence of each file is unchanged: a failure neither creates nor deletes one.
    EXPECT_EQ(fs::exists(dir + "/device_ed25519.key"), c.key != "-");
    EXPECT_EQ(fs::exists(dir + "/device_ed25519.pub"), c.pub != "-");
    if (c.key != "-") {
      EXPECT_EQ(read("device_ed25519.key"), c.key);
    }
  }
}

// A process killed between the two key-file writes. The private key goes
// first, so the kill leaves it alone on disk; the next call derives the
// public file again and the device keeps the identity it was created with.
TEST_F(KeyDir, KillBetweenTheTwoWritesKeepsTheIdentity) {
  // Forking lets the hook's _exit end only the child, while the parent inspects what the disk
  // holds afterwards.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pop::detail::afterPrivateKeyWritten = [] { _exit(7); };
    (void)pop::loadOrCreateKeypair(dir);
    _exit(0);  // the hook never ran
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 7 proves the hook ran, that is, the private key was written and the public one was
  // not.
  ASSERT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(fs::exists(dir + "/device_ed25519.pub"));
  std::string lonePriv = read("device_ed25519.key");
  ASSERT_EQ(lonePriv.size(), 86u);

  // Takes the lone-private path: the public file is derived again and written, the private file is
  // left as it was.
  auto kp = pop::loadOrCreateKeypair(dir);
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_FALSE(kp->created);
  EXPECT_EQ(read("device_ed25519.key"), lonePriv);
  EXPECT_EQ(pop::Base64urlEncode(kp->privateKey), lonePriv);
  EXPECT_EQ(read("device_ed25519.pub"), pop::Base64urlEncode(kp->publicKey));
  EXPECT_TRUE(std::equal(kp->publicKey.begin(), kp->publicKey.end(), kp->privateKey.begin() + 32));
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  // Two files exactly: the restore wrote only the public key and left no temporary.
  EXPECT_EQ(files, 2);
}

// Every state the key directory can be found in, and what the device makes of
// it. Wherever a private key file was on disk its bytes stay as they were: the
// identity is created only where there is none, never over one.
TEST_F(KeyDir, OnDiskStates) {
  // A keypair made in a separate directory supplies valid file contents for the cases.
  auto ref = pop::loadOrCreateKeypair(root + "/ref");
  ASSERT_TRUE(ref);
  const std::string priv = pop::Base64urlEncode(ref->privateKey), pub = pop::Base64urlEncode(ref->publicKey);
  const std::string kPartial = "partial keypair on disk (missing one of key/pub)";
  // Restored means a lone private key whose public file was written back.
  enum Outcome { Created, Loaded, Restored, Fails };
  struct Case {
    const char* name;
    std::string key, pub;  // "-" = absent, "<dir>" = a directory in its place
    Outcome want;
    std::string err;  // for Fails: the message, or "" for the file error
  } cases[] = {
      {"none", "-", "-", Created, ""},
      {"both", priv, pub, Loaded, ""},
      {"lone private", priv, "-", Restored, ""},
      {"lone public", "-", pub, Fails, kPartial},
      {"lone garbage private", "not a key", "-", Fails, kPartial},
      {"garbage private with public", "not a key", pub, Fails, "illegal base64 data at input byte 3"},
      {"unreadable private alone", "<dir>", "-", Fails, ""},
      {"unreadable private with public", "<dir>", pub, Fails, ""},
      {"whole private, unreadable public", priv, "<dir>", Fails, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // "<dir>" puts a directory where the key file would be, so reading it fails with something
    // other than a missing file.
    auto put = [&](const std::string& name, const std::string& text) {
      if (text == "<dir>") fs::create_directories(dir + "/" + name);
      else if (text != "-") write(name, text);
    };
    put("device_ed25519.key", c.key);
    put("device_ed25519.pub", c.pub);

    auto r = pop::loadOrCreateKeypair(dir);
    if (c.want == Fails) {
      ASSERT_FALSE(r);
      // An empty err means the message comes from the file layer and is not checked here.
      if (!c.err.empty()) {
        EXPECT_EQ(r.error().message(), c.err);
      }
      // Nothing written: no file appeared, none was replaced.
      EXPECT_EQ(fs::exists(dir + "/device_ed25519.key"), c.key != "-");
      EXPECT_EQ(fs::exists(dir + "/device_ed25519.pub"), c.pub != "-");
      if (c.pub != "-" && c.pub != "<dir>") {
        EXPECT_EQ(read("device_ed25519.pub"), c.pub);
      }
      int entries = 0;
      for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
      EXPECT_EQ(entries, (c.key != "-") + (c.pub != "-"));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // Only the empty-directory case may report a newly created identity.
      EXPECT_EQ(r->created, c.want == Created);
      EXPECT_EQ(read("device_ed25519.key"), pop::Base64urlEncode(r->privateKey));
      EXPECT_EQ(read("device_ed25519.pub"), pop::Base64urlEncode(r->publicKey));
      if (c.want != Created) {
        EXPECT_EQ(r->privateKey, ref->privateKey);
        EXPECT_EQ(r->publicKey, ref->publicKey);
      }
    }
    // In every case, passing or failing, a private key file that was on disk keeps its exact text.
    if (c.key != "-" && c.key != "<dir>") {
      EXPECT_EQ(read("device_ed25519.key"), c.key);
    }
  }
}

// A private key file the process may not read (mode 0600, another owner)
// names a device all the same: it is an error, not "no keypair", and the
// key is not written over although the directory would allow it.
TEST_F(KeyDir, PrivateKeyWithoutReadPermissionIsNotReplaced) {
  auto kp = pop::loadOrCreateKeypair(dir);
  ASSERT_TRUE(kp);
  const std::string priv = read("device_ed25519.key");
  fs::remove(dir + "/device_ed25519.pub");
  // The parents are opened to everyone and the key directory is made writable, so only the key
  // file's own mode keeps the child out.
  for (const auto& d : {root, root + "/keys"}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir + "/device_ed25519.key").c_str(), 0000), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root reads any file: run the call as nobody.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    auto r = pop::loadOrCreateKeypair(dir);
    // Exit code 1 means the call returned an error rather than creating a new pair.
    _exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Gives the parent read access back, to compare the bytes and to let TearDown remove the tree.
  ASSERT_EQ(::chmod((dir + "/device_ed25519.key").c_str(), 0600), 0);
  EXPECT_EQ(read("device_ed25519.key"), priv);
  EXPECT_FALSE(fs::exists(dir + "/device_ed25519.pub"));
}

// A whole private key whose public file is gone keeps the device's identity.
TEST_F(KeyDir, LonePrivateKeyGetsItsPublicFileBack) {
  auto kp = pop::loadOrCreateKeypair(dir);
  ASSERT_TRUE(kp);
  std::string pub = read("device_ed25519.pub");
  // Removing only the public file leaves the state that the restore path handles.
  fs::remove(dir + "/device_ed25519.pub");
  auto back = pop::loadOrCreateKeypair(dir);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->created);
  EXPECT_EQ(back->privateKey, kp->privateKey);
  EXPECT_EQ(back->publicKey, kp->publicKey);
  EXPECT_EQ(read("device_ed25519.pub"), pub);
  EXPECT_EQ(fs::status(dir + "/device_ed25519.pub").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(KeyDir, HeadersSignTheCanonicalMessage) {
  std::string body = R"({"a":1})";
  // A lower-case method and an encoded query string test that the target is signed byte for byte
  // and the method upper-cased.
  auto h = pop::CreateHeaders("dev-1", "post", "/devices/x?b=2&a=%2F", body, dir);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->DeviceID, "dev-1");
  // 24 random bytes give 32 base64url characters.
  EXPECT_EQ(h->Nonce.size(), 32u);
  EXPECT_EQ(h->Nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(h->Signature.size(), 88u);
  EXPECT_EQ(h->Signature.substr(86), "==");
  EXPECT_EQ(h->BodySHA256, pop::sha256Hex(body));
  EXPECT_EQ(h->Timestamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(h->Timestamp[0], '0');
  // The timestamp must come from this machine's clock, within two seconds, since no unixTime is
  // given.
  EXPECT_LE(std::abs(std::stoll(h->Timestamp) - static_cast<long long>(time(nullptr))), 2);

  auto kp = pop::loadOrCreateKeypair(dir);
  std::string msg = pop::CanonicalMessage("POST", "/devices/x?b=2&a=%2F", h->Timestamp, h->Nonce, h->BodySHA256);
  EXPECT_EQ(msg, "TOVEK1\nPOST\n/devices/x?b=2&a=%2F\n" + h->Timestamp + "\n" + h->Nonce + "\n" + h->BodySHA256 + "\n");
  EXPECT_TRUE(pop::Verify(kp->publicKey, msg, h->Signature));
  // Any change of target (even re-encoding or reordering) breaks it.
  for (const char* other : {"/devices/x?a=%2F&b=2", "/devices/x?b=2&a=/", "/devices/x?b=2&a=%2f"}) {
    // Reordering the parameters, decoding "%2F" or lower-casing its hex each change the bytes, and
    // each breaks the signature.
    EXPECT_FALSE(pop::Verify(kp->publicKey, pop::CanonicalMessage("POST", other, h->Timestamp, h->Nonce, h->BodySHA256),
                             h->Signature))
        << other;
  }
  // The signer upper-cased the method, so a message built with "post" does not verify.
  EXPECT_FALSE(pop::Verify(kp->publicKey, pop::CanonicalMessage("post", "/devices/x?b=2&a=%2F", h->Timestamp, h->Nonce,
                                                                h->BodySHA256),
                           h->Signature));
}

TEST_F(KeyDir, EmptyBodyAndFreshNonces) {
  // A default string_view is an empty body; it is still hashed and signed.
  auto a = pop::CreateHeaders("d", "GET", "/p", std::string_view(), dir);
  auto b = pop::CreateHeaders("d", "GET", "/p", std::string_view(), dir);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->BodySHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A fresh nonce per call makes two signatures differ even when the timestamps are equal.
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_NE(a->Signature, b->Signature);
}

TEST_F(KeyDir, MissingFieldsTouchNoFile) {
  // Each tuple leaves exactly one required field empty.
  for (auto [id, method, target] : {std::tuple{"", "GET", "/p"}, {"d", "", "/p"}, {"d", "GET", ""}}) {
    auto r = pop::CreateHeaders(id, method, target, std::string_view("x"), dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing required fields");
  }
  // The directory never appeared, because the field checks come before loadOrCreateKeypair.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  // Lengths 0 to 6 cover every remainder mod 3; the high bytes produce the characters where the
  // two alphabets differ.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xfb\xff\xfe", 3)}) {
    auto url = pop::Base64urlEncode(bytes(s));
    EXPECT_EQ(url.find('='), std::string::npos);
    auto back = pop::base64urlDecode(url);
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
    auto std64 = pop::base64StdEncode(bytes(s));
    EXPECT_EQ(std64.size() % 4, 0u);
    EXPECT_EQ(*pop::base64StdDecode(std64), s);
  }
  // Two bytes give three characters, using "-" and "_" where the standard alphabet would use "+"
  // and "/".
  EXPECT_EQ(pop::Base64urlEncode(bytes(std::string("\xfb\xff", 2))), "-_8");
  // A single character carries only 6 bits, too few for one byte.
  EXPECT_FALSE(pop::base64urlDecode("A"));       // one dangling character
  EXPECT_FALSE(pop::base64urlDecode("AB CD"));   // inner blank
  EXPECT_FALSE(pop::base64StdDecode("Zm9v="));   // too much padding
  EXPECT_FALSE(pop::base64StdDecode("Zg"));      // missing padding
  EXPECT_FALSE(pop::base64StdDecode("Zg==Zg=="));
}
