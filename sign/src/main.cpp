// tovek-sign: prints the five request-signing headers (or the public key) for
// calling the backend by hand, with the same key files as the agent.
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "pop/pop.h"

namespace {

using common::Error;
using common::Result;

// One flag's help text, default and current value. The value starts as the default, and parse
// overwrites it.
struct Flag {
  std::string help;
  std::string def;
  std::string value;
};

// A flag set in the usual command-line style: -name value, --name value,
// -name=value; parsing stops at the first non-flag argument or "--".
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void add(const std::string& name, const std::string& def, const std::string& help) {
    flags_[name] = Flag{help, def, def};
  }
  const std::string& get(const std::string& name) const { return flags_.at(name).value; }

  // Each flag takes its value after "=", or else from the next argument, whatever that looks like;
  // a flag with neither fails. A lone "-", an argument without a leading dash, or "--" ends
  // parsing and leaves the rest unread. A repeated flag keeps its last value.
  common::Status parse(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.size() < 2 || a[0] != '-') break;
      size_t dashes = a[1] == '-' ? 2 : 1;
      if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
      std::string name = a.substr(dashes);
      // Names such as "---x" or "-=x" are rejected. "-x=" is accepted and sets an empty value.
      if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + a);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      auto it = flags_.find(name);
      if (it == flags_.end()) {
        // help and h are recognised only when not registered. Both print usage and end parsing
        // with a failure, so the caller stops.
        if (name == "help" || name == "h") {
          usage();
          return common::fail("flag: help requested");
        }
        return failf("flag provided but not defined: -" + name);
      }
      if (!value) {
        if (i + 1 >= args.size()) return failf("flag needs an argument: -" + name);
        value = args[++i];
      }
      it->second.value = *value;
    }
    return {};
  }

 private:
  common::Status failf(const std::string& msg) {
    std::cerr << msg << "\n";
    usage();
    return common::fail(msg);
  }
  // Every flag is listed as a string, in the map's name order, with its default quoted only when
  // non-empty.
  void usage() const {
    std::cerr << "Usage of " << name_ << ":\n";
    for (const auto& [name, f] : flags_) {
      std::cerr << "  -" << name << " string\n    \t" << f.help;
      if (!f.def.empty()) std::cerr << " (default " << common::quote(f.def) << ")";
      std::cerr << "\n";
    }
  }
  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted, as the flag list is printed
};

void printUsage() {
  std::cerr << "Usage:\n"
               "  tovek-sign headers --device-id <id> --method <METHOD> --url <PATH_WITH_QUERY> [--body-file <file>] "
               "[--key-dir /etc/tovek]\n"
               "  tovek-sign pubkey [--key-dir /etc/tovek]\n"
               "\n"
               "Notes:\n"
               "  - --url must match the request URL exactly as sent, including query ordering and URL encoding.\n"
               "  - Do not sort or normalize query parameters; server verifies against the raw original URL.\n";
}

// The whole body, byte for byte. A directory or any other unreadable path is
// an error: signing an empty body in its place would hand out a valid
// signature for the wrong request.
Result<std::string> readBody(const std::string& path) {
  auto data = common::readFile(path);
  if (!data) return common::fail(common::Error::wrap("read body file", data.error()));
  return data;
}

// Checks the required flags, loads the key pair from key-dir and hashes the body. It takes the
// timestamp and nonce from flags or makes fresh ones, signs the canonical message and prints the
// five headers. The headers appear only after every step succeeds.
common::Status runHeaders(const std::vector<std::string>& args) {
  FlagSet fs("headers");
  fs.add("device-id", "", "device id");
  fs.add("method", "", "HTTP method");
  fs.add("url", "", "path+query as sent (e.g. /devices/x?b=2&a=1)");
  fs.add("body-file", "", "file containing raw request body bytes (optional)");
  fs.add("key-dir", "/etc/tovek", "directory containing keypair");
  fs.add("timestamp", "", "unix seconds (optional)");
  fs.add("nonce", "", "base64url nonce (optional)");
  if (auto st = fs.parse(args); !st) return st;
  if (fs.get("device-id").empty() || fs.get("method").empty() || fs.get("url").empty())
    return common::fail("missing required flags: --device-id, --method, --url");

  auto kp = pop::loadOrCreateKeypair(fs.get("key-dir"));
  if (!kp) return common::fail(kp.error());
  std::string body;
  if (!fs.get("body-file").empty()) {
    auto b = readBody(fs.get("body-file"));
    if (!b) return common::fail(b.error());
    body = std::move(*b);
  }
  // Without a body file, this is the hash of the empty string.
  const std::string bodyHash = pop::sha256Hex(body);
  std::string ts = fs.get("timestamp");
  // The current Unix time in seconds, used as text exactly as an explicit timestamp would be.
  if (ts.empty()) ts = std::to_string(static_cast<long long>(::time(nullptr)));
  std::string nonce = fs.get("nonce");
  if (nonce.empty()) {
    auto n = pop::newNonce();
    if (!n) return common::fail(n.error());
    nonce = *n;
  }
  auto sig = pop::signMessage(kp->privateKey,
                              pop::CanonicalMessage(common::toUpper(fs.get("method")), fs.get("url"), ts, nonce, bodyHash));
  if (!sig) return common::fail(sig.error());
  // The printed timestamp, nonce and body hash are the values that were signed, so the request
  // must carry them unchanged.
  std::cout << pop::kHeaderDeviceID << ": " << fs.get("device-id") << "\n"
            << pop::kHeaderTimestamp << ": " << ts << "\n"
            << pop::kHeaderNonce << ": " << nonce << "\n"
            << pop::kHeaderBodySHA256 << ": " << bodyHash << "\n"
            << pop::kHeaderSignature << ": " << *sig << "\n";
  return {};
}

// Prints the public key in base64url, loaded the same way as for headers.
common::Status runPubkey(const std::vector<std::string>& args) {
  FlagSet fs("pubkey");
  fs.add("key-dir", "/etc/tovek", "directory containing keypair");
  if (auto st = fs.parse(args); !st) return st;
  auto kp = pop::loadOrCreateKeypair(fs.get("key-dir"));
  if (!kp) return common::fail(kp.error());
  std::cout << pop::Base64urlEncode(kp->publicKey) << "\n";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means a missing or unknown subcommand, 1 a failed subcommand and 0 success.
  if (argc < 2) {
    printUsage();
    return 2;
  }
  std::string cmd = argv[1];
  // The subcommand's own arguments, without the program name and the subcommand.
  std::vector<std::string> rest(argv + 2, argv + argc);
  common::Status st;
  if (cmd == "headers") {
    st = runHeaders(rest);
  } else if (cmd == "pubkey") {
    st = runPubkey(rest);
  } else {
    printUsage();
    return 2;
  }
  if (!st) {
    // Standard output is flushed before the error goes to standard error.
    std::cout.flush();
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  return 0;
}
