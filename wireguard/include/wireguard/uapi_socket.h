#pragma once
// Serves the UAPI text protocol of a device on /var/run/wireguard/<ifname>.sock, so that
// wg(8) and wg-quick(8) can configure and read it.

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "wireguard/device.h"

namespace wireguard {

class UapiServer {
 public:
  static std::expected<std::unique_ptr<UapiServer>, std::error_code> Listen(
      Device& dev, const std::string& ifname, const std::string& dir = "/var/run/wireguard");
  ~UapiServer();
  // Stops serving and removes the socket file.
  void Close();
  // True when the socket file was deleted or replaced by someone else.
  bool SocketGone() const;
  const std::string& path() const { return path_; }

  // Handles one connection's byte stream; returns the reply bytes (exposed for tests and
  // fuzzing). Incomplete trailing input is left in buf.
  static std::string Process(Device& dev, std::string& buf);

 private:
  UapiServer(Device& dev, int fd, std::string path);
  void AcceptLoop();
  void Serve(int fd);

  Device& dev_;
  int fd_;
  std::string path_;
  unsigned long ino_ = 0;
  std::atomic<bool> closed_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  int active_ = 0;  // connection threads (detached) still running
  std::condition_variable done_cv_;
};

}  // namespace wireguard
