#include "common/context.h"
#include "common/thread.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

namespace {
void unwatchDeadline(Context::State& s);
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool isDone = false;
  bool settled = false;  // done and every callback has run
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Serialises callback execution against unregistration.
  std::recursive_mutex runMu;
  Registration parentReg;
  // The deadline watcher's entry for this context, guarded by the watcher's
  // lock; dropped as soon as the context ends, so contexts that end early
  // (most do) hold no memory until their deadline.
  bool watched = false;
  std::atomic<bool> everWatched{false};  // set once, when the entry is made
  struct WatchEntry {
    std::weak_ptr<State> weak;
    State* raw;  // alive while the entry is: ~State removes it under the lock first
  };
  std::multimap<Clock::time_point, WatchEntry>::iterator watchIt;

  ~State() {
    if (everWatched) unwatchDeadline(*this);
  }

  void finish(Error e, std::optional<Error> c) {
    {
      std::lock_guard lk(mu);
      if (isDone) return;
      isDone = true;
      cause = c ? std::move(c) : std::optional<Error>(e);
      err = std::move(e);
    }
    // One at a time, each taken from the map and destroyed under runMu: a
    // Registration reset meanwhile either removes its callback before it runs
    // or waits until it has run and its captures (often an event loop's
    // executor, whose loop may go right after) are gone.
    for (;;) {
      std::lock_guard run(runMu);
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        fn = std::move(callbacks.begin()->second);
        callbacks.erase(callbacks.begin());
      }
      fn();
      fn = nullptr;
    }
    parentReg.reset();
    if (everWatched) unwatchDeadline(*this);
    // Waiters wake only after the callbacks ran, so waitFor returning means
    // everything hooked on the end has been told.
    {
      std::lock_guard lk(mu);
      settled = true;
    }
    cv.notify_all();
  }
};

namespace {

// One thread ends contexts whose deadline passed.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& get() {
    static DeadlineWatcher* w = new DeadlineWatcher();  // lives for the process
    return *w;
  }
  void add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lk(mu_);
    auto it = queue_.emplace(when, Context::State::WatchEntry{s, s.get()});
    s->watchIt = it;
    s->watched = true;
    // The watcher sleeps until the earliest deadline: only a new earliest one needs to wake it.
    if (it == queue_.begin()) cv_.notify_one();
  }
  void remove(Context::State& s) {
    std::lock_guard lk(mu_);
    if (!s.watched) return;
    s.watched = false;
    queue_.erase(s.watchIt);
  }

 private:
  DeadlineWatcher() {
    std::thread([this] {
      nameThread("deadlines");
      loop();
    }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      // A context that ended has removed its entry; one found here is live or
      // being destroyed (its ~State waits for this lock to remove it).
      auto s = queue_.begin()->second.weak.lock();
      queue_.begin()->second.raw->watched = false;
      queue_.erase(queue_.begin());
      lk.unlock();
      if (s) s->finish(deadlineExceededError(), std::nullopt);
      s.reset();  // may run ~State, which takes the lock
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Context::State::WatchEntry> queue_;
};

void unwatchDeadline(Context::State& s) { DeadlineWatcher::get().remove(s); }

}  // namespace

struct CancelFunc::State {};

void CancelFunc::operator()() const {
  if (auto s = std::static_pointer_cast<Context::State>(state_)) s->finish(canceledError(), std::nullopt);
}

void CancelFunc::cancel(const Error& cause) const {
  if (auto s = std::static_pointer_cast<Context::State>(state_)) s->finish(canceledError(), cause);
}

Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Registration::~Registration() { reset(); }

void Registration::reset() {
  if (!state_) return;
  auto s = std::static_pointer_cast<Context::State>(state_);
  bool removed;
  {
    std::lock_guard lk(s->mu);
    removed = s->callbacks.erase(id_) > 0;
  }
  if (!removed) {
    // The callback may be running on another thread: wait for it to finish.
    std::lock_guard run(s->runMu);
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  // Lives for the process, as the deadline watcher does: threads still
  // running while exit destroys statics go on asking for it.
  static const Context* bg = new Context(std::make_shared<State>());
  return *bg;
}

std::pair<Context, CancelFunc> Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  Registration reg = onDone([weak, parent = std::weak_ptr<State>(state_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (!c || !p) return;
    std::optional<Error> e, cause;
    {
      std::lock_guard lk(p->mu);
      e = p->err;
      cause = p->cause;
    }
    if (e) c->finish(*e, cause);
  });
  {
    std::lock_guard lk(child->mu);
    if (!child->isDone) child->parentReg = std::move(reg);
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::withDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = withCancel();
  auto s = ctx.state_;
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    s->finish(deadlineExceededError(), std::nullopt);
  } else {
    s->everWatched = true;
    DeadlineWatcher::get().add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->isDone;
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->isDone) {
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = state_;
      return reg;
    }
  }
  fn();
  return reg;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->settled; });
}

}  // namespace common
