#include "dnsproxy/upstream.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "common/fd.h"
#include "common/random.h"
#include "common/files.h"
#include "common/strings.h"
#include "dnsproxy/message.h"
#include "net/http2.h"
#include "net/https.h"
#include "sockets.h"
#include "common/thread.h"

namespace dnsproxy {

namespace asio = boost::asio;
using common::Context;
using common::Error;
using common::Result;
using namespace detail;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDoHBodyLimit = 65536;

std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

std::string lowerNoDot(std::string_view h) {
  std::string s(h);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (!s.empty() && s.back() == '.') s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using Clock = Context::Clock;

// An attempt ends with ctx (the query's context) or at its deadline,
// whichever comes first. Attempt deadlines are plain times bounded by
// timers on the sockets rather than child contexts: a context per attempt
// and per nameserver cost more than the exchange itself.
class namedResolver {
 public:
  virtual ~namedResolver() = default;
  // The query is read before the first suspension only by callers that
  // keep it alive across the call, as every caller here does.
  virtual asio::awaitable<Result<std::string>> Exchange(const Context& ctx, Clock::time_point deadline,
                                                        const std::string& query) = 0;
  virtual const std::string& Name() const = 0;
};

Clock::time_point earlier(const Context& ctx, Clock::time_point deadline) {
  auto d = ctx.deadline();
  return d && *d < deadline ? *d : deadline;
}

// What is left split over the attempts left, at most 1 s (1 s without a
// deadline, 1 ms at least).
std::chrono::nanoseconds attemptBudget(std::optional<Clock::duration> left, int attemptsLeft) {
  using namespace std::chrono;
  nanoseconds budget = seconds(1);
  if (left) {
    budget = duration_cast<nanoseconds>(*left) / std::max(attemptsLeft, 1);
    if (budget > seconds(1)) budget = seconds(1);
    if (budget <= nanoseconds::zero()) budget = milliseconds(1);
  }
  return budget;
}
// The error of a failed socket step: the context's when it ended the step,
// a deadline error when the attempt's time ran out.
Error stepError(const Context& ctx, Clock::time_point deadline, std::string_view op,
                const boost::system::error_code& ec) {
  if (auto e = ctx.err()) return *e;
  if (Clock::now() >= deadline) return common::deadlineExceededError();
  return asioError(op, ec);
}

// Closes the socket when the deadline passes, so every pending operation on
// it fails; cancelled when the guard goes. Whether it fired is told by the
// clock, never by the handler, which may run after the guard is gone.
template <class Socket>
class CloseAtDeadline {
 public:
  CloseAtDeadline(const std::shared_ptr<Socket>& s, Clock::time_point deadline)
      : timer_(s->get_executor(), deadline) {
    timer_.async_wait([weak = std::weak_ptr<Socket>(s)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  }

 private:
  asio::steady_timer timer_;  // its destructor cancels the wait
};

// Connected UDP sockets to nameservers, kept per io_context (as a service,
// so they go with it) for reuse by later queries: opening, connecting,
// registering and closing a socket per query cost more than the exchange.
// A socket is only ever used by one exchange at a time and comes back only
// after a clean answer (anything late that arrives on it later carries
// another exchange's ID and is skipped). Against forged answers each
// exchange draws its own transaction ID, a socket retires after a few
// queries so that its source port keeps changing, and one left idle is
// closed after a while so that a burst leaves no descriptors behind.
class UdpSocketPool : public asio::execution_context::service {
 public:
  using key_type = UdpSocketPool;
  static inline asio::execution_context::id id;
  static constexpr int kMaxUses = 16;
  static constexpr std::size_t kMaxIdle = 64;  // per nameserver
  static constexpr auto kIdleExpiry = std::chrono::seconds(2);

  struct Lease {
    std::shared_ptr<udp::socket> sock;
    // Room for the largest datagram, kept with the socket and left
    // uninitialised: only the pages answers touch become resident.
    std::unique_ptr<char[]> buf;
    int uses = 0;
    Clock::time_point idleSince;
  };

  explicit UdpSocketPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::optional<Lease> take(const std::string& server) {
    std::lock_guard lk(mu_);
    auto it = idle_.find(server);
    if (it == idle_.end() || it->second.empty()) return std::nullopt;
    Lease l = std::move(it->second.back());
    it->second.pop_back();
    return l;
  }
  void give(const std::string& server, Lease l, const asio::any_io_executor& ex) {
    if (++l.uses >= kMaxUses) return;  // closes
    l.idleSince = Clock::now();
    std::lock_guard lk(mu_);
    auto& v = idle_[server];
    if (v.size() >= kMaxIdle) return;
    v.push_back(std::move(l));
    scheduleSweep(ex);
  }

 private:
  // Under mu_. One timer at a time; it re-arms while sockets stay idle.
  // Its handler runs only while the io_context runs, so the service (which
  // lives as long as the context) is still there.
  void scheduleSweep(const asio::any_io_executor& ex) {
    if (sweeping_) return;
    sweeping_ = true;
    auto t = std::make_shared<asio::steady_timer>(ex, kIdleExpiry);
    t->async_wait([this, t](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lk(mu_);
      sweeping_ = false;
      const auto cutoff = Clock::now() - kIdleExpiry;
      bool left = false;
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& v = it->second;
        // Leases are given back in time order: the oldest are in front.
        auto keep = std::find_if(v.begin(), v.end(), [&](const Lease& l) { return l.idleSince > cutoff; });
        v.erase(v.begin(), keep);
        if (v.empty()) {
          it = idle_.erase(it);
        } else {
          left = true;
          ++it;
        }
      }
      if (left) scheduleSweep(t->get_executor());
    });
  }
  void shutdown() override {
    std::lock_guard lk(mu_);
    idle_.clear();
  }
  std::mutex mu_;
  std::map<std::string, std::vector<Lease>> idle_;
  bool sweeping_ = false;
};

// A fresh transaction ID for one upstream exchange; the client's own ID
// never leaves the device, so a forger cannot learn it from the query.
std::optional<uint16_t> drawTransactionID() {
  uint8_t b[2];
  if (!common::randomBytes(b)) return std::nullopt;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

asio::awaitable<Result<std::string>> exchangeDNSUDP(const Context& ctx, Clock::time_point deadline,
                                                   const common::IP& ip, const std::string& query) {
  if (query.size() < kHeaderSize) co_return std::unexpected(Error("DNS query shorter than its header"));
  auto txid = drawTransactionID();
  if (!txid) co_return std::unexpected(Error("no random source for the DNS transaction ID"));
  std::string wire = query;
  wire[0] = static_cast<char>(*txid >> 8);
  wire[1] = static_cast<char>(*txid & 0xff);

  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<UdpSocketPool>(asio::query(ex, asio::execution::context));
  std::string server = ip.toString();
  auto lease = pool.take(server);
  if (!lease) {
    lease.emplace();
    lease->sock = std::make_shared<udp::socket>(ex);
    lease->buf = std::make_unique_for_overwrite<char[]>(kMaxMessageSize);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(server, ec);
    if (ec) co_return std::unexpected(Error("bad nameserver address " + server));
    udp::endpoint ep(addr, 53);
    if (auto st = openSocket(*lease->sock, ep.protocol()); !st) co_return std::unexpected(st.error());
    // Connected: the kernel drops datagrams from any other address or port.
    lease->sock->connect(ep, ec);
    if (ec) co_return std::unexpected(stepError(ctx, deadline, "dial udp", ec));
  }
  auto sock = lease->sock;
  char* buf = lease->buf.get();
  std::optional<CloseOnDone<udp::socket>> closer(std::in_place, ctx, sock);
  std::optional<CloseAtDeadline<udp::socket>> timer(std::in_place, sock, deadline);
  auto [wec, wn] = co_await sock->async_send(asio::buffer(wire), tuple_awaitable);
  if (wec) co_return std::unexpected(stepError(ctx, deadline, "write udp", wec));
  std::size_t rn = 0;
  for (;;) {
    auto [rec, n] = co_await sock->async_receive(asio::buffer(buf, kMaxMessageSize), tuple_awaitable);
    if (rec) co_return std::unexpected(stepError(ctx, deadline, "read udp", rec));
    rn = n;
    // A datagram without this exchange's ID (a late answer or duplicate for
    // an earlier query on this socket, or a forgery) is not the answer:
    // keep waiting until the deadline.
    if (rn >= kHeaderSize && buf[0] == wire[0] && buf[1] == wire[1]) break;
  }
  std::string resp(buf, rn);
  resp[0] = query[0];
  resp[1] = query[1];
  // Reuse only a socket that neither an end of ctx (a close posted before
  // the registration went would land on the next user) nor the deadline
  // timer can have closed, and that got the answer to this query. Before
  // the deadline the timer has not fired, so cancelling it here holds.
  closer.reset();
  timer.reset();
  if (!ctx.done() && Clock::now() < deadline && sock->is_open()) pool.give(server, std::move(*lease), ex);
  co_return resp;
}

asio::awaitable<Result<std::string>> exchangeDNSTCP(const Context& ctx, Clock::time_point deadline,
                                                   const common::IP& ip, const std::string& query) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip.toString(), ec);
  if (ec) co_return std::unexpected(Error("bad nameserver address " + ip.toString()));
  tcp::endpoint ep(addr, 53);
  if (auto st = openSocket(*sock, ep.protocol()); !st) co_return std::unexpected(st.error());
  CloseOnDone<tcp::socket> closer(ctx, sock);
  CloseAtDeadline<tcp::socket> timer(sock, deadline);
  auto [cec] = co_await sock->async_connect(ep, tuple_awaitable);
  if (cec) co_return std::unexpected(stepError(ctx, deadline, "dial tcp", cec));
  if (query.size() > kMaxMessageSize) co_return std::unexpected(Error("DNS query exceeds DNS message limit"));
  std::string out;
  out.push_back(char(query.size() >> 8));
  out.push_back(char(query.size() & 0xff));
  out += query;
  auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(out), tuple_awaitable);
  if (wec) co_return std::unexpected(stepError(ctx, deadline, "write tcp", wec));
  std::array<uint8_t, 2> lenBuf{};
  auto [lec, ln] = co_await asio::async_read(*sock, asio::buffer(lenBuf), tuple_awaitable);
  if (lec) co_return std::unexpected(stepError(ctx, deadline, "read tcp", lec));
  std::size_t len = (std::size_t(lenBuf[0]) << 8) | lenBuf[1];
  if (len <= 11) co_return std::unexpected(common::errorf("short DNS TCP response length: {}", len));
  std::string resp(len, '\0');
  auto [bec, bn] = co_await asio::async_read(*sock, asio::buffer(resp), tuple_awaitable);
  if (bec) co_return std::unexpected(stepError(ctx, deadline, "read tcp", bec));
  co_return resp;
}

class systemResolver : public namedResolver {
 public:
  systemResolver(std::string path, std::vector<common::IP> excluded)
      : path_(std::move(path)), excluded_(std::move(excluded)) {
    startWatch();
  }
  const std::string& Name() const override { return name_; }

  asio::awaitable<Result<std::string>> Exchange(const Context& ctx, Clock::time_point deadline,
                                                const std::string& query) override {
    auto servers = nameservers();
    if (!servers) co_return std::unexpected(servers.error());
    std::vector<std::string> notes;
    int n = int((*servers)->size());
    for (int i = 0; i < n; ++i) {
      const auto& ip = (**servers)[std::size_t(i)];
      auto now = Clock::now();
      auto at = now + attemptBudget(deadline - now, n - i);
      auto r = co_await exchangeDNSUDP(ctx, at, ip, query);
      if (r && truncated(*r)) r = co_await exchangeDNSTCP(ctx, at, ip, query);
      if (r) co_return std::move(*r);
      notes.push_back(fmt::format("{}: {}", ip.toString(), r.error().message()));
      if (ctx.done() || Clock::now() >= deadline) break;
    }
    co_return std::unexpected(Error("system DNS failed: " + joinNotes(notes)));
  }

 private:
  using Servers = std::shared_ptr<const std::vector<common::IP>>;

  // The file changes under DHCP and resolvconf, so every query looks at it;
  // it is parsed again only when its identity, size or times changed. File
  // times are coarse (a clock tick), so a file changed within the last
  // second is never trusted to the cache: a same-size rewrite in the same
  // tick would otherwise go unseen. While the cached file is a plain file
  // (not a symlink) in a watched directory, an inotify queue without news
  // of that name stands for the stat: nothing happened to the file since it
  // was looked at. Any such event sends the query back to the stat.
  Result<Servers> nameservers() {
    {
      std::lock_guard lk(mu_);
      if (cachedKey_ && watchTrusted_ && !directoryChanged()) return cached_;
      watchTrusted_ = false;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {  // gives the error
      auto r = readNameservers(path_, excluded_);
      if (!r) return std::unexpected(r.error());
      return std::make_shared<const std::vector<common::IP>>(std::move(*r));
    }
    FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec};
    {
      std::lock_guard lk(mu_);
      if (cachedKey_ && *cachedKey_ == key) {
        watchTrusted_ = watchable();
        return cached_;
      }
    }
    auto r = readNameservers(path_, excluded_);
    if (!r) return std::unexpected(r.error());
    auto servers = std::make_shared<const std::vector<common::IP>>(std::move(*r));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) >= 2) {
      std::lock_guard lk(mu_);
      cachedKey_ = key;
      cached_ = servers;
      watchTrusted_ = watchable();
    }
    return servers;
  }

  // Under mu_. Reads (and so empties) the watch queue: true when anything
  // happened to the file's name or the directory itself. A watch that went away (the directory was
  // removed or moved) ends the watching for good.
  bool directoryChanged() {
    if (!notify_) return true;
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
      ssize_t n = ::read(notify_.get(), buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) notify_.reset();
        break;
      }
      for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) notify_.reset();
        // Other files of the directory (it may be /etc or /tmp) do not count.
        if (ev->len == 0 || (ev->mask & IN_Q_OVERFLOW) || std::string_view(ev->name) == base_) changed = true;
        off += ssize_t(sizeof(inotify_event) + ev->len);
      }
      if (!notify_) break;
    }
    return changed || !notify_;
  }

  // Under mu_: whether the watch can vouch for the file at path_. A symlink
  // (as /etc/resolv.conf often is) changes where the watch cannot see.
  bool watchable() const {
    if (!notify_) return false;
    struct stat lst {};
    return ::lstat(path_.c_str(), &lst) == 0 && S_ISREG(lst.st_mode);
  }

  void startWatch() {
    std::string dir = path_;
    auto slash = dir.rfind('/');
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    common::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return;  // no watch: every query stats the file
    uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd.get(), dir.c_str(), mask) < 0) return;
    notify_ = std::move(fd);
  }

  struct FileKey {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t mtime;
    long mtimeNs;
    time_t ctime;
    long ctimeNs;
    bool operator==(const FileKey&) const = default;
  };

  std::string name_ = "system";
  std::string path_;
  std::vector<common::IP> excluded_;
  std::mutex mu_;
  std::optional<FileKey> cachedKey_;
  Servers cached_;
  std::string base_;           // the file's name in its directory
  common::UniqueFd notify_;    // inotify on the file's directory; empty when unavailable
  bool watchTrusted_ = false;  // the cache was confirmed by a stat with the watch in place
};

// DoH over HTTP/2 when the server offers it (chosen by ALPN on the first
// connection), over HTTP/1.1 otherwise. The clients run on an I/O thread of
// their own; callers on any executor resume on their own.
class dohResolver : public namedResolver {
 public:
  dohResolver(std::string name, std::string origin, std::string target, std::string host, uint16_t port,
              std::vector<std::string> bootstrap)
      : name_(std::move(name)), origin_(std::move(origin)), target_(std::move(target)), host_(std::move(host)),
        port_(port) {
    std::function<Result<std::vector<std::string>>(const std::string&)> resolve;
    if (!bootstrap.empty()) {
      auto next = std::make_shared<std::atomic<uint64_t>>(0);
      resolve = [want = lowerNoDot(host_), bootstrap, next](const std::string& h) -> Result<std::vector<std::string>> {
        if (lowerNoDot(h) != want) return common::fail("DNS-over-HTTPS dial to unexpected host " + h);
        // Successive connections start at successive bootstrap addresses.
        return bootstrapOrder(bootstrap, next->fetch_add(1));
      };
    }
    net::DialOptions probe;
    probe.resolve = resolve;
    probe.connectTimeout = std::chrono::seconds(5);
    probe.alpn = {"h2", "http/1.1"};
    alpnDialer_ = std::make_unique<net::Dialer>(probe);

    net::Http2Options h2;
    h2.dial.resolve = resolve;
    h2.dial.connectTimeout = std::chrono::seconds(5);
    pool_ = std::make_unique<net::Http2Pool>(ioc_.get_executor(), origin_, std::move(h2));

    net::ClientOptions h1;
    h1.resolve = resolve;
    h1.connectTimeout = std::chrono::seconds(5);
    h1.maxBodyBytes = kDoHBodyLimit;
    h1.executor = ioc_.get_executor();
    https_ = std::make_unique<net::HttpsClient>(std::move(h1));
    thread_ = std::thread([this] {
      common::nameThread("dns-upstream");
      ioc_.run();
    });
  }

  ~dohResolver() override {
    // The clients live on their own thread: drop them there, then stop.
    std::promise<void> done;
    asio::post(ioc_, [this, &done] {
      pool_->closeAll();
      pool_.reset();
      https_.reset();
      alpnDialer_.reset();
      done.set_value();
    });
    done.get_future().wait();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  const std::string& Name() const override { return name_; }

  asio::awaitable<Result<std::string>> Exchange(const Context& parent, Clock::time_point deadline,
                                                const std::string& query) override {
    auto [ctx, cancel] = parent.withDeadline(deadline);
    auto r = co_await exchangeWithin(ctx, query);
    cancel();
    co_return r;
  }

 private:
  enum class Mode { Unknown, H2, H1 };

  asio::awaitable<Result<std::string>> exchangeWithin(Context ctx, const std::string& query) {
    if (mode_.load() == Mode::Unknown) {
      auto chosen = co_await asio::co_spawn(ioc_, chooseProtocol(ctx), asio::use_awaitable);
      if (!chosen) co_return std::unexpected(chosen.error());
    }
    std::vector<net::Header> headers{{"accept", "application/dns-message"},
                                     {"content-type", "application/dns-message"}};
    net::Response resp;
    if (mode_.load() == Mode::H2) {
      auto r = co_await pool_->request(ctx, "POST", target_, std::move(headers), query, kDoHBodyLimit);
      if (!r) co_return std::unexpected(r.error());
      resp = std::move(*r);
    } else {
      net::Request req{"POST", origin_ + target_, std::move(headers), query, kDoHBodyLimit};
      auto r = co_await https_->request(ctx, std::move(req));
      if (!r) co_return std::unexpected(r.error());
      resp = std::move(*r);
    }
    if (resp.statusCode != 200) co_return std::unexpected(common::errorf("DNS-over-HTTPS returned HTTP {}", resp.statusCode));
    if (resp.bodyTruncated || resp.body.size() >= kDoHBodyLimit)
      co_return std::unexpected(Error("DNS-over-HTTPS response exceeds DNS message limit"));
    if (resp.bodyError) co_return std::unexpected(*resp.bodyError);
    co_return std::move(resp.body);
  }

  // One TLS connection offering both protocols; the server's pick holds for
  // the life of the resolver.
  asio::awaitable<common::Status> chooseProtocol(Context ctx) {
    if (mode_.load() != Mode::Unknown) co_return common::Status{};
    auto tls = co_await alpnDialer_->dialTLS(ctx, host_, port_);
    if (!tls) co_return std::unexpected(tls.error());
    mode_ = net::Dialer::negotiatedProtocol(**tls) == "h2" ? Mode::H2 : Mode::H1;
    boost::system::error_code ignored;
    beast_close(**tls, ignored);
    co_return common::Status{};
  }
  static void beast_close(net::TlsStream& s, boost::system::error_code& ec) {
    s.next_layer().socket().close(ec);
  }

  std::string name_, origin_, target_, host_;
  uint16_t port_;
  std::atomic<Mode> mode_{Mode::Unknown};
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::unique_ptr<net::Dialer> alpnDialer_;
  std::unique_ptr<net::Http2Pool> pool_;
  std::unique_ptr<net::HttpsClient> https_;
  std::thread thread_;
};

Result<std::unique_ptr<namedResolver>> newDoHResolver(std::string_view rawURL,
                                                      const std::vector<std::string>& bootstrapIPs) {
  auto u = boost::urls::parse_uri(common::trimSpace(rawURL));
  if (!u) return common::fail(Error("parse DNS-over-HTTPS URL: " + u.error().message()));
  std::string host = u->host_address();
  if (u->scheme() != "https" || host.empty()) return common::fail("DNS-over-HTTPS URL must use https with a hostname");
  std::vector<std::string> addrs;
  for (const auto& entry : bootstrapIPs) {
    auto ip = common::parseIP(common::trimSpace(entry));
    if (!ip)
      return common::fail(
          Error::wrap(fmt::format("parse DNS-over-HTTPS bootstrap IP {}", common::quote(entry)), ip.error()));
    auto text = ip->unmap().toString();
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.push_back(text);
  }
  // The certificate is checked against the host without its trailing dot.
  std::string bare = lowerNoDot(host);
  std::string origin = "https://" + (bare.find(':') != std::string::npos ? "[" + bare + "]" : bare);
  uint16_t port = 443;
  if (u->has_port()) {
    origin += ":" + std::string(u->port());
    port = u->port_number();
  }
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());
  return std::make_unique<dohResolver>("doh:" + bare, origin, target, bare, port, std::move(addrs));
}

class failoverResolver : public Resolver {
 public:
  failoverResolver(std::vector<std::unique_ptr<namedResolver>> r, std::chrono::nanoseconds t)
      : resolvers_(std::move(r)), attemptTimeout_(t) {}

  asio::awaitable<Result<Answer>> Exchange(Context ctx, std::string query) override {
    if (const char* bad = queryProblem(query)) co_return common::fail(bad);
    if (resolvers_.empty()) co_return common::fail("no DNS upstreams configured");
    std::vector<std::string> notes;
    for (const auto& r : resolvers_) {
      auto resp = co_await r->Exchange(ctx, earlier(ctx, Clock::now() + attemptTimeout_), query);
      if (!resp) {
        notes.push_back(fmt::format("{}: {}", r->Name(), resp.error().message()));
      } else if (const char* bad = responseProblem(query, *resp)) {
        notes.push_back(fmt::format("{}: {}", r->Name(), bad));
      } else {
        co_return Answer{std::move(*resp), r->Name()};
      }
      // The caller gave up: the next upstream would fail at once too.
      if (auto e = ctx.err()) co_return std::unexpected(Error::withCause("all DNS upstreams failed: " + joinNotes(notes), *e));
    }
    co_return std::unexpected(Error("all DNS upstreams failed: " + joinNotes(notes)));
  }

 private:
  std::vector<std::unique_ptr<namedResolver>> resolvers_;
  std::chrono::nanoseconds attemptTimeout_;
};

}  // namespace

std::vector<std::string> bootstrapOrder(const std::vector<std::string>& addrs, uint64_t n) {
  std::vector<std::string> out;
  if (addrs.empty()) return out;
  std::size_t start = std::size_t(n % addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) out.push_back(addrs[(start + i) % addrs.size()]);
  return out;
}

std::chrono::nanoseconds nameserverAttemptBudget(const Context& ctx, int attemptsLeft) {
  return attemptBudget(ctx.remaining(), attemptsLeft);
}

Result<std::vector<common::IP>> readNameservers(const std::string& path, const std::vector<common::IP>& excluded) {
  // resolv.conf is small; a cap keeps a wrong path (a device, a huge file) harmless.
  auto text = common::readFile(path, 1 << 20);
  if (!text) return std::unexpected(text.error());
  std::istringstream in(*text);
  std::vector<common::IP> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value)) continue;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key != "nameserver") continue;
    auto ip = common::parseIP(value);
    if (!ip) continue;
    auto addr = ip->unmap();
    auto same = [&](const common::IP& o) { return o.unmap() == addr; };
    if (std::any_of(excluded.begin(), excluded.end(), same) || std::any_of(out.begin(), out.end(), same)) continue;
    out.push_back(addr);
  }
  if (out.empty()) return common::fail("no usable nameservers in " + path);
  return out;
}

Result<std::shared_ptr<Resolver>> NewResolver(std::string_view dohURL, const std::vector<std::string>& bootstrapIPs,
                                              std::string_view resolvConfPath,
                                              const std::vector<std::string>& excluded,
                                              std::chrono::nanoseconds attemptTimeout) {
  std::vector<std::unique_ptr<namedResolver>> chain;
  if (!common::trimSpace(dohURL).empty()) {
    auto doh = newDoHResolver(dohURL, bootstrapIPs);
    if (!doh) return std::unexpected(doh.error());
    chain.push_back(std::move(*doh));
  }
  std::vector<common::IP> ex;
  for (const auto& e : excluded) {
    if (auto ip = common::parseIP(common::trimSpace(e))) ex.push_back(ip->unmap());
  }
  std::string path(common::trimSpace(resolvConfPath));
  if (path.empty()) path = kDefaultResolvConf;
  chain.push_back(std::make_unique<systemResolver>(path, std::move(ex)));
  if (attemptTimeout <= std::chrono::nanoseconds::zero()) attemptTimeout = kDefaultAttemptTimeout;
  return std::make_shared<failoverResolver>(std::move(chain), attemptTimeout);
}

}  // namespace dnsproxy
