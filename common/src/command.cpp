#include "common/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace common {

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

}  // namespace

CommandResult runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const CommandOptions& opts) {
  CommandResult res;
  if (ctx.done()) {
    res.error = *ctx.err();
    return res;
  }
  Fd outR, outW, errR, errW, inR, inW;
  if (!makePipe(outR, outW) || (!opts.combineOutput && !makePipe(errR, errW)) || !makePipe(inR, inW)) {
    res.error = systemError("pipe", errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, opts.combineOutput ? outW.fd : errW.fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** env = environ;
  if (!opts.extraEnv.empty()) {
    auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& x : opts.extraEnv) replaced = replaced || nameOf(x) == nameOf(kv);
      if (!replaced) envStore.emplace_back(kv);
    }
    for (const auto& x : opts.extraEnv) envStore.push_back(x);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.error = Error::wrap(fmt::format("exec: {}", quote(program)), systemError(rc));
    return res;
  }
  outW.close();
  errW.close();
  inR.close();

  // Feed stdin (small inputs) and close it so the child sees EOF.
  if (!opts.stdinData.empty()) {
    const char* p = opts.stdinData.data();
    size_t left = opts.stdinData.size();
    while (left > 0) {
      ssize_t n = ::write(inW.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  inW.close();

  bool killed = false;
  char buf[4096];
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd pfds[2];
    int n = 0;
    if (outR.fd >= 0) pfds[n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) pfds[n++] = {errR.fd, POLLIN, 0};
    int pr = ::poll(pfds, static_cast<nfds_t>(n), 50);
    if (pr < 0 && errno != EINTR) break;
    if (!killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < n; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& fd = pfds[i].fd == outR.fd ? outR : errR;
      std::string& dst = &fd == &outR ? res.output : res.errorOutput;
      ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
        if (opts.maxOutputBytes > 0 && dst.size() > opts.maxOutputBytes) {
          dst.erase(0, dst.size() - opts.maxOutputBytes);
          res.truncated = true;
        }
      } else if (r == 0 || errno != EINTR) {
        fd.close();
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.error = Error(fmt::format("exit status {}", res.exitCode));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    res.termSignal = sig;
    res.error = Error(fmt::format("signal: {}", sig == SIGKILL ? "killed" : strsignal(sig)));
  }
  if (killed && ctx.err()) res.error = Error::withCause(res.error ? res.error->message() : "killed", *ctx.err());
  return res;
}

}  // namespace common
