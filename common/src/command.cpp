#include "common/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/fd.h"

extern char** environ;

namespace common {

namespace asio = boost::asio;
using Stream = asio::posix::stream_descriptor;
using boost::system::error_code;

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

namespace {

bool makePipe(UniqueFd& r, UniqueFd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  r.reset(p[0]);
  w.reset(p[1]);
  return true;
}

// The parent's side of a started child.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd, out, err, in;
};

// Called through syscall(2): this glibc's <sys/pidfd.h> declares them without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdKill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts the child on fresh pipes with nothing else open, so that a
// descriptor some library opened without O_CLOEXEC still stays ours.
Result<Spawned> spawnChild(const std::string& program, const std::vector<std::string>& args,
                           const CommandOptions& opts) {
  UniqueFd outR, outW, errR, errW, inR, inW;
  if (!makePipe(outR, outW) || (!opts.combineOutput && !makePipe(errR, errW)) || !makePipe(inR, inW))
    return fail(systemError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, opts.combineOutput ? outW.get() : errW.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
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
  if (rc != 0) return fail(Error::wrap(fmt::format("exec: {}", quote(program)), systemError(rc)));
  // The child is not reaped before this, so its pid cannot have been reused.
  int pfd = pidfdOpen(pid);  // always close-on-exec
  if (pfd < 0) {
    int e = errno;
    killAndReap(pid);
    return fail(systemError("pidfd_open", e));
  }
  Spawned s;
  s.pid = pid;
  s.pidfd.reset(pfd);
  s.out = std::move(outR);
  s.err = std::move(errR);
  s.in = std::move(inW);
  return s;
}

// One running child and the operations watching it; every member is touched
// only on the run's strand. Shared by those operations, so that whatever
// ends first (the awaiting coroutine or the event loop) leaves nothing behind.
struct Run : std::enable_shared_from_this<Run> {
  Run(asio::any_io_executor e, CommandOptions o)
      : ex(std::move(e)), pidWatch(ex), out(ex), err(ex), in(ex), done(ex, asio::steady_timer::time_point::max()),
        opts(std::move(o)) {}

  // Reached with the child unreaped only when the event loop was torn down
  // under a running command: kill it and reap it here so no zombie is left.
  ~Run() {
    if (pid > 0 && !reaped) {
      pidfdKill(pidfd.get());
      siginfo_t si{};
      // The reactor may have made the pidfd non-blocking; this wait must block.
      ::fcntl(pidfd.get(), F_SETFL, ::fcntl(pidfd.get(), F_GETFL) & ~O_NONBLOCK);
      while (::waitid(P_PIDFD, pidfd.get(), &si, WEXITED) < 0 && errno == EINTR) {
      }
    }
    if (pidWatch.is_open()) pidWatch.release();  // pidfd owns the descriptor
  }

  Status attach(Spawned s) {
    pid = s.pid;
    pidfd = std::move(s.pidfd);
    error_code ec;
    pidWatch.assign(pidfd.get(), ec);
    if (ec) return fail(systemError("watch child", ec.value()));
    auto own = [&](Stream& st, UniqueFd& fd) {
      if (!fd || ec) return;
      st.assign(fd.get(), ec);
      if (!ec) fd.release();
    };
    own(out, s.out);
    own(err, s.err);
    own(in, s.in);
    if (ec) return fail(systemError("watch child output", ec.value()));
    return {};
  }

  // The context ended or the time limit passed.
  void stop() {
    if (finished || stopped) return;
    stopped = true;
    if (!reaped) pidfdKill(pidfd.get());
    // A grandchild may hold the pipes open: stop reading now, the child's
    // exit is still awaited.
    error_code ec;
    out.cancel(ec);
    err.cancel(ec);
    in.cancel(ec);
  }

  bool tryReap() {
    siginfo_t si{};
    int rc;
    while ((rc = ::waitid(P_PIDFD, pidfd.get(), &si, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
    }
    if (rc < 0 && errno == EAGAIN) return false;
    if (rc < 0) {
      waitErrno = errno;
      reaped = true;  // nothing left to reap (ECHILD: someone else did)
      return true;
    }
    if (si.si_pid == 0) return false;
    status = si;
    reaped = true;
    return true;
  }

  // The wait is queued before the check, so an exit between the two still
  // wakes it (the reactor is edge-triggered: an unwatched edge is lost).
  void watchExit() {
    pidWatch.async_wait(Stream::wait_read, asio::bind_executor(ex, [self = shared_from_this()](error_code ec) {
                          self->onExitReadable(ec);
                        }));
    if (tryReap()) {
      error_code ignored;
      pidWatch.cancel(ignored);
    }
  }

  void onExitReadable(error_code ec) {
    if (reaped || tryReap()) return finishOne();
    if (ec && ec != asio::error::operation_aborted) {
      waitErrno = ec.value();
      return finishOne();  // ~Run reaps it
    }
    watchExit();
  }

  void finishOne() {
    if (--outstanding == 0) {
      finished = true;
      done.expires_at(asio::steady_timer::time_point::min());  // wakes the waiter, or lets it pass
    }
  }

  asio::any_io_executor ex;  // the run's strand
  pid_t pid = -1;
  UniqueFd pidfd;
  Stream pidWatch, out, err, in;
  asio::steady_timer done;
  CommandOptions opts;
  CommandResult res;
  Registration stopOnDone;
  int outstanding = 0;
  bool stopped = false, finished = false, reaped = false;
  int waitErrno = 0;
  siginfo_t status{};
};

asio::awaitable<void> pump(std::shared_ptr<Run> r, Stream* s, std::string* dst) {
  std::array<char, 8192> buf;
  while (s->is_open() && !r->stopped) {
    error_code ec;
    size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    dst->append(buf.data(), n);
    if (r->opts.maxOutputBytes > 0 && dst->size() > r->opts.maxOutputBytes) {
      dst->erase(0, dst->size() - r->opts.maxOutputBytes);
      r->res.truncated = true;
    }
    if (ec) break;  // end of file, cancelled by stop(), or a read error
  }
  error_code ec;
  s->close(ec);
  r->finishOne();
}

// write(2) without SIGPIPE, whatever the process does with that signal: a
// child that exits without reading its input is its business, not ours.
ssize_t writeQuietly(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t w = ::write(fd, p, n);
  int e = errno;
  if (w < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

asio::awaitable<void> feed(std::shared_ptr<Run> r) {
  const std::string& data = r->opts.stdinData;
  error_code ec;
  if (r->in.is_open() && !data.empty()) r->in.non_blocking(true, ec);
  size_t off = 0;
  while (!ec && r->in.is_open() && off < data.size() && !r->stopped) {
    ssize_t n = writeQuietly(r->in.native_handle(), data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      co_await r->in.async_wait(Stream::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    } else if (errno != EINTR) {
      break;  // EPIPE: the child did not want it all
    }
  }
  r->in.close(ec);  // the child sees end of input
  r->finishOne();
}

// Runs on a strand of its own (this coroutine's executor).
asio::awaitable<CommandResult> runChild(Context ctx, std::string program, std::vector<std::string> args,
                                        CommandOptions opts) {
  CommandResult res;
  if (auto e = ctx.err()) {
    res.error = *e;
    co_return res;
  }
  auto spawned = spawnChild(program, args, opts);
  if (!spawned) {
    res.error = spawned.error();
    co_return res;
  }
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<Run>(ex, std::move(opts));
  if (auto st = r->attach(std::move(*spawned)); !st) {
    res.error = st.error();
    co_return res;  // ~Run kills and reaps the child
  }
  std::weak_ptr<Run> weak = r;
  r->stopOnDone = ctx.onDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->stop();
    });
  });
  r->outstanding = 4;
  asio::co_spawn(ex, pump(r, &r->out, &r->res.output), asio::detached);
  asio::co_spawn(ex, pump(r, &r->err, &r->res.errorOutput), asio::detached);
  asio::co_spawn(ex, feed(r), asio::detached);
  r->watchExit();
  error_code ec;
  co_await r->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  r->stopOnDone.reset();

  res = std::move(r->res);
  if (r->waitErrno != 0) {
    res.error = systemError("wait", r->waitErrno);
  } else if (r->status.si_code == CLD_EXITED) {
    res.exitCode = r->status.si_status;
    if (res.exitCode != 0) res.error = Error(fmt::format("exit status {}", res.exitCode));
  } else {
    int sig = r->status.si_status;
    res.termSignal = sig;
    res.error = Error(fmt::format("signal: {}", sig == SIGKILL ? "killed" : strsignal(sig)));
  }
  if (r->stopped)
    if (auto e = ctx.err()) res.error = Error::withCause(res.error ? res.error->message() : "killed", *e);
  co_return res;
}

asio::awaitable<CommandResult> runLimited(Context ctx, std::string program, std::vector<std::string> args,
                                          CommandOptions opts) {
  CancelFunc cancel;
  bool limited = opts.timeout.count() > 0;
  if (limited) std::tie(ctx, cancel) = ctx.withTimeout(opts.timeout);
  auto ex = co_await asio::this_coro::executor;
  auto res = co_await asio::co_spawn(asio::make_strand(ex),
                                     runChild(ctx, std::move(program), std::move(args), std::move(opts)),
                                     asio::use_awaitable);
  if (limited) cancel();
  co_return res;
}

}  // namespace

asio::awaitable<CommandResult> runCommandAsync(Context ctx, std::string program, std::vector<std::string> args,
                                               CommandOptions opts) {
  if (opts.timeout.count() <= 0) {
    CommandResult res;
    res.error = Error("command time limit is required");
    co_return res;
  }
  co_return co_await runLimited(std::move(ctx), std::move(program), std::move(args), std::move(opts));
}

CommandResult runCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const CommandOptions& opts) {
  asio::io_context io(1);
  std::optional<CommandResult> out;
  asio::co_spawn(io, runLimited(ctx, program, args, opts), [&out](std::exception_ptr e, CommandResult r) {
    if (!e) out = std::move(r);
  });
  io.run();
  if (!out) {
    CommandResult r;
    r.error = Error("command runner failed");
    return r;
  }
  return std::move(*out);
}

}  // namespace common
