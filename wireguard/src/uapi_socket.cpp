#include <pthread.h>
#include "wireguard/uapi_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace wireguard {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::error_code Errno() { return {errno, std::system_category()}; }

}  // namespace

struct UapiServer::Conn {
  UniqueFd fd;
  std::string in;
  std::string out;
  size_t out_off = 0;
  SteadyClock::time_point deadline;
};

std::expected<std::unique_ptr<UapiServer>, std::error_code> UapiServer::Listen(
    Device& dev, const std::string& ifname, const std::string& dir,
    const UapiServerOptions& opts) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(Errno());
  std::string path = dir + "/" + ifname + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::strcpy(addr.sun_path, path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(Errno());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(Errno());
  // A leftover socket of a process that did not clean up blocks bind().
  ::unlink(path.c_str());
  mode_t old = ::umask(0077);
  int r = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (r != 0) return std::unexpected(Errno());
  // Remember which file is ours: the directory is shared by every network namespace, so
  // the name may be taken over by another process with the same interface name.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Errno());
  if (::listen(fd.get(), 16) != 0) {
    auto e = Errno();
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  ::chmod(path.c_str(), 0600);
  auto s = std::unique_ptr<UapiServer>(
      new UapiServer(dev, std::move(fd), std::move(wake), path, opts));
  s->dev_id_ = st.st_dev;
  s->ino_ = st.st_ino;
  s->thread_ = std::thread([p = s.get()] {
    pthread_setname_np(pthread_self(), "wg-uapi");
    p->Loop();
  });
  return s;
}

UapiServer::UapiServer(Device& dev, UniqueFd fd, UniqueFd wake, std::string path,
                       const UapiServerOptions& opts)
    : dev_(dev), fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)), opts_(opts) {
  if (opts_.max_connections == 0) opts_.max_connections = 1;
}

UapiServer::~UapiServer() { Close(); }

void UapiServer::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Checked while our socket is still open: it keeps the file's inode in use, so a file
  // another process bound at this path since cannot carry the same device and inode.
  if (!SocketGone()) ::unlink(path_.c_str());
  fd_.reset();
}

bool UapiServer::SocketGone() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_id_ || st.st_ino != ino_;
}

void UapiServer::Loop() {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> pfds;
  while (!closed_) {
    auto now = SteadyClock::now();
    // Connections past their deadline go; the next deadline bounds the wait.
    std::erase_if(conns, [&](const auto& c) { return c->deadline <= now; });
    int timeout = -1;
    for (auto& c : conns) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - now).count();
      timeout = timeout < 0 ? int(ms) : std::min(timeout, int(ms));
    }
    pfds.clear();
    pfds.push_back({wake_.get(), POLLIN, 0});
    pfds.push_back({fd_.get(), POLLIN, 0});
    for (auto& c : conns) {
      // While a reply is pending, nothing more is read: the client must take it first.
      short ev = c->out_off < c->out.size() ? POLLOUT : POLLIN;
      pfds.push_back({c->fd.get(), ev, 0});
    }
    if (::poll(pfds.data(), pfds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      dev_.log().Errorf("UAPI poll failed: %v", Errno());
      return;
    }
    if (pfds[0].revents) break;
    now = SteadyClock::now();
    // Connections first, so that the indices still match the poll set.
    std::vector<bool> done(conns.size(), false);
    for (size_t i = 0; i < conns.size(); ++i) {
      short re = pfds[i + 2].revents;
      if (!re) continue;
      Conn& c = *conns[i];
      if (re & POLLNVAL) {
        done[i] = true;
      } else if (c.out_off < c.out.size()) {
        done[i] = !Flush(c);
      } else {
        done[i] = !OnReadable(c);
      }
    }
    for (size_t i = conns.size(); i-- > 0;)
      if (done[i]) conns.erase(conns.begin() + ptrdiff_t(i));
    if (pfds[1].revents & POLLIN) {
      for (;;) {
        UniqueFd cfd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!cfd) break;  // EAGAIN: all taken; other errors: retried on the next wake
        if (conns.size() >= opts_.max_connections) {
          // Full: the connection closest to its deadline (idle the longest) makes room.
          auto oldest = std::min_element(conns.begin(), conns.end(), [](auto& a, auto& b) {
            return a->deadline < b->deadline;
          });
          conns.erase(oldest);
        }
        auto c = std::make_unique<Conn>();
        c->fd = std::move(cfd);
        c->deadline = SteadyClock::now() + opts_.idle_timeout;
        conns.push_back(std::move(c));
      }
    }
  }
}

bool UapiServer::OnReadable(Conn& c) {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(c.fd.get(), tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    c.in.append(tmp, size_t(n));
    if (c.in.size() > opts_.max_request_bytes) {
      dev_.log().Errorf("UAPI request over %d bytes, closing the connection",
                        opts_.max_request_bytes);
      return false;
    }
    // Answer complete requests before reading on, so one client cannot queue up replies.
    std::string reply = Process(dev_, c.in);
    if (!reply.empty()) {
      c.out = std::move(reply);
      c.out_off = 0;
      return Flush(c);
    }
  }
  return true;
}

bool UapiServer::Flush(Conn& c) {
  while (c.out_off < c.out.size()) {
    // MSG_NOSIGNAL: a client that went away is an error of its connection, not a SIGPIPE
    // for the process.
    ssize_t w = ::send(c.fd.get(), c.out.data() + c.out_off, c.out.size() - c.out_off,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    c.out_off += size_t(w);
  }
  c.out.clear();
  c.out_off = 0;
  // A new request may already be buffered behind the one just answered.
  if (!c.in.empty()) {
    std::string reply = Process(dev_, c.in);
    if (!reply.empty()) {
      c.out = std::move(reply);
      return Flush(c);
    }
  }
  c.deadline = SteadyClock::now() + opts_.idle_timeout;
  return true;
}

std::string UapiServer::Process(Device& dev, std::string& buf) {
  std::string out;
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) return out;
    std::string_view op(buf.data(), nl);
    if (op == "get=1") {
      if (buf.size() < nl + 2) return out;
      if (buf[nl + 1] != '\n') {
        out += "errno=" + std::to_string(EINVAL) + "\n\n";
        buf.clear();
        return out;
      }
      out += dev.IpcGet();
      out += "\n";
      buf.erase(0, nl + 2);
    } else if (op == "set=1") {
      size_t end = buf.find("\n\n", nl);
      if (end == std::string::npos) return out;
      IpcError e = dev.IpcSet(std::string_view(buf).substr(nl + 1, end - nl));
      if (e) dev.log().Errorf("UAPI set failed: %v", e.message);
      out += "errno=" + std::to_string(e.code) + "\n\n";
      buf.erase(0, end + 2);
    } else {
      out += "errno=" + std::to_string(EINVAL) + "\n\n";
      buf.clear();
      return out;
    }
  }
}

}  // namespace wireguard
