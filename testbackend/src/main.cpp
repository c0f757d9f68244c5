// tovek-test-backend: the in-memory backend as a program, for end-to-end
// tests and local networks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "pop/pop.h"
#include "testbackend/testbackend.h"

namespace {

// Printed in full for -h or --help and after every usage error; the admin section describes
// requests the Server itself answers.
constexpr const char* kUsage = R"USAGE(usage: tovek-test-backend [flags]

An in-memory backend for the device agent, served over HTTPS with a CA and
server certificate generated at start. It checks every request's signing
headers, issues JWT access tokens, rotates refresh tokens on every refresh or
renew, and serves the device operations from memory (long polls wait for
changes).

Flags:
  --listen ADDR:PORT        address to listen on (default 127.0.0.1:8443;
                            [::1]:8443 for IPv6)
  --cert-dir DIR            where ca.pem, server.pem, server.key and
                            admin-token are written (default: a new
                            temporary directory). Point the device at the
                            CA with SSL_CERT_FILE=DIR/ca.pem.
  --device ID:PUBKEY[:REFRESH]
                            register a device (repeatable). PUBKEY is the
                            base64url public key (the content of
                            device_ed25519.pub) or @PATH to read it from a
                            file. REFRESH is its initial refresh token; when
                            absent the device must renew first.
  --peers FILE              initial desired peers, a JSON object:
                            {"DEVICE_ID": {"hash": "optional",
                              "peers": [{"peer_public_key": "...",
                                         "preshared_key": "",
                                         "assigned_ip": "10.0.0.2"}]}}
  --access-token-ttl SECS   lifetime of access tokens (default 900)
  --max-wait-ms MS          cap on long-poll waits (default 30000)
  -h, --help                show this text

On start one JSON line is printed: base_url, ca_file and admin_token_file.

Admin requests go to the same HTTPS server with
"Authorization: Bearer $(cat DIR/admin-token)":
  POST /admin/devices       {"device_id","public_key","refresh_token"}
  PUT  /admin/peers         {"device_id","peers":[...],"hash":"optional"}
                            (wakes the device's long poll)
  POST /admin/punch-offers  {"device_id","offer":{"peer_public_key",
                             "offer":{"attempt_id","candidates":[...]},
                             "offer_created_at","offer_expires_at"}}
  GET  /admin/state         desired peers, every body devices posted and
                            the request counts (stats: requests, refreshes,
                            refresh_rejected, renews, signature_rejected,
                            bearer_rejected)
Example:
  curl --cacert DIR/ca.pem -H "Authorization: Bearer $(cat DIR/admin-token)" \
       -X PUT https://127.0.0.1:8443/admin/peers \
       -d '{"device_id":"dev-1","peers":[{"peer_public_key":"...","preshared_key":"","assigned_ip":"10.0.0.3"}]}'

Stops on SIGINT or SIGTERM.
)USAGE";

// Exit status 2 marks bad usage, apart from the 1 returned for runtime failures further down.
int usageError(const std::string& msg) {
  std::fprintf(stderr, "tovek-test-backend: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

// An unreadable file gives an empty string, which then fails later as an empty public key or as
// "not a JSON object".
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  testbackend::ServerOptions opts;
  // The program defaults to port 8443 rather than the library's any free port.
  opts.port = 8443;
  std::vector<testbackend::DeviceRegistration> devices;
  std::string peersFile;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it returns, so the loop resumes at the next flag.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every flag except help takes a value, fetched before the name is checked, so an unknown flag
    // given last is reported as needing a value.
    auto v = value();
    if (!v) return usageError("flag " + a + " needs a value");
    if (a == "--listen") {
      // The last colon separates the port, so IPv6 works: "[::1]:8443" gives host "[::1]",
      // stripped to "::1", and port 8443.
      auto colon = v->rfind(':');
      if (colon == std::string::npos) return usageError("--listen wants ADDR:PORT");
      std::string host = v->substr(0, colon);
      if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      opts.listenAddress = host;
      // stoi throws on text without a leading number or on int overflow; those and the range check
      // all end in the same usage error.
      try {
        int port = std::stoi(v->substr(colon + 1));
        if (port < 0 || port > 65535) throw std::out_of_range("port");
        opts.port = static_cast<uint16_t>(port);
      } catch (...) {
        return usageError("bad port in --listen");
      }
    } else if (a == "--cert-dir") {
      opts.certDir = *v;
    } else if (a == "--device") {
      // "dev-1:KEY:tok" gives three parts with refresh token "tok"; "dev-1:KEY" or "dev-1:KEY:"
      // gives two, since getline yields no trailing empty field, so the device must renew first.
      auto parts = std::vector<std::string>();
      std::stringstream ss(*v);
      for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
      if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
        return usageError("--device wants ID:PUBKEY[:REFRESH]");
      std::string key = parts[1];
      // @PATH reads the key from a file; trimming removes surrounding whitespace such as a final
      // newline.
      if (!key.empty() && key[0] == '@') key = readFile(key.substr(1));
      auto pub = testbackend::parsePublicKey(std::string(common::trimSpace(key)));
      if (!pub) return usageError("--device " + parts[0] + ": public key: " + pub.error().message());
      devices.push_back({parts[0], *pub, parts.size() == 3 ? parts[2] : ""});
    } else if (a == "--peers") {
      peersFile = *v;
    } else if (a == "--access-token-ttl") {
      // atoll gives 0 for text that is not a number, which the positivity check rejects.
      opts.accessTokenTTL = std::chrono::seconds(std::atoll(v->c_str()));
      if (opts.accessTokenTTL.count() <= 0) return usageError("--access-token-ttl must be positive");
    } else if (a == "--max-wait-ms") {
      opts.maxLongPollWait = std::chrono::milliseconds(std::atoll(v->c_str()));
    } else {
      return usageError("unknown flag " + a);
    }
  }

  // 24 random bytes encode to exactly 32 base64url characters, with no padding because 24 is a
  // multiple of 3.
  uint8_t raw[24];
  if (!common::randomBytes(raw)) {
    std::fprintf(stderr, "tovek-test-backend: no random source\n");
    return 1;
  }
  opts.adminToken = pop::Base64urlEncode(raw);

  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads the server creates inherit this mask, so SIGINT and SIGTERM stay pending until sigwait
  // takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = testbackend::Server::start(opts);
  if (!server) {
    std::fprintf(stderr, "tovek-test-backend: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  // Devices are registered through the running Server, so only after start succeeded.
  for (const auto& d : devices) s.registerDevice(d);

  if (!peersFile.empty()) {
    auto doc = common::parseJSON(readFile(peersFile));
    if (!doc || !doc->is_object()) {
      std::fprintf(stderr, "tovek-test-backend: --peers %s: not a JSON object\n", peersFile.c_str());
      return 1;
    }
    // Each key is a device ID; an entry without a "peers" array stops the program, while a missing
    // or non-string "hash" is passed as empty so the server derives it.
    for (const auto& [id, entry] : doc->as_object()) {
      const auto* peers = entry.is_object() ? entry.as_object().if_contains("peers") : nullptr;
      const auto* hash = entry.is_object() ? entry.as_object().if_contains("hash") : nullptr;
      if (!peers || !peers->is_array()) {
        std::fprintf(stderr, "tovek-test-backend: --peers: %s has no \"peers\" list\n", std::string(id).c_str());
        return 1;
      }
      s.setDesiredPeers(std::string(id), peers->as_array(),
                        hash && hash->is_string() ? std::string(hash->as_string()) : std::string());
    }
  }

  // The admin token goes to a file only the owner can read, never to the output.
  const std::string tokenFile = s.certs().dir + "/admin-token";
  // The 0600 mode on open applies only when creating; fchmod also narrows an admin-token file
  // already present in the same --cert-dir.
  int fd = ::open(tokenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
      ::write(fd, opts.adminToken.data(), opts.adminToken.size()) != static_cast<ssize_t>(opts.adminToken.size())) {
    std::fprintf(stderr, "tovek-test-backend: write %s: %s\n", tokenFile.c_str(), std::strerror(errno));
    return 1;
  }
  ::close(fd);

  // This one JSON line on stdout is how a parent process learns the URL, CA file and token file.
  boost::json::object info;
  info["base_url"] = s.baseURL();
  info["ca_file"] = s.certs().caFile;
  info["admin_token_file"] = tokenFile;
  std::printf("%s\n", common::toJSON(info).c_str());
  // Flushed at once because stdout to a pipe is fully buffered and the program now blocks.
  std::fflush(stdout);

  int sig = 0;
  // Blocks until a stop signal arrives, then stops the server before exiting with 0.
  sigwait(&stopSignals, &sig);
  s.stop();
  return 0;
}
