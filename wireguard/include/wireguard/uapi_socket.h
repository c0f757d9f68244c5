#pragma once
// Serves the UAPI text protocol of a device on /var/run/wireguard/<ifname>.sock, so that
// wg(8) and wg-quick(8) can configure and read it.
//
// One thread serves every connection with poll(). A connection must complete each request
// within the idle timeout, a request may not exceed a size limit, and the number of open
// connections is capped: when it is reached, the connection idle the longest makes room.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "wireguard/device.h"
#include "wireguard/fd.h"

namespace wireguard {

struct UapiServerOptions {
  // Time a connection has for each request, from its previous reply (or from accept).
  std::chrono::milliseconds idle_timeout{10'000};
  size_t max_connections = 64;
  // Largest request accepted (a "set" of thousands of peers is a few MiB).
  size_t max_request_bytes = size_t(8) << 20;
};

class UapiServer {
 public:
  static std::expected<std::unique_ptr<UapiServer>, std::error_code> Listen(
      Device& dev, const std::string& ifname, const std::string& dir = "/var/run/wireguard",
      const UapiServerOptions& opts = {});
  ~UapiServer();
  // Stops serving and removes the socket file, when the path still names the socket this
  // server created (another process may have taken the name since).
  void Close();
  // True when the socket file was deleted or replaced by someone else.
  bool SocketGone() const;
  const std::string& path() const { return path_; }

  // Handles one connection's byte stream; returns the reply bytes (exposed for tests and
  // fuzzing). Incomplete trailing input is left in buf.
  static std::string Process(Device& dev, std::string& buf);

 private:
  struct Conn;
  UapiServer(Device& dev, UniqueFd fd, UniqueFd wake, std::string path,
             const UapiServerOptions& opts);
  void Loop();
  // Reads what is there and answers complete requests; false when the connection is done.
  bool OnReadable(Conn& c);
  // Sends pending reply bytes; false when the connection is done.
  bool Flush(Conn& c);

  Device& dev_;
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that Close() signals
  std::string path_;
  UapiServerOptions opts_;
  dev_t dev_id_ = 0;  // identity of the socket file we bound
  ino_t ino_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace wireguard
