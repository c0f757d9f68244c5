// Starts the agent repeatedly and measures the time from exec to the first
// "ok" from /health, then its resident memory after a second of idling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

// Each probe opens a fresh loopback connection, sends one GET with Connection: close and reads
// until the agent closes. It counts as ready only when the whole response ends in "\r\nok", the
// body right after the headers. A refused connect, while the agent is not yet listening, just
// gives false, and the descriptor is closed on every path.
bool healthOK(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      std::string resp;
      char buf[512];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
      ok = resp.size() >= 4 && resp.compare(resp.size() - 4, 4, "\r\nok") == 0;
    }
  }
  close(fd);
  return ok;
}

// Scans the process's status file for the VmRSS line. std::stol skips the padding and stops at "
// kB", so "VmRSS:    5120 kB" gives 5120. Returns -1 when no such line is read.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} path/to/tovek-device-agent [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  // The port comes from this process's pid: pid 12345 gives 12345 % 50 = 45, so port 51945. The
  // range is 51900 to 51949.
  const int port = 51900 + static_cast<int>(getpid() % 50);
  std::string listen = fmt::format("LISTEN_ADDR=127.0.0.1:{}", port);
  // This replaces the agent's whole environment. envp points into these strings, so envs must
  // outlive every spawn.
  std::vector<std::string> envs = {"DEVICE_ID=bench", listen, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* args[] = {argv[1], nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Every child's stderr goes to /dev/null, so agent output does not mix with the results.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<double> startMs;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    // t0 is taken before the spawn, so the figure includes exec and process start-up.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[1], &fa, nullptr, args, envp.data()) != 0) {
      perror("posix_spawn");
      return 1;
    }
    // Polls every 200 µs. After 10 s from the spawn the agent is killed and the run fails.
    while (!healthOK(port)) {
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) {
        fmt::print(stderr, "agent did not answer\n");
        kill(pid, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    startMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss.push_back(rssKiB(pid));
    // Reaping with waitpid makes the next run start only after this agent has exited.
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
  }
  // The median is the element at size/2: with 20 runs that is index 10, the upper of the two
  // middle values.
  std::sort(startMs.begin(), startMs.end());
  std::sort(rss.begin(), rss.end());
  fmt::print("exec to first ok (ms): min {:.2f} median {:.2f} max {:.2f}  [{} runs]\n", startMs.front(),
             startMs[startMs.size() / 2], startMs.back(), runs);
  fmt::print("idle resident memory (KiB): min {} median {} max {}\n", rss.front(), rss[rss.size() / 2], rss.back());
  return 0;
}
