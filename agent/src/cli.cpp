#include "agent/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agent/buildinfo.h"
#include "agent/config.h"
#include "agent/statusview.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace agent::cli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kProgram = "tovek-device-agent";

void printOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// One line naming the problem and the way to the help text.
int usageError(std::string_view problem) {
  // %.*s prints problem by length because a string_view need not end in NUL; kProgram is a
  // literal, so %s can read it.
  std::fprintf(stderr, "%s: %.*s\nTry '%s --help' for more information.\n", kProgram.data(),
               static_cast<int>(problem.size()), problem.data(), kProgram.data());
  return kExitUsage;
}

struct SplitURL {
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path of the /status document
};

common::Result<SplitURL> splitBaseURL(std::string_view baseURL) {
  auto norm = normalizeAPIURL(baseURL);
  if (!norm) return std::unexpected(norm.error());
  std::string_view rest = std::string_view(*norm).substr(std::string_view("http://").size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  auto hp = common::splitHostPort(authority);
  if (!hp) return std::unexpected(hp.error());
  SplitURL u{hp->host, hp->port, path};
  // A base that already ends in /status is not given a second one.
  if (!u.target.ends_with("/status")) u.target += "/status";
  return u;
}

asio::awaitable<common::Result<std::string>> getStatus(SplitURL u, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Each call makes a fresh token that stores the error in ec instead of throwing, so every step
  // below checks ec right after it.
  auto on = [&ec] { return asio::redirect_error(asio::use_awaitable, ec); };
  // A timeout from the stream's expiry becomes DeadlineExceeded. Other errors keep their errno
  // value only when they come from the system category, and 0 otherwise.
  auto failed = [&ec, limit](std::string_view step) -> common::Error {
    if (ec == beast::error::timeout)
      return common::Error(fmt::format("{}: no answer within {}", step, common::formatDuration(limit)),
                           common::ErrorKind::DeadlineExceeded);
    return common::Error(fmt::format("{}: {}", step, ec.message()), common::ErrorKind::Other,
                         ec.category() == boost::system::system_category() ? ec.value() : 0);
  };

  tcp::resolver resolver(ex);
  // numeric_service takes the port as digits and does no service-name lookup. The stream's expiry
  // does not cover this step; fetchStatus's run_for bounds it.
  auto endpoints = co_await resolver.async_resolve(u.host, u.port, tcp::resolver::numeric_service, on());
  if (ec) co_return common::fail(failed("resolve"));

  beast::tcp_stream stream(ex);
  // One limit for the whole exchange.
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  co_await stream.async_connect(endpoints, on());
  if (ec) co_return common::fail(failed("connect"));

  // 11 asks for HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, common::joinHostPort(u.host, u.port));
  req.set(http::field::user_agent, std::string(kProgram) + " status");
  req.set(http::field::accept, "application/json");
  co_await http::async_write(stream, req, on());
  if (ec) co_return common::fail(failed("send request"));

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A body larger than kMaxStatusBytes makes the read fail, and that is reported as "read answer".
  parser.body_limit(kMaxStatusBytes);
  co_await http::async_read(stream, buf, parser, on());
  if (ec) co_return common::fail(failed("read answer"));
  // The shutdown result overwrites ec but is never checked, because the answer has already been
  // read.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);

  auto& res = parser.get();
  // Only 200 is accepted; the error names the target and the code it got.
  if (res.result_int() != 200)
    co_return common::fail(fmt::format("{} answered HTTP {}", u.target, res.result_int()));
  co_return std::move(res.body());
}

// Colour needs NO_COLOR to be unset or empty and stdout to be a terminal.
bool wantColor() { return !noColorRequested() && ::isatty(STDOUT_FILENO) == 1; }

// Arguments are read left to right: the last --api wins, and --help prints and exits at once. Exit
// codes are 0, 1 when fetching or parsing fails, and kExitUsage for usage errors.
int runStatus(const std::vector<std::string_view>& args) {
  bool json = false;
  std::optional<std::string> api;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--api") {
      if (i + 1 == args.size()) return usageError("option '--api' needs a URL");
      // ++i uses up the URL so it is not read as an option.
      api = std::string(args[++i]);
    } else if (a.starts_with("--api=")) {
      api = std::string(a.substr(6));
    } else if (a == "-h" || a == "--help") {
      printOut(usageText());
      return 0;
    } else if (a.starts_with("-")) {
      return usageError(fmt::format("unknown option '{}' for status", a));
    } else {
      return usageError(fmt::format("unexpected argument '{}' for status", a));
    }
  }

  std::string base;
  if (api) {
    auto n = normalizeAPIURL(*api);
    // A malformed --api is a usage error and is rejected before any connection is tried.
    if (!n) return usageError(fmt::format("--api: {}", n.error().message()));
    base = *n;
  } else {
    auto t = statusTarget(kDefaultEnvFile);
    // An unreadable env file only adds a note; the default or environment LISTEN_ADDR is still
    // asked. A missing file leaves envFileError empty.
    if (t.envFileError)
      std::fprintf(stderr, "%s: note: %s unreadable (%s); asking %s\n", kProgram.data(), kDefaultEnvFile.data(),
                   t.envFileError->message().c_str(), t.baseURL.c_str());
    base = t.baseURL;
  }

  auto body = fetchStatus(base, kStatusFetchLimit);
  if (!body) {
    std::fprintf(stderr, "%s is not running or not answering at %s: %s\n", kProgram.data(), base.c_str(),
                 body.error().message().c_str());
    return 1;
  }
  auto doc = common::parseJSON(*body);
  // A body that fails to parse and one that parses to a non-object both exit 1, each with its own
  // reason.
  if (!doc || !doc->is_object()) {
    std::string why = doc ? "not a JSON object" : doc.error().message();
    std::fprintf(stderr, "%s at %s answered /status with no status document: %s\n", kProgram.data(), base.c_str(),
                 why.c_str());
    return 1;
  }
  if (json) {
    // The document as the agent wrote it.
    printOut(*body);
    // Adds a final line feed only when the body has none.
    if (!body->ends_with('\n')) printOut("\n");
    return 0;
  }
  StatusViewOptions opts;
  opts.color = wantColor();
  printOut(renderStatus(*doc, opts));
  return 0;
}

}  // namespace

std::string usageText() {
  return fmt::format(
      R"(Usage: {0} [COMMAND]

Keeps this device's userspace WireGuard interface in step with the backend's
desired peers and serves a local HTTP API (/health, /status, /metrics).

Commands:
  (none)               run the agent; this is what the systemd service does
  status [--json] [--api URL]
                       summarise the running agent from its local API:
                       interface, peers and their paths, relay, DNS proxy,
                       egress, network health and public endpoint, with
                       warnings first. --json prints the /status document
                       as it stands; --api asks URL (for example
                       http://127.0.0.1:51822) instead of LISTEN_ADDR.
                       Colours only on a terminal and never with NO_COLOR
                       set. Exits 1 when the agent does not answer within 5 s.
  self-update-runner   the one-shot update mode that the agent starts with
                       systemd-run: upgrades the package with apt-get and
                       restarts the service

Options:
  -h, --help           print this help and exit
  --version            print the version and commit and exit

Configuration is read from the environment or, when the environment holds no
DEVICE_ID, from {1}. Among the variables:
  DEVICE_ID            this device's identity at the backend (required to run)
  API_URL              the backend (default {2})
  LISTEN_ADDR          the local API address (default {3})
  DEVICE_KEY_DIR       signing keys (default {4})
  ENABLE_USERSPACE_WG  1: run the WireGuard interface (WG_INTERFACE, WG_ADDRESS,
                       WG_LISTEN_PORT, WG_PRIVATE_KEY_FILE)
  ENABLE_DNS_PROXY     the DNS proxy for tunnel clients (on with userspace WireGuard)
  METRICS_ENABLED      1: serve /metrics

See tovek-device-agent(8) for every variable.
)",
      kProgram, kDefaultEnvFile, kDefaultAPIURL, kDefaultListenAddr, kDefaultKeyDir);
}

// Prefers the stamped short commit and falls back to the VCS revision (see deriveCommit);
// "unknown" when both are empty.
std::string versionText() {
  std::string commit = deriveCommit(kBuildStamp.shortCommit, readBuildInfoStatus());
  if (commit.empty()) commit = "unknown";
  return fmt::format("{} {} (commit {})\n", kProgram, kBuildStamp.version, commit);
}

std::string baseURLForListenAddr(std::string_view listenAddr) {
  auto hp = common::splitHostPort(common::trimSpace(listenAddr));
  if (!hp) return fmt::format("http://{}", common::trimSpace(listenAddr));
  std::string host = hp->host;
  // The agent listening on every address answers on loopback.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + common::joinHostPort(host, hp->port);
}

common::Result<std::string> normalizeAPIURL(std::string_view url) {
  std::string_view s = common::trimSpace(url);
  size_t scheme = s.find("://");
  if (scheme != std::string_view::npos) {
    if (!common::equalFold(s.substr(0, scheme), "http"))
      return common::fail(fmt::format("{}: the local API speaks plain http://", common::quote(s)));
    s.remove_prefix(scheme + 3);
  }
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "" : std::string(s.substr(slash));
  while (path.ends_with('/')) path.pop_back();
  if (authority.empty()) return common::fail(fmt::format("{}: no host", common::quote(url)));
  std::string host, port;
  if (auto hp = common::splitHostPort(authority)) {
    host = hp->host;
    port = hp->port;
  } else {
    host = std::string(authority);  // no port: HTTP's own
  }
  if (host.empty()) return common::fail(fmt::format("{}: no host", common::quote(url)));
  if (port.empty()) port = "80";
  // The digit and length checks run before stoi, so stoi sees at most five digits and cannot
  // overflow; "99999" passes them and then fails the 65535 test. Port 0 passes.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) > 65535)
    return common::fail(fmt::format("{}: bad port", common::quote(url)));
  return "http://" + common::joinHostPort(host, port) + path;
}

StatusTarget statusTarget(std::string_view envFile) {
  ListenSetting listen = loadListenSetting(envFile);
  return StatusTarget{baseURLForListenAddr(listen.listenAddr), std::move(listen.envFileError)};
}

// Blocks the calling thread for at most limit plus 200 ms. The coroutine runs on a local
// io_context that is never run again, so an unfinished request is dropped when the function
// returns.
common::Result<std::string> fetchStatus(std::string_view baseURL, std::chrono::nanoseconds limit) {
  auto u = splitBaseURL(baseURL);
  if (!u) return std::unexpected(u.error());
  asio::io_context io(1);
  std::optional<common::Result<std::string>> result;
  // An exception escaping getStatus becomes a plain "request failed" error instead of propagating.
  asio::co_spawn(io, getStatus(std::move(*u), limit), [&](std::exception_ptr e, common::Result<std::string> r) {
    if (e)
      result = common::fail("request failed");
    else
      result = std::move(r);
  });
  // The stream's own expiry covers connecting and the exchange; this one
  // also covers name resolution.
  io.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit) + std::chrono::milliseconds(200));
  // result is still empty when run_for ran out before the completion handler ran.
  if (!result)
    return common::fail(
        common::Error(fmt::format("no answer within {}", common::formatDuration(limit)), common::ErrorKind::DeadlineExceeded));
  return std::move(*result);
}

// nullopt means the agent should run: with no arguments, or for self-update-runner. Only argv[1]
// is trimmed and checked for help and version; later arguments go to the command.
std::optional<int> dispatch(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  std::string_view first = common::trimSpace(argv[1]);
  std::vector<std::string_view> rest(argv + 2, argv + argc);
  if (first == "-h" || first == "--help") {
    printOut(usageText());
    return 0;
  }
  if (first == "--version") {
    printOut(versionText());
    return 0;
  }
  if (first == "self-update-runner") {
    if (!rest.empty()) return usageError(fmt::format("unexpected argument '{}' for self-update-runner", rest[0]));
    return std::nullopt;  // the agent runs the mode itself
  }
  if (first == "status") return runStatus(rest);
  // Messages quote argv[1] as given, untrimmed.
  if (first.starts_with("-")) return usageError(fmt::format("unknown option '{}'", argv[1]));
  return usageError(fmt::format("unknown command '{}'", argv[1]));
}

}  // namespace agent::cli
