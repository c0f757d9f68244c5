/*
 * Implements the device's authenticated backend client. Every request is signed with the device
 * key and a timestamp taken from the backend's own clock, and device-auth calls also carry a
 * short-lived access token. That token comes from a cache guarded by the client's mutex. When it
 * is missing or near expiry, EnsureAccessToken waits out any backoff, takes the refresh lock (a
 * file lock, or an in-process set when the lock file cannot be opened), and tokenStep tries the
 * stored refresh token before falling back to renew. A rotated refresh token is held in memory
 * until it is written to disk, failed token steps feed an exponential backoff, and clock-skew
 * refusals lead to a retry in backend time or a wait for NTP sync.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "backend/backend.h"
#include "common/asio.h"
#include "common/files.h"
#include "common/command.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "net/https.h"
#include "pop/pop.h"

namespace backend {

using common::Error;
using common::fail;

namespace {

// Production Clock: wall time, monotonic time and a sleep that ends early when the context does.
class SystemClock final : public Clock {
 public:
  Time now() override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
  Task<Status> sleep(Context ctx, std::chrono::nanoseconds d) override { return common::sleepFor(std::move(ctx), d); }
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

// Both tokens must be present and pass usableToken. A response missing either is treated as
// carrying no tokens, so tokenStep falls through to renew and renew fails.
bool hasTokens(const JSONResponse& r) {
  return usableToken(r.JSON.GetString("access_token")) && usableToken(r.JSON.GetString("refresh_token"));
}

// A failure of token recovery itself (not of transport, clock or setup):
// the agent's watchdog counts these, so they carry their kind.
template <class... Args>
Error authError(fmt::format_string<Args...> f, Args&&... args) {
  // Tagged AuthUnavailable, unlike timeSyncRequired's ClockSkew and the untagged errors from plain
  // fail calls.
  return Error(fmt::format(f, std::forward<Args>(args)...), common::ErrorKind::AuthUnavailable);
}

}  // namespace

// One process-wide instance created on first call; clk() uses it whenever no clock was injected.
std::shared_ptr<Clock> systemClock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

// ---- responses ----

std::string jsonResult::GetString(std::string_view key) const {
  // A missing object, a missing key and a non-string value all read as an empty string; a found
  // string is returned with surrounding whitespace trimmed.
  if (!object) return {};
  auto it = object->find(key);
  if (it == object->end() || !it->value().is_string()) return {};
  return std::string(common::trimSpace(std::string_view(it->value().as_string())));
}

// The body is split into fields and rejoined with single spaces before the 200-byte cut, so a
// multi-line body logs on one line. A 500-byte body becomes its first 200 bytes plus "...".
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
  // Reads the second dot-separated part of a JWT without verifying it and returns its exp claim.
  // Any malformed piece yields nullopt, and setAccessToken then falls back to a fixed lifetime.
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
  // exp may decode as signed or unsigned. An unsigned value above the nanosecond limit is refused
  // rather than wrapped, and a non-integer exp such as a double yields nullopt.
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

// A read error passes through unchanged; only a successful read is trimmed.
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

namespace {
// Paths held through the in-process fallback, and the (path, errno) pairs
// already logged.
std::mutex gInProcessMu;
// The lock set for the fallback: a path present here is held by some FileLock in this process
// until that lock's release erases it.
std::set<std::string> gInProcessHeld;
// Keeps the fallback warning to one log line per distinct path and errno pair.
std::set<std::pair<std::string, int>> gInProcessLogged;
}  // namespace

// Releases whichever form the lock took, the in-process entry and/or the flock. It does nothing on
// a lock that holds neither.
void FileLock::release() {
  if (!inProcess_.empty()) {
    std::lock_guard lk(gInProcessMu);
    gInProcessHeld.erase(inProcess_);
    inProcess_.clear();
  }
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace {
// The lock file, created when missing; an existing one on a read-only disk is
// opened read-only (flock needs no write access). err: the create's errno.
common::UniqueFd openLockFile(const std::string& p, int& err) {
  common::UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd) return fd;
  err = errno;
  // Only read-only-filesystem and permission errors get the read-only retry. Any other create
  // failure returns the empty descriptor, with err set.
  if (err != EROFS && err != EACCES) return fd;
  fd = common::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // The read-only descriptor is kept only for a regular file; otherwise it is dropped, and the
  // caller reports the create's errno.
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

Task<Result<FileLock>> flockOpened(Context ctx, common::UniqueFd fd, const std::string& p) {
  // Short first retries: the holder is usually a refresh of a few tens of
  // milliseconds; later ones back off so a long holder costs little.
  auto retry = std::chrono::milliseconds(2);
  // EINTR retries at once, and any error other than contention fails. Contention sleeps on ctx, so
  // cancellation ends the wait; the delays run 2, 4, 8, 16, 32, then 50 ms each.
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) co_return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) co_return fail(common::systemError("flock " + p, errno));
    if (auto st = co_await common::sleepFor(ctx, retry); !st) co_return fail(st.error());
    retry = std::min(retry * 2, std::chrono::milliseconds(50));
  }
}
}  // namespace

// Fails outright when the lock file cannot be opened, unlike refreshLock. An empty path means
// kDefaultLockFile.
Task<Result<FileLock>> lockFile(Context ctx, std::string path) {
  const std::string p = path.empty() ? std::string(kDefaultLockFile) : path;
  int err = 0;
  auto fd = openLockFile(p, err);
  if (!fd) co_return fail(common::systemError("open " + p, err));
  co_return co_await flockOpened(ctx, std::move(fd), p);
}

// Same file lock as lockFile when the file opens. When it cannot, token steps in this process
// still exclude each other through gInProcessHeld, polled with the same 2-to-50 ms backoff.
Task<Result<FileLock>> refreshLock(Context ctx, std::string path) {
  const std::string p = path.empty() ? std::string(kDefaultLockFile) : path;
  int err = 0;
  if (auto fd = openLockFile(p, err)) co_return co_await flockOpened(ctx, std::move(fd), p);
  {
    std::lock_guard lk(gInProcessMu);
    if (gInProcessLogged.emplace(p, err).second)
      common::logf("[backend] refresh lock unavailable ({}); token steps exclude each other in this process only",
                   common::systemError("open " + p, err).message());
  }
  auto retry = std::chrono::milliseconds(2);
  for (;;) {
    {
      std::lock_guard lk(gInProcessMu);
      // The insert succeeds only if no other FileLock in this process holds p.
      if (gInProcessHeld.insert(p).second) {
        FileLock l;
        l.inProcess_ = p;
        co_return l;
      }
    }
    if (auto st = co_await common::sleepFor(ctx, retry); !st) co_return fail(st.error());
    retry = std::min(retry * 2, std::chrono::milliseconds(50));
  }
}

namespace {
// Tagged ClockSkew so lockedTokenStep's retry and shouldWaitForTimeSync recognise it.
Error timeSyncRequired() { return Error("time sync required (timestamp skew too large)", common::ErrorKind::ClockSkew); }
}  // namespace

// Recognises the backend's clock refusals by body text; an empty or whitespace-only body never
// matches.
bool responseIndicatesTimeSkew(std::string_view body) {
  auto b = common::trimSpace(body);
  return !b.empty() && (contains(b, "Timestamp skew too large") || contains(b, "Invalid timestamp"));
}

// A null error never waits. Certificate validity errors count as well as ClockSkew, since
// certificate validity is judged against the system clock.
bool shouldWaitForTimeSync(const Error* err) {
  return err && (err->is(common::ErrorKind::ClockSkew) || net::isCertValidityError(*err));
}

// Doubles from 2 s per consecutive failure, capped at 60 s: n=1 gives 2 s, n=3 gives 8 s, and n=6
// would give 64 s, so it yields 60 s. Values of n below 1 count as 1.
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

Task<Result<JSONResponse>> Client::requestJSON(Context ctx, std::string method, std::string path,
                                               std::optional<boost::json::value> body, std::string bearer,
                                               std::size_t maxBody) {
  std::string encoded;
  if (body) encoded = common::toJSON(*body);
  // The signature timestamp comes from backendNow, so once a Date header has been seen, a device
  // with a wrong clock still signs in the backend's time.
  const auto signedAt = std::chrono::duration_cast<std::chrono::seconds>(backendNow().time_since_epoch()).count();
  // The signature covers the encoded body bytes, and those same bytes become req.body below, so
  // encoded must not change after this call.
  auto hdrs = pop::CreateHeaders(DeviceID, method, path, std::string_view(encoded), KeyDir, signedAt);
  if (!hdrs) co_return fail(hdrs.error());

  net::Request req;
  req.method = method;
  req.url = BaseURL + path;
  req.maxBodyBytes = maxBody;
  // Refresh and renew pass an empty bearer, so they send no Authorization header.
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(encoded);
  }
  req.headers.push_back({"X-Tovek-Device-Id", hdrs->DeviceID});
  req.headers.push_back({"X-Tovek-Timestamp", hdrs->Timestamp});
  req.headers.push_back({"X-Tovek-Nonce", hdrs->Nonce});
  req.headers.push_back({"X-Tovek-Body-Sha256", hdrs->BodySHA256});
  req.headers.push_back({"X-Tovek-Signature", hdrs->Signature});

  auto resp = co_await http().request(ctx, std::move(req));
  if (!resp) co_return fail(resp.error());
  // The Date is noted before the body error is checked, so a failed body read still updates
  // backend time.
  if (auto date = resp->header("Date"); !date.empty()) noteBackendDate(date);
  if (resp->bodyError) co_return fail(Error::wrap("read response failed", *resp->bodyError));

  JSONResponse out;
  out.StatusCode = resp->statusCode;
  out.Body = std::string(common::trimSpace(resp->body));
  out.ContentType = common::toLower(resp->header("Content-Type"));
  out.BodyTruncated = resp->bodyTruncated;
  // Leading whitespace and any repeats of the three-byte prefix are skipped only to sniff for '{'.
  // A body starting with '{' is parsed even without a JSON content type, and a parse failure or
  // non-object leaves JSON empty rather than failing the request.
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
  co_return out;
}

Task<Result<JSONResponse>> Client::authorizedRequest(Context ctx, std::string method, std::string path,
                                                     std::optional<boost::json::value> body, std::size_t maxBody) {
  // At most two rounds. A 401 drops the cached token so the second round forces a token step, and
  // a second 401 ends as an AuthUnavailable error. All other statuses, including 4xx and 5xx, are
  // returned for the caller to judge.
  for (int round = 0; round < 2; ++round) {
    auto token = co_await EnsureAccessToken(ctx);
    if (!token) co_return fail(token.error());
    auto resp = co_await requestJSON(ctx, method, path, body, *token, maxBody);
    if (!resp) co_return fail(resp.error());
    if (resp->StatusCode == 401) {
      invalidateAccessToken();
      continue;
    }
    co_return resp;
  }
  co_return fail(authError("device auth failed after refresh retry"));
}

Task<Status> Client::requestDeviceAuthJSONInto(Context ctx, std::string method, std::string path,
                                               std::optional<boost::json::value> body, boost::json::value* result) {
  auto resp = co_await authorizedRequest(ctx, method, path, std::move(body), kMaxResponseBytes);
  if (!resp) co_return fail(resp.error());
  // Any status of 400 or more becomes an error carrying the body. result is replaced only when the
  // body contains '{' and parses; otherwise it keeps what the caller put there.
  if (resp->StatusCode >= 400)
    co_return fail(common::errorf("{} {} failed ({}): {}", method, path, resp->StatusCode, resp->Body));
  if (result && !resp->Body.empty() && contains(resp->Body, "{")) {
    if (auto v = common::parseJSON(resp->Body)) *result = std::move(*v);
  }
  co_return Status{};
}

// ---- token cache and backoff ----

Time Client::backendNow() {
  // Backend time is the last Date header plus the steady time elapsed since it was seen, so
  // wall-clock jumps on this machine do not move it. Until a Date arrives, it is the local clock.
  auto steady = clk().steadyNow();
  {
    std::lock_guard lk(mu);
    if (backendDateAt != Time{})
      return backendDateAt + std::chrono::duration_cast<Time::duration>(steady - backendDateSeen);
  }
  return clk().now();
}

// Returns false only when the header does not parse; a Date kept back by the one-second rule still
// counts as noted. With carried at 10.7 s into a minute, a Date of 10 s is 0.7 s behind and
// ignored, while 9 s is 1.7 s behind and replaces it.
bool Client::noteBackendDate(std::string_view httpDate) {
  auto t = parseHTTPDate(common::trimSpace(httpDate));
  if (!t) return false;
  auto steady = clk().steadyNow();
  std::lock_guard lk(mu);
  // A Date has whole seconds: one within a second behind the time carried
  // forward is the same instant, and taking it would pull the clock back.
  if (backendDateAt != Time{}) {
    Time carried = backendDateAt + std::chrono::duration_cast<Time::duration>(steady - backendDateSeen);
    if (*t <= carried && carried - *t < std::chrono::seconds(1)) return true;
  }
  backendDateAt = *t;
  backendDateSeen = steady;
  return true;
}

// A token within 30 s of its expiry counts as absent, so a request does not leave with a token
// that may lapse in flight. An expiry of Time{} means no token is held.
std::string Client::cachedAccessToken() {
  auto now = backendNow();
  std::lock_guard lk(mu);
  if (accessToken.empty() || accessTokenExp == Time{}) return {};
  if (accessTokenExp - now <= std::chrono::seconds(30)) return {};
  return accessToken;
}

void Client::setAccessToken(const std::string& token) {
  auto exp = parseJWTExpiry(token);
  // Without a readable exp, the token is given 120 s of backend time.
  Time e = exp ? *exp : backendNow() + std::chrono::seconds(120);
  std::lock_guard lk(mu);
  accessToken = token;
  accessTokenExp = e;
}

void Client::invalidateAccessToken() {
  std::lock_guard lk(mu);
  accessToken.clear();
  accessTokenExp = Time{};
}

// Also drops the access token, so after the backoff the next call goes through the lock and a
// token step.
void Client::recordAuthFailure() {
  auto now = clk().steadyNow();
  std::lock_guard lk(mu);
  accessToken.clear();
  accessTokenExp = Time{};
  ++authFailures;
  authBackoffTil = now + authBackoffFor(authFailures);
}

void Client::clearAuthFailure() {
  std::lock_guard lk(mu);
  authFailures = 0;
  authBackoffTil = SteadyTime{};
}

int Client::authFailureCount() const {
  std::lock_guard lk(mu);
  return authFailures;
}

// Converts the steady deadline to wall time for reporting and returns Time{} when no backoff is
// set. A deadline already passed gives a wall time in the past.
Time Client::authBackoffUntil() const {
  SteadyTime til;
  {
    std::lock_guard lk(mu);
    til = authBackoffTil;
  }
  if (til == SteadyTime{}) return Time{};
  auto& c = const_cast<Client*>(this)->clk();
  return c.now() + std::chrono::duration_cast<Time::duration>(til - c.steadyNow());
}

bool Client::refreshTokenWritePending() const {
  std::lock_guard lk(mu);
  return pendingRefreshToken.has_value();
}

// Gives an error only while the deadline lies ahead. The seconds left are rounded to nearest, so
// 7.6 s left reports 8 s.
std::optional<Error> Client::authBackoffError() {
  auto now = clk().steadyNow();
  SteadyTime til;
  {
    std::lock_guard lk(mu);
    til = authBackoffTil;
  }
  if (til == SteadyTime{} || til <= now) return std::nullopt;
  auto left = std::chrono::duration<double>(til - now).count();
  auto secs = std::chrono::seconds(static_cast<int64_t>(std::llround(left)));
  return authError("auth backoff active for {}", common::formatDuration(secs));
}

// Re-reads the deadline after each sleep, so a deadline pushed out by a failure recorded meanwhile
// is waited out too. A cancelled sleep's status is returned.
Task<Status> Client::waitAuthBackoff(Context ctx) {
  for (;;) {
    SteadyTime til;
    {
      std::lock_guard lk(mu);
      til = authBackoffTil;
    }
    auto now = clk().steadyNow();
    if (til == SteadyTime{} || til <= now) co_return Status{};
    if (auto st = co_await clk().sleep(ctx, til - now); !st) co_return st;
  }
}

// A cached token returns without waiting or locking. Otherwise the call waits out any backoff and
// takes the refresh lock, which is held until lockedTokenStep's result is returned.
Task<Result<std::string>> Client::EnsureAccessToken(Context ctx) {
  if (DeviceID.empty()) co_return fail("device id missing");
  if (BaseURL.empty()) co_return fail("api url missing");
  if (auto t = cachedAccessToken(); !t.empty()) co_return t;
  if (auto st = co_await waitAuthBackoff(ctx); !st) co_return fail(st.error());
  auto lock = co_await refreshLock(ctx, LockFile);
  if (!lock) co_return fail(lock.error());
  co_return co_await lockedTokenStep(ctx);
}

Task<Result<std::string>> Client::lockedTokenStep(Context ctx) {
  // Re-checked under the lock because another holder may have refreshed in the meantime. From here
  // on, a backoff is an error rather than a wait.
  if (auto t = cachedAccessToken(); !t.empty()) co_return t;
  if (auto e = authBackoffError()) co_return fail(*e);
  (void)co_await writePendingRefreshToken();
  SteadyTime dateSeen;
  {
    std::lock_guard lk(mu);
    dateSeen = backendDateSeen;
  }
  auto res = co_await tokenStep(ctx);
  if (!res && res.error().is(common::ErrorKind::ClockSkew)) {
    // The refusal's Date gave the backend's time: signed by it, the next
    // try is in time whatever this machine's clock says.
    bool learned;
    {
      std::lock_guard lk(mu);
      learned = backendDateSeen != dateSeen;
    }
    if (learned) res = co_await tokenStep(ctx);
  }
  // One more try after the clock syncs. When timedatectl is absent, the wait returns at once and
  // the retry runs immediately.
  if (!res && shouldWaitForTimeSync(&res.error())) {
    if (auto st = co_await waitForTimeSync(ctx, timeSyncLimit); !st) co_return fail(st.error());
    res = co_await tokenStep(ctx);
  }
  // Only the final outcome of the step counts: a failure adds one to the backoff, and a success
  // clears it.
  if (!res) {
    recordAuthFailure();
    co_return res;
  }
  clearAuthFailure();
  co_return res;
}

// The backend has rotated the refresh token once it answers: the new one is
// used whether or not it reaches the disk. Held in memory until it does, so
// a full or read-only disk costs a log line, not the device's authentication.
Task<Result<std::string>> Client::storeTokens(JSONResponse resp) {
  std::string access = resp.JSON.GetString("access_token");
  std::string refresh = resp.JSON.GetString("refresh_token");
  {
    std::lock_guard lk(mu);
    // Set before setAccessToken and the write, so tokenStep uses the new token even if the disk
    // write fails.
    pendingRefreshToken = refresh;
  }
  setAccessToken(access);
  (void)co_await writePendingRefreshToken();
  co_return access;
}

Task<Status> Client::writePendingRefreshToken() {
  std::optional<std::string> token;
  {
    std::lock_guard lk(mu);
    // Copied out so the flushed write runs without holding the mutex.
    token = pendingRefreshToken;
  }
  if (!token) co_return Status{};
  // The write is flushed to disk: off the executor's thread.
  // (A named job: GCC 12 destroys the captures of a lambda temporary inside
  // a co_await expression twice.)
  std::string path = RefreshTokenFile, data = *token + "\n";
  auto write = [&path, &data] { return writeFileAtomic(path, data, 0600); };
  auto st = co_await common::offload(write);
  if (st) {
    std::lock_guard lk(mu);
    // Cleared only if still equal to what was written; a newer token stored during the write stays
    // pending for the next write.
    if (pendingRefreshToken == token) pendingRefreshToken.reset();
    co_return st;
  }
  common::logf("[backend] refresh token not saved (kept in memory, written at the next token step): {}",
               st.error().message());
  co_return st;
}

Task<Result<std::string>> Client::tokenStep(Context ctx) {
  // One that did not reach the disk is newer than the file's.
  std::optional<std::string> pending;
  {
    std::lock_guard lk(mu);
    pending = pendingRefreshToken;
  }
  auto stored = pending ? Result<std::string>(*pending) : readFileTrim(RefreshTokenFile);
  // An empty or unreadable refresh token, a 401 that is not a clock refusal, and a success without
  // usable tokens all fall through to renew. Any other status of 400 or more fails without trying
  // renew.
  if (stored && !stored->empty()) {
    boost::json::value body = boost::json::object{{"refresh_token", *stored}};
    auto resp = co_await requestJSON(ctx, "POST", "/devices/auth/refresh", std::move(body), "");
    if (!resp) co_return fail(resp.error());
    if (resp->StatusCode == 401) {
      if (responseIndicatesTimeSkew(resp->Body)) co_return fail(timeSyncRequired());
    } else if (resp->StatusCode >= 400) {
      co_return fail(authError("refresh failed ({}): {}", resp->StatusCode, resp->Body));
    } else if (hasTokens(*resp)) {
      co_return co_await storeTokens(std::move(*resp));
    }
  }
  co_return co_await renew(ctx);
}

Task<Result<std::string>> Client::renew(Context ctx) {
  // Renew sends an empty JSON object and carries no bearer, so only the signed headers identify
  // the device.
  auto resp = co_await requestJSON(ctx, "POST", "/devices/auth/renew", boost::json::value(boost::json::object{}), "");
  if (!resp) co_return fail(resp.error());
  if (resp->StatusCode < 400) {
    if (hasTokens(*resp)) co_return co_await storeTokens(std::move(*resp));
    co_return fail(authError("renew response missing tokens ({})", resp->Summary()));
  }
  if (resp->StatusCode == 401 && responseIndicatesTimeSkew(resp->Body))
    co_return fail(timeSyncRequired());
  co_return fail(authError("renew failed ({}): {}", resp->StatusCode, resp->Body));
}

Task<Status> Client::waitForTimeSync(Context ctx, std::chrono::nanoseconds limit) {
  std::error_code ec;
  // With no timedatectl at timedatectlPath, sync cannot be checked, so the wait returns at once.
  // Otherwise it polls every 500 ms until NTPSynchronized reads "yes" or limit passes.
  if (!std::filesystem::exists(timedatectlPath, ec)) co_return Status{};
  const SteadyTime start = clk().steadyNow();
  while (clk().steadyNow() - start < limit) {
    // The wait holds the refresh lock: an ended context (agent shutdown)
    // must not keep it for the whole limit, so every step watches it.
    if (auto e = ctx.err()) co_return fail(*e);
    // Awaited, killed after 2 s; named before the await (GCC 12 destroys a
    // temporary argument built in a coroutine's frame twice).
    common::CommandOptions o;
    o.timeout = std::chrono::seconds(2);
    const std::string program = "timedatectl";
    const std::vector<std::string> args{"show", "-p", "NTPSynchronized", "--value"};
    auto r = co_await common::runCommandAsync(ctx, program, args, std::move(o));
    if (!r.error && common::trimSpace(r.output) == "yes") co_return Status{};
    if (auto st = co_await clk().sleep(ctx, std::chrono::milliseconds(500)); !st) co_return st;
  }
  co_return fail("system clock not synchronized (timed out waiting for NTP)");
}

}  // namespace backend
