#include "wireguard/uapi_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wireguard {

std::expected<std::unique_ptr<UapiServer>, std::error_code> UapiServer::Listen(
    Device& dev, const std::string& ifname, const std::string& dir) {
  auto err = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return err();
  std::string path = dir + "/" + ifname + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err();
  ::unlink(path.c_str());
  mode_t old = ::umask(0077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (r != 0 || ::listen(fd, 16) != 0) {
    auto e = err();
    ::close(fd);
    return e;
  }
  ::chmod(path.c_str(), 0600);
  auto s = std::unique_ptr<UapiServer>(new UapiServer(dev, fd, path));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) s->ino_ = st.st_ino;
  s->accept_thread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

UapiServer::UapiServer(Device& dev, int fd, std::string path)
    : dev_(dev), fd_(fd), path_(std::move(path)) {}

UapiServer::~UapiServer() { Close(); }

void UapiServer::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::unique_lock lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    done_cv_.wait(lock, [&] { return active_ == 0; });
  }
  ::close(fd_);
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(path_.c_str());
}

bool UapiServer::SocketGone() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) != 0 || st.st_ino != ino_;
}

void UapiServer::AcceptLoop() {
  while (!closed_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (closed_) break;
      continue;
    }
    std::lock_guard lock(mu_);
    if (closed_) {
      ::close(c);
      break;
    }
    conns_.push_back(c);
    ++active_;
    std::thread([this, c] { Serve(c); }).detach();
  }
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

void UapiServer::Serve(int c) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, size_t(n));
    if (buf.size() > (1u << 24)) break;  // nobody legitimately sends 16 MiB of config
    std::string reply = Process(dev_, buf);
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t w = ::write(c, reply.data() + off, reply.size() - off);
      if (w <= 0) break;
      off += size_t(w);
    }
  }
  std::lock_guard lock(mu_);
  std::erase(conns_, c);
  ::close(c);
  if (--active_ == 0) done_cv_.notify_all();
}

}  // namespace wireguard
