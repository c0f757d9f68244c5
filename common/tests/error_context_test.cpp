/*
 * Tests the Error type, the Context tree and BoundedQueue. Errors are built from plain text, errno
 * values, HTTP statuses and explicit kinds, then wrapped, given causes and joined. The checks
 * cover the composed message text and that kinds, errno and status are still found through every
 * layer. Context tests cover cancellation reaching children but not parents, deadlines, done
 * callbacks and their Registration handles, and memory and thread behaviour when many contexts
 * come and go. BoundedQueue is checked for dropping when full and for pop ending when its context
 * ends.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"

using namespace common;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseAndKindThroughLayers) {
  Error inner = canceledError();
  Error mid = Error::wrap("refresh failed", inner);
  Error outer = Error::wrap("device auth failed", mid);
  // Each wrap puts its text and ": " in front of the inner message, and the canceled kind is still
  // found two layers down.
  EXPECT_EQ(outer.message(), "device auth failed: refresh failed: context canceled");
  EXPECT_TRUE(outer.isCanceled());
  EXPECT_FALSE(outer.isDeadline());
  EXPECT_TRUE(outer.contains("refresh failed: context canceled"));
  // withCause supplies its own full text, yet the cause's deadline kind is still reported.
  Error custom = Error::withCause("derp token refresh failed; retry_at=x: boom", deadlineExceededError());
  EXPECT_TRUE(custom.isDeadline());
}

TEST(Error, SystemErrorCarriesErrnoAndLowerCaseText) {
  Error e = Error::wrap("open", systemError(ENOENT));
  // The errno text appears in lowercase after the wrap prefix.
  EXPECT_EQ(e.message(), "open: no such file or directory");
  EXPECT_EQ(e.sysErrno(), ENOENT);
}

TEST(Error, JoinKeepsEveryFailureInspectable) {
  Error joined = Error::join({Error("first"), Error::wrap("send", systemError(EMSGSIZE)),
                              Error::wrap("read", Error::join({Error("x"), deadlineExceededError()}))});
  // Joined messages are separated by newlines. The nested join inside a wrap counts as one entry,
  // giving 3, yet errno, the deadline kind and the text "x" inside it are all still found.
  EXPECT_EQ(joined.message(), "first\nsend: message too long\nread: x\ncontext deadline exceeded");
  ASSERT_EQ(joined.joined().size(), 3u);
  EXPECT_EQ(joined.sysErrno(), EMSGSIZE);
  EXPECT_TRUE(joined.isDeadline());
  EXPECT_FALSE(joined.isCanceled());
  EXPECT_TRUE(joined.contains("x"));
  EXPECT_TRUE(Error::wrap("outer", joined).contains("first"));
  // A join of a single error behaves like that error: it has the same message and an empty joined
  // list.
  Error one = Error::join({systemError(EPERM)});
  EXPECT_EQ(one.message(), "operation not permitted");
  EXPECT_TRUE(one.joined().empty());
}

// Every kind an error should have, checked against every kind there is, on
// the error itself, wrapped twice and joined with an unrelated failure.
TEST(Error, KindsAreFoundThroughWrappingAndJoinAndNoOthers) {
  constexpr ErrorKind kAll[] = {ErrorKind::Canceled,     ErrorKind::DeadlineExceeded, ErrorKind::StreamReset,
                                ErrorKind::ConnectionClosed, ErrorKind::CertValidity, ErrorKind::CertVerify,
                                ErrorKind::ClockSkew,    ErrorKind::EndOfStream,      ErrorKind::Closed,
                                ErrorKind::Refused,      ErrorKind::Reset,            ErrorKind::Unauthorized,
                                ErrorKind::NameResolution, ErrorKind::InvalidArgument, ErrorKind::Blocked,
                                ErrorKind::NotAllowed,   ErrorKind::AuthUnavailable};
  struct Case {
    const char* name;
    Error err;
    std::vector<ErrorKind> kinds;
    std::optional<int> status = std::nullopt;
  } cases[] = {
      {"plain", Error("websocket: bad handshake"), {}},
      {"canceled", canceledError(), {ErrorKind::Canceled}},
      {"deadline", deadlineExceededError(), {ErrorKind::DeadlineExceeded}},
      {"eof", Error("EOF", ErrorKind::EndOfStream), {ErrorKind::EndOfStream}},
      {"closed pipe", Error("io: read/write on closed pipe", ErrorKind::Closed), {ErrorKind::Closed}},
      {"ECONNREFUSED", systemError("dial tcp 192.0.2.1:443", ECONNREFUSED), {ErrorKind::Refused}},
      {"ECONNRESET", systemError("read", ECONNRESET), {ErrorKind::Reset}},
      {"ECONNABORTED", systemError(ECONNABORTED), {ErrorKind::Reset}},
      {"EPIPE", systemError("write", EPIPE), {ErrorKind::Reset}},
      {"ETIMEDOUT is no context deadline", systemError("read", ETIMEDOUT), {}},
      {"HTTP 401", Error::withHttpStatus("websocket: bad handshake (HTTP 401 Unauthorized)", 401),
       {ErrorKind::Unauthorized}, 401},
      {"HTTP 403 is no credential refusal", Error::withHttpStatus("HTTP 403", 403), {}, 403},
      {"HTTP 500", Error::withHttpStatus("HTTP 500", 500), {}, 500},
      {"explicit unauthorized", Error("relay refused the token", ErrorKind::Unauthorized), {ErrorKind::Unauthorized}},
      {"auth unavailable", Error("auth backoff active for 4s", ErrorKind::AuthUnavailable),
       {ErrorKind::AuthUnavailable}},
      // The words alone carry no kind.
      {"text only", Error("EOF: connection reset by peer: HTTP 401 Unauthorized: connection refused"), {}},
      {"two kinds", Error::wrap("h3: HTTP 401", Error::join({Error::withHttpStatus("HTTP 401", 401),
                                                              systemError("write", EPIPE)})),
       {ErrorKind::Unauthorized, ErrorKind::Reset}, 401},
  };
  for (const auto& c : cases) {
    // Each case is tried in three forms: the error itself, wrapped twice, and joined next to an
    // unrelated error behind withCause. All three must report the same kinds and status.
    const Error forms[] = {
        c.err,
        Error::wrap("dial relay", Error::wrap("websocket handshake", c.err)),
        Error::join({Error("unrelated"), Error::withCause("custom text", c.err)}),
    };
    for (const auto& e : forms) {
      for (ErrorKind k : kAll) {
        // Every kind in kAll is checked, so an extra kind fails the test just as a missing one
        // does.
        bool want = std::find(c.kinds.begin(), c.kinds.end(), k) != c.kinds.end();
        EXPECT_EQ(e.is(k), want) << c.name << " kind " << static_cast<int>(k) << ": " << e.message();
      }
      // httpStatus must pass through wraps and joins, and stays nullopt when no part carries a
      // status.
      EXPECT_EQ(e.httpStatus(), c.status) << c.name;
    }
  }
}

TEST(Error, QuoteEscapesLikePercentQ) {
  // quote wraps the text in double quotes and escapes quote, backslash and newline. Control bytes
  // become \x escapes, valid UTF-8 passes through unchanged, and a lone invalid byte is escaped as
  // hex.
  EXPECT_EQ(quote("eth0"), "\"eth0\"");
  EXPECT_EQ(quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quote(std::string("x\x01y", 3)), "\"x\\x01y\"");
  EXPECT_EQ(quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  auto [grandchild, cancelGrand] = child.withCancel();
  // Cancelling the middle context ends it and its descendants but not its parent.
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(grandchild.err()->isCanceled());
  cancelParent();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineEndsContextAndCallbacksRun) {
  auto [ctx, cancel] = Context::background().withTimeout(30ms);
  std::atomic<int> calls{0};
  auto reg = ctx.onDone([&] { calls++; });
  // waitFor returns true once the context ends within the given limit.
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(ctx.err()->isDeadline());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  // The first way a context ends is kept, so it still reports the deadline.
  cancel();  // a later cancel changes nothing
  EXPECT_TRUE(ctx.err()->isDeadline());
  // The done callback ran exactly once, even with the later cancel.
  EXPECT_EQ(calls.load(), 1);
  // A child of an expired context starts done and inherits the deadline.
  auto [late, c2] = ctx.withCancel();
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(late.err()->isDeadline());
}

TEST(Context, ChildDeadlineNeverExtendsParent) {
  auto [p, cp] = Context::background().withTimeout(1s);
  auto [c, cc] = p.withTimeout(1h);
  // The child asks for an hour, but its deadline can be no later than the parent's.
  EXPECT_LE(*c.deadline(), *p.deadline());
}

TEST(Context, CauseIsKeptAndRegistrationStopsCallbacks) {
  auto [ctx, cancel] = Context::background().withCancel();
  bool called = false;
  {
    // The registration is destroyed at the end of this block, before the cancel, so its callback
    // never runs.
    auto reg = ctx.onDone([&] { called = true; });
  }
  // cancel(Error) records a custom cause, while err() still reports the canceled kind.
  cancel.cancel(Error("auth failing for ten minutes"));
  EXPECT_FALSE(called);
  EXPECT_EQ(ctx.cause()->message(), "auth failing for ten minutes");
  EXPECT_TRUE(ctx.err()->isCanceled());
  bool immediate = false;
  // Registering on an already ended context runs the callback at once.
  auto reg = ctx.onDone([&] { immediate = true; });
  EXPECT_TRUE(immediate);
}

TEST(Context, ManyShortChildrenDoNotAccumulateInParent) {
  auto [root, cancel] = Context::background().withCancel();
  // Ten thousand children are created and cancelled one by one. Cancelling the root afterwards
  // must not visit any of them.
  for (int i = 0; i < 10000; ++i) {
    auto [c, cc] = root.withCancel();
    cc();
  }
  // Cancelling the root now must touch no stale child; just ensure it ends.
  cancel();
  EXPECT_TRUE(root.done());
}

// Contexts that end before their deadline (a query answered in time) give
// their memory back at once instead of when the deadline passes.
TEST(Context, EndedTimeoutsFreeTheirMemoryBeforeTheirDeadline) {
  // mallinfo2().uordblks is glibc's count of bytes in allocated blocks; 4u << 20 allows 4 MiB of
  // growth.
  auto inUse = [] { return mallinfo2().uordblks; };
  std::size_t before = inUse();
  for (int i = 0; i < 100000; ++i) {
    auto [c, cc] = Context::background().withTimeout(std::chrono::hours(1));
    cc();
  }
  // Kept until the deadline, each would hold its state: tens of megabytes.
  EXPECT_LT(inUse(), before + (4u << 20));
  // Dropped without being cancelled too.
  for (int i = 0; i < 100000; ++i) (void)Context::background().withTimeout(std::chrono::hours(1));
  EXPECT_LT(inUse(), before + (4u << 20));
}

// Deadlines keep firing, in order, while contexts around them end early,
// race their own deadline or go away.
TEST(Context, DeadlinesFireAmidEarlyEndsAndRaces) {
  std::vector<std::pair<Context, CancelFunc>> keep;
  // 200 timeouts of 1 to 20ms are kept. The canceller thread ends every even one early, while the
  // main thread creates short-lived ones of 0 to 2ms and cancels the odd ones.
  for (int i = 0; i < 200; ++i) keep.push_back(Context::background().withTimeout(std::chrono::milliseconds(1 + i % 20)));
  std::thread canceller([&] {
    for (int i = 0; i < 200; i += 2) keep[i].second();
  });
  for (int i = 0; i < 2000; ++i) {
    auto [c, cc] = Context::background().withTimeout(std::chrono::milliseconds(i % 3));
    if (i % 2) cc();
  }
  canceller.join();
  auto [late, lateCancel] = Context::background().withTimeout(std::chrono::milliseconds(30));
  // A fresh 30ms deadline must still fire after all that churn.
  EXPECT_TRUE(late.waitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(late.err());
  for (auto& [c, cc] : keep) {
    // Every kept context ends, either through its cancel or its own deadline.
    EXPECT_TRUE(c.waitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(c.done());
  }
}

TEST(Context, ConcurrentCancelAndUnregister) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = Context::background().withCancel();
    std::atomic<int> hits{0};
    auto reg = std::make_unique<Registration>(ctx.onDone([&] { hits++; }));
    std::thread t([&] { cancel(); });
    // Destroying the registration may race with cancel on t. Once reset returns, hits must not
    // change.
    reg.reset();  // after this returns the callback is not running
    int seen = hits.load();
    t.join();
    EXPECT_EQ(hits.load(), seen);
  }
}

#include "common/queue.h"

TEST(BoundedQueue, DropsWhenFullAndWakesOnContextEnd) {
  // Capacity 2: the third tryPush fails at once instead of waiting.
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));  // never waits
  EXPECT_EQ(q.pop(Context::background()), 1);
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), std::nullopt);
  auto [ctx, cancel] = Context::background().withTimeout(30ms);
  // pop on the empty queue waits until ctx ends at 30ms, then returns nullopt.
  EXPECT_EQ(q.pop(ctx), std::nullopt);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.tryPush(7);
  });
  // With a background context, pop blocks until the producer pushes 7 about 20ms later.
  EXPECT_EQ(q.pop(Context::background()), 7);
  producer.join();
}
