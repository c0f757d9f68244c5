#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/backend.h"
#include "common/files.h"
#include "common/command.h"
#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "net/https.h"
#include "pop/pop.h"

namespace backend {

using common::Error;
using common::fail;

namespace {

class SystemClock final : public Clock {
 public:
  Time now() override { return std::chrono::system_clock::now(); }
  Status sleep(const Context* ctx, std::chrono::nanoseconds d) override {
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return {};
    }
    if (ctx->waitFor(std::chrono::duration_cast<Context::Clock::duration>(d))) return fail(*ctx->err());
    return {};
  }
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Tokens travel in a header line and the refresh token is stored as one line
// of a file: anything but visible ASCII, or an absurd length, is refused so
// no backend answer can inject a header or corrupt the file.
bool usableToken(std::string_view t) {
  if (t.empty() || t.size() > 8192) return false;
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool hasTokens(const JSONResponse& r) {
  return usableToken(r.JSON.GetString("access_token")) && usableToken(r.JSON.GetString("refresh_token"));
}

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

// ---- responses ----

std::string jsonResult::GetString(std::string_view key) const {
  if (!object) return {};
  auto it = object->find(key);
  if (it == object->end() || !it->value().is_string()) return {};
  return std::string(common::trimSpace(std::string_view(it->value().as_string())));
}

std::string JSONResponse::Summary() const {
  std::string ct(common::trimSpace(ContentType));
  if (ct.empty()) ct = "unknown";
  std::string body = common::join(common::fields(Body), " ");
  if (body.size() > 200) body = body.substr(0, 200) + "...";
  if (body.empty()) body = "<empty>";
  return fmt::format("status={} content_type={} body={}", StatusCode, ct, common::quote(body));
}

// ---- helpers ----

std::optional<Time> parseJWTExpiry(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(dot + 1);
  auto payload = rest.substr(0, rest.find('.'));
  auto decoded = pop::base64urlDecode(payload);
  if (!decoded) return std::nullopt;
  auto v = common::parseJSON(*decoded);
  if (!v || !v->is_object()) return std::nullopt;
  auto* exp = v->as_object().if_contains("exp");
  if (!exp) return std::nullopt;
  int64_t secs = 0;
  if (exp->is_int64())
    secs = exp->as_int64();
  else if (exp->is_uint64() && exp->as_uint64() <= static_cast<uint64_t>(INT64_MAX / 1000000000))
    secs = static_cast<int64_t>(exp->as_uint64());
  else
    return std::nullopt;
  // Beyond this the time point would overflow; such a token is simply long-lived.
  if (secs <= 0) return std::nullopt;
  secs = std::min<int64_t>(secs, INT64_MAX / 1000000000 - 1);
  return Time(std::chrono::seconds(secs));
}

Result<std::string> readFileTrim(const std::string& path) {
  auto data = common::readFile(path);
  if (!data) return data;
  return std::string(common::trimSpace(*data));
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // Flushed before the rename: a rotated token lost to a power cut would
  // leave the device with only renew to fall back on.
  return common::writeFileAtomic(path, data, mode, true);
}

namespace detail {

Result<int> lockFile(const std::string& path) {
  const std::string p = path.empty() ? std::string(kDefaultLockFile) : path;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(common::systemError("open " + p, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return fail(common::systemError("flock " + p, e));
  }
  return fd;
}

void unlockFile(int fd) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace detail

bool responseIndicatesTimeSkew(std::string_view body) {
  auto b = common::trimSpace(body);
  return !b.empty() && (contains(b, "Timestamp skew too large") || contains(b, "Invalid timestamp"));
}

bool shouldWaitForTimeSync(const Error* err) {
  if (!err) return false;
  if (contains(err->message(), "time sync required")) return true;
  for (const Error* e = err; e; e = e->cause())
    if (contains(e->message(), net::kCertValidityText)) return true;
  return false;
}

std::chrono::seconds authBackoffFor(int n) {
  if (n < 1) n = 1;
  if (n > 6) return std::chrono::seconds(60);
  return std::min(std::chrono::seconds(2LL << (n - 1)), std::chrono::seconds(60));
}

// ---- client core ----

Clock& Client::clk() { return clock ? *clock : *systemClock(); }

net::HttpsClient& Client::http() {
  if (HTTP) return *HTTP;
  // Shared by every client without its own, for the life of the process.
  static net::HttpsClient* shared = new net::HttpsClient();
  return *shared;
}

Result<JSONResponse> Client::requestJSON(const Context& ctx, std::string_view method, std::string_view path,
                                         const boost::json::value* body, std::string_view bearer) {
  std::string encoded;
  if (body) encoded = common::toJSON(*body);
  auto hdrs = pop::CreateHeaders(DeviceID, method, path, std::string_view(encoded), KeyDir);
  if (!hdrs) return fail(hdrs.error());

  net::Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(encoded);
  }
  req.headers.push_back({"X-Tovek-Device-Id", hdrs->DeviceID});
  req.headers.push_back({"X-Tovek-Timestamp", hdrs->Timestamp});
  req.headers.push_back({"X-Tovek-Nonce", hdrs->Nonce});
  req.headers.push_back({"X-Tovek-Body-Sha256", hdrs->BodySHA256});
  req.headers.push_back({"X-Tovek-Signature", hdrs->Signature});

  auto resp = http().send(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->bodyError) return fail(Error::wrap("read response failed", *resp->bodyError));

  JSONResponse out;
  out.StatusCode = resp->statusCode;
  out.Body = std::string(common::trimSpace(resp->body));
  out.ContentType = common::toLower(resp->header("Content-Type"));
  if (!out.Body.empty()) {
    std::string_view lead = resp->body;
    for (;;) {
      if (!lead.empty() && (lead[0] == '\n' || lead[0] == '\r' || lead[0] == '\t' || lead[0] == ' ')) {
        lead.remove_prefix(1);
      } else if (common::hasPrefix(lead, "\xEF\xBB\xBF")) {
        lead.remove_prefix(3);
      } else {
        break;
      }
    }
    if (contains(out.ContentType, "application/json") || common::hasPrefix(lead, "{")) {
      auto v = common::parseJSON(resp->body);
      if (v && v->is_object()) out.JSON.object = std::move(v->as_object());
    }
  }
  return out;
}

Status Client::requestDeviceAuthJSONInto(const Context& ctx, std::string_view method, std::string_view path,
                                         const boost::json::value* body, boost::json::value* result) {
  for (int round = 0; round < 2; ++round) {
    auto token = EnsureAccessToken(ctx);
    if (!token) return fail(token.error());
    auto resp = requestJSON(ctx, method, path, body, *token);
    if (!resp) return fail(resp.error());
    if (resp->StatusCode == 401) {
      invalidateAccessToken();
      continue;
    }
    if (resp->StatusCode >= 400)
      return fail(common::errorf("{} {} failed ({}): {}", method, path, resp->StatusCode, resp->Body));
    if (result && !resp->Body.empty() && contains(resp->Body, "{")) {
      if (auto v = common::parseJSON(resp->Body)) *result = std::move(*v);
    }
    return {};
  }
  return fail("device auth failed after refresh retry");
}

// ---- token cache and backoff ----

std::string Client::cachedAccessToken() {
  auto now = clk().now();
  std::lock_guard lk(mu);
  if (accessToken.empty() || accessTokenExp == Time{}) return {};
  if (accessTokenExp - now <= std::chrono::seconds(30)) return {};
  return accessToken;
}

void Client::setAccessToken(const std::string& token) {
  auto exp = parseJWTExpiry(token);
  Time e = exp ? *exp : clk().now() + std::chrono::seconds(120);
  std::lock_guard lk(mu);
  accessToken = token;
  accessTokenExp = e;
}

void Client::invalidateAccessToken() {
  std::lock_guard lk(mu);
  accessToken.clear();
  accessTokenExp = Time{};
}

void Client::recordAuthFailure() {
  auto now = clk().now();
  std::lock_guard lk(mu);
  accessToken.clear();
  accessTokenExp = Time{};
  ++authFailures;
  authBackoffTil = now + authBackoffFor(authFailures);
}

void Client::clearAuthFailure() {
  std::lock_guard lk(mu);
  authFailures = 0;
  authBackoffTil = Time{};
}

int Client::authFailureCount() const {
  std::lock_guard lk(mu);
  return authFailures;
}

Time Client::authBackoffUntil() const {
  std::lock_guard lk(mu);
  return authBackoffTil;
}

std::optional<Error> Client::authBackoffError() {
  auto now = clk().now();
  Time til;
  {
    std::lock_guard lk(mu);
    til = authBackoffTil;
  }
  if (til == Time{} || til <= now) return std::nullopt;
  auto left = std::chrono::duration<double>(til - now).count();
  auto secs = std::chrono::seconds(static_cast<int64_t>(std::llround(left)));
  return common::errorf("auth backoff active for {}", common::formatDuration(secs));
}

Status Client::waitAuthBackoff(const Context& ctx) {
  for (;;) {
    Time til;
    {
      std::lock_guard lk(mu);
      til = authBackoffTil;
    }
    auto now = clk().now();
    if (til == Time{} || til <= now) return {};
    if (auto st = clk().sleep(&ctx, til - now); !st) return st;
  }
}

Result<std::string> Client::EnsureAccessToken(const Context& ctx) {
  if (DeviceID.empty()) return fail("device id missing");
  if (BaseURL.empty()) return fail("api url missing");
  if (auto t = cachedAccessToken(); !t.empty()) return t;
  if (auto st = waitAuthBackoff(ctx); !st) return fail(st.error());
  return withFlock(LockFile, [&] { return lockedTokenStep(ctx); });
}

Result<std::string> Client::lockedTokenStep(const Context& ctx) {
  if (auto t = cachedAccessToken(); !t.empty()) return t;
  if (auto e = authBackoffError()) return fail(*e);
  auto res = tokenStep(ctx);
  if (!res && shouldWaitForTimeSync(&res.error())) {
    if (auto st = waitForTimeSync(ctx, timeSyncLimit); !st) return fail(st.error());
    res = tokenStep(ctx);
  }
  if (!res) {
    recordAuthFailure();
    return res;
  }
  clearAuthFailure();
  return res;
}

Result<std::string> Client::storeTokens(const JSONResponse& resp) {
  std::string access = resp.JSON.GetString("access_token");
  std::string refresh = resp.JSON.GetString("refresh_token");
  if (auto st = writeFileAtomic(RefreshTokenFile, refresh + "\n", 0600); !st) return fail(st.error());
  setAccessToken(access);
  return access;
}

Result<std::string> Client::tokenStep(const Context& ctx) {
  auto stored = readFileTrim(RefreshTokenFile);
  if (stored && !stored->empty()) {
    boost::json::value body = boost::json::object{{"refresh_token", *stored}};
    auto resp = requestJSON(ctx, "POST", "/devices/auth/refresh", &body, "");
    if (!resp) return fail(resp.error());
    if (resp->StatusCode == 401) {
      if (responseIndicatesTimeSkew(resp->Body)) return fail("time sync required (timestamp skew too large)");
    } else if (resp->StatusCode >= 400) {
      return fail(common::errorf("refresh failed ({}): {}", resp->StatusCode, resp->Body));
    } else if (hasTokens(*resp)) {
      return storeTokens(*resp);
    }
  }
  return renew(ctx);
}

Result<std::string> Client::renew(const Context& ctx) {
  boost::json::value body = boost::json::object{};
  auto resp = requestJSON(ctx, "POST", "/devices/auth/renew", &body, "");
  if (!resp) return fail(resp.error());
  if (resp->StatusCode < 400) {
    if (hasTokens(*resp)) return storeTokens(*resp);
    return fail(common::errorf("renew response missing tokens ({})", resp->Summary()));
  }
  if (resp->StatusCode == 401 && responseIndicatesTimeSkew(resp->Body))
    return fail("time sync required (timestamp skew too large)");
  return fail(common::errorf("renew failed ({}): {}", resp->StatusCode, resp->Body));
}

Status Client::waitForTimeSync(const Context& ctx, std::chrono::nanoseconds limit) {
  std::error_code ec;
  if (!std::filesystem::exists(timedatectlPath, ec)) return {};
  const Time start = clk().now();
  while (clk().now() - start < limit) {
    // An ended context (agent shutdown) must not keep the refresh lock for the whole limit.
    if (auto e = ctx.err()) return fail(*e);
    auto [cctx, cancel] = ctx.withTimeout(std::chrono::seconds(2));
    auto r = common::runCommand(cctx, "timedatectl", {"show", "-p", "NTPSynchronized", "--value"});
    cancel();
    if (!r.error && common::trimSpace(r.output) == "yes") return {};
    clk().sleep(nullptr, std::chrono::milliseconds(500));
  }
  return fail("system clock not synchronized (timed out waiting for NTP)");
}

}  // namespace backend
