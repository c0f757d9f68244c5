/*
 * Implements an HTTP/2 client connection pool over TLS on top of nghttp2. Http2Pool::Impl picks a
 * slot round-robin and dials an ALPN "h2" TLS connection when the slot is empty or unusable, then
 * submits each request as a stream on that connection's nghttp2 session. Each Conn runs a read
 * loop, a write loop and an optional ping loop on the pool's strand. nghttp2 callbacks fill the
 * per-stream State with headers, body chunks and close or reset errors, then cancel the stream's
 * wake timer. Http2Stream's write, closeWrite, response and read hop onto the same strand, wait on
 * that timer and re-check State after every wake.
 */
#include "net/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "common/asio.h"
#include "common/strings.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using common::Context;
using common::Error;
using common::ErrorKind;
using common::Result;
using common::Status;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Size of the buffer given to each async_read_some; every byte read is handed to nghttp2 at once.
constexpr std::size_t kReadChunk = 64 * 1024;
// Frames gathered into one socket write: large enough for throughput, small
// enough that the pool never holds much of a writer's data.
constexpr std::size_t kMaxWriteBatch = 256 * 1024;
// Body cap used by Http2Pool::request when maxBodyBytes is 0.
constexpr std::size_t kDefaultMaxBody = 256 * 1024;

// Waits on a timer that never expires until someone cancels it (a wake-up)
// or the context ends. Callers re-check their condition after every return.
asio::awaitable<Status> waitWake(asio::steady_timer& wake, const Context& ctx, asio::any_io_executor ex) {
  // Fails at once if the context is already done, so a caller never parks on a finished context.
  if (auto e = ctx.err()) co_return common::fail(*e);
  common::CancelBinding cb(ctx, ex);
  boost::system::error_code ec;
  // The wait's own error code is ignored: a wake-up cancel and a context cancel both end the wait,
  // and only ctx.err() afterwards tells them apart.
  co_await wake.async_wait(asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  if (auto e = ctx.err()) co_return common::fail(*e);
  co_return Status{};
}

// Every connection-level failure has ErrorKind::ConnectionClosed; sysErrno carries an OS error
// number when one is known.
Error connectionError(std::string text, int sysErrno = 0) {
  return Error(std::move(text), ErrorKind::ConnectionClosed, sysErrno);
}

// EOF and TLS truncation both become a plain "closed by peer". Other errors pass their value as
// errno only when they are system-category codes, and 0 otherwise.
Error ioError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return connectionError("http2 connection closed by peer");
  int err = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return connectionError("http2 connection: " + ec.message(), err);
}

// Keeps the peer's GOAWAY error code on the Error through withCode, and names it with h2CodeName.
Error goawayError(uint32_t code) {
  return Error::withCode(fmt::format("http2 connection closed by peer: GOAWAY {}", h2CodeName(code)),
                         ErrorKind::ConnectionClosed, code);
}

// Same shape as goawayError, but for a peer RST_STREAM, with ErrorKind::StreamReset.
Error resetError(uint32_t code) {
  return Error::withCode(fmt::format("http2 stream reset by peer: {}", h2CodeName(code)), ErrorKind::StreamReset,
                         code);
}

}  // namespace

// Maps the HTTP/2 error codes 0x0 to 0xd to their names; any other value gives UNKNOWN_ERROR.
std::string_view h2CodeName(uint32_t code) {
  switch (code) {
    case 0x0: return "NO_ERROR";
    case 0x1: return "PROTOCOL_ERROR";
    case 0x2: return "INTERNAL_ERROR";
    case 0x3: return "FLOW_CONTROL_ERROR";
    case 0x4: return "SETTINGS_TIMEOUT";
    case 0x5: return "STREAM_CLOSED";
    case 0x6: return "FRAME_SIZE_ERROR";
    case 0x7: return "REFUSED_STREAM";
    case 0x8: return "CANCEL";
    case 0x9: return "COMPRESSION_ERROR";
    case 0xa: return "CONNECT_ERROR";
    case 0xb: return "ENHANCE_YOUR_CALM";
    case 0xc: return "INADEQUATE_SECURITY";
    case 0xd: return "HTTP_1_1_REQUIRED";
    default: return "UNKNOWN_ERROR";
  }
}

// Returns the value of the first header whose name matches without regard to case, or an empty
// string; later repeats of the same name are never returned.
std::string Http2ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (common::equalFold(h.name, name)) return h.value;
  return {};
}

// ---------------------------------------------------------------------------
// One connection: an nghttp2 client session over a TLS stream, with a read
// loop, a write loop and a keep-alive loop, all on the pool's strand.

struct Conn;

// Per-stream state shared by the caller's Http2Stream and the connection's streams map. Callbacks
// change it and call notify(); the do* coroutines wait on wake and re-check it.
struct Http2Stream::State {
  // wake expires at time_point::max, so its waits end only when it is cancelled.
  State(std::shared_ptr<Conn> c, Strand s) : conn(std::move(c)), ex(s), wake(s, asio::steady_timer::time_point::max()) {}

  std::shared_ptr<Conn> conn;
  Strand ex;
  asio::steady_timer wake;  // cancelled to wake every waiter of this stream
  // Stays -1 until nghttp2_submit_request returns the stream id in openOn.
  int32_t id = -1;

  // Request body: the caller's pending write, taken by the data callback.
  bool hasBody = false;
  // wdata and wlen hold what is left of the caller's body buffer; onDataRead advances them and
  // doWrite clears them before it returns.
  const uint8_t* wdata = nullptr;
  std::size_t wlen = 0;
  // True while a doWrite is in progress; a second concurrent write is refused.
  bool writing = false;
  bool writeEnd = false;  // closeWrite asked
  bool eofSent = false;   // END_STREAM taken into a frame
  bool deferred = false;  // the data callback is parked until more data

  // Response.
  bool headDone = false;
  // Filled by onHeader, and cleared again after an informational 1xx head.
  Http2ResponseHead head;
  // Running size of the response head, counting 32 bytes on top of each name and value, compared
  // against opts.maxHeaderBytes.
  std::size_t headerBytes = 0;
  // Received DATA bytes not yet read, in chunks of roughly 16 KiB or more; rfront marks how far
  // into the front chunk reads have gone.
  std::deque<std::string> rbuf;
  std::size_t rfront = 0;  // bytes of rbuf.front() already read
  bool remoteEnd = false;  // END_STREAM received

  // Set by onStreamClose or Conn::fail. Once set, the stream is no longer in conn->streams.
  bool closed = false;
  // Set by resetNow; failure() then reports a local reset unless an earlier error exists.
  bool localReset = false;
  // First error recorded for the stream; onStreamClose and Conn::fail never overwrite it.
  std::optional<Error> err;

  // Cancelling the never-expiring timer ends every pending wait on it; its expiry stays at max, so
  // later waits block again.
  void notify() { wake.cancel(); }
  std::optional<Error> failure() const;
  void resumeData();
  void resetNow(uint32_t code);
};

// Owns the nghttp2 session and the TLS stream. Each of the three loops holds a shared_ptr, so the
// Conn lives until they all return.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Strand s, std::unique_ptr<TlsStream> t, const Http2Options& o)
      : ex(s), tls(std::move(t)), opts(o), writeWake(s, asio::steady_timer::time_point::max()), pingTimer(s) {}
  // The session was created with this object as user data, so it must be deleted together with the
  // Conn.
  ~Conn() {
    if (session) nghttp2_session_del(session);
  }

  Strand ex;
  std::unique_ptr<TlsStream> tls;
  Http2Options opts;
  // Created by init with this as user data; the static callbacks cast that pointer back to reach
  // the Conn.
  nghttp2_session* session = nullptr;
  // Never-expiring timer the write loop sleeps on when nghttp2 has nothing to send; kick() cancels
  // it.
  asio::steady_timer writeWake;
  asio::steady_timer pingTimer;
  // Open streams by id; onStreamClose and fail remove entries, and openOn adds them.
  std::map<int32_t, std::shared_ptr<Http2Stream::State>> streams;
  // DATA bytes received during one nghttp2_session_mem_recv call, returned to the connection
  // window right after that call.
  std::size_t pendingConnConsume = 0;
  // Called once, from fail; the pool uses it to decrement its live-connection count.
  std::function<void()> onDead;

  bool dead = false;
  // Error given to fail; failure() returns it for streams not yet marked closed.
  std::optional<Error> reason;
  bool goaway = false;
  // Highest stream id the peer says it processed; onStreamClose gives streams above it a GOAWAY
  // error.
  int32_t goawayLastId = 0;
  uint32_t goawayCode = 0;
  // Set by openOn when nghttp2 reports no stream ids left.
  bool exhausted = false;  // stream ids used up

  // Time the last bytes arrived; pingLoop sends a PING only after pingInterval without any.
  std::chrono::steady_clock::time_point lastRecv = std::chrono::steady_clock::now();
  bool pingOutstanding = false;
  std::chrono::steady_clock::time_point pingSentAt;

  // acquire hands out a connection only while this holds; a GOAWAY or exhausted connection keeps
  // serving its existing streams.
  bool usable() const { return !dead && !goaway && !exhausted; }
  // The peer's SETTINGS_MAX_CONCURRENT_STREAMS as nghttp2 reports it; acquire uses it to prefer
  // slots with room.
  std::size_t capacity() const {
    return nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  void kick() { writeWake.cancel(); }

  Status init();
  void start();
  void fail(Error why);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> pingLoop();

  // Returns null for ids not in the map, i.e. closed or never registered; every callback checks
  // for this.
  std::shared_ptr<Http2Stream::State> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // nghttp2 callbacks.
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static ssize_t onDataRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*);
};

// A stream's own error wins over a local reset, which wins over the connection's reason. The
// reason applies only to a stream not yet marked closed.
std::optional<Error> Http2Stream::State::failure() const {
  if (err) return err;
  if (localReset) return Error("http2 stream was reset locally");
  if (conn->dead && !closed) return conn->reason;
  return std::nullopt;
}

// Resumes nghttp2's data callback if it had returned NGHTTP2_ERR_DEFERRED, skipped once the stream
// is closed or the connection is dead. It always kicks the writer so new body bytes or the EOF
// flag go out.
void Http2Stream::State::resumeData() {
  if (deferred && !closed && !conn->dead) {
    deferred = false;
    nghttp2_session_resume_data(conn->session, id);
  }
  conn->kick();
}

// Acts at most once per stream, and only while the stream and its connection live. It queues
// RST_STREAM, drops the pending body so onDataRead sends no more, wakes waiters and kicks the
// writer to flush the frame.
void Http2Stream::State::resetNow(uint32_t code) {
  if (closed || conn->dead || localReset) return;
  localReset = true;
  nghttp2_submit_rst_stream(conn->session, NGHTTP2_FLAG_NONE, id, code);
  wdata = nullptr;
  wlen = 0;
  notify();
  conn->kick();
}

// Builds the session with the four callbacks. The callbacks and option objects are freed as soon
// as session creation returns, whether or not it succeeded.
Status Conn::init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return common::fail("http2: out of memory");
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Conn::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Conn::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Conn::onStreamClose);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Conn::onHeader);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows re-open only as readers consume, so a slow reader pushes back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Passes this as user data; the static callbacks depend on it.
  int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return common::fail(fmt::format("http2 session: {}", nghttp2_strerror(rv)));

  // Disables server push and sets the per-stream window and header list cap from the options. The
  // SETTINGS frame is only queued; the write loop sends it once started.
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts.streamWindowBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opts.maxHeaderBytes)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // The connection window is only ever raised above nghttp2's initial connection window, never
  // lowered.
  if (opts.connectionWindowBytes > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(opts.connectionWindowBytes));
  return {};
}

// Must run after a successful init. Each loop captures self, so the Conn outlives all three loops;
// the ping loop starts only when pingInterval is positive.
void Conn::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(ex, [self]() { return self->writeLoop(); }, asio::detached);
  if (opts.pingInterval.count() > 0)
    asio::co_spawn(ex, [self]() { return self->pingLoop(); }, asio::detached);
}

// Idempotent. It marks every open stream closed with this error unless the stream already has one
// or was reset locally, and wakes them all. It closes the socket so the pending read ends, cancels
// both timers so their loops see dead, then calls onDead.
void Conn::fail(Error why) {
  if (dead) return;
  dead = true;
  reason = why;
  // The streams are moved out first, so the map is already empty while waiters are being woken.
  auto all = std::move(streams);
  streams.clear();
  for (auto& [id, s] : all) {
    if (!s->closed) {
      s->closed = true;
      if (!s->err && !s->localReset) s->err = why;
    }
    s->notify();
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(*tls).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(*tls).socket().close(ec);
  writeWake.cancel();
  pingTimer.cancel();
  if (onDead) onDead();
}

// nghttp2_session_mem_recv runs the callbacks synchronously on this strand. dead is re-checked
// after each await because fail may have run meanwhile.
asio::awaitable<void> Conn::readLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kReadChunk);
  while (!dead) {
    boost::system::error_code ec;
    std::size_t n =
        co_await tls->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // If fail ran during the read, the loop stops without reporting a second error.
    if (dead) break;
    if (n > 0) {
      lastRecv = std::chrono::steady_clock::now();
      ssize_t rv = nghttp2_session_mem_recv(session, buf.data(), n);
      if (rv < 0) {
        fail(connectionError(fmt::format("http2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)))));
        break;
      }
      // Returns all DATA bytes tallied by onDataChunk to the connection window in one step, after
      // the whole chunk is processed.
      if (pendingConnConsume > 0) {
        nghttp2_session_consume_connection(session, pendingConnConsume);
        pendingConnConsume = 0;
      }
      // Processing may have queued frames such as SETTINGS or PING acks, so the writer is woken.
      kick();
    }
    // Bytes are processed before the error is checked, so data that arrived together with EOF
    // still reaches its streams. After a GOAWAY, the close is reported as that GOAWAY.
    if (ec) {
      fail(goaway ? goawayError(goawayCode) : ioError(ec));
      break;
    }
    // After a GOAWAY the connection fails itself once its last stream is gone; this is checked
    // only after a read returns.
    if (goaway && streams.empty()) {
      fail(goawayError(goawayCode));
      break;
    }
  }
}

// The only writer on the socket, so frames never interleave. It gathers frames from nghttp2 until
// the batch reaches kMaxWriteBatch (the last frame may push it past), writes them in one call, and
// sleeps on writeWake when nothing is pending.
asio::awaitable<void> Conn::writeLoop() {
  auto self = shared_from_this();
  std::string out;
  while (!dead) {
    out.clear();
    while (out.size() < kMaxWriteBatch) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &p);
      if (n < 0) {
        fail(connectionError(fmt::format("http2 protocol error: {}", nghttp2_strerror(static_cast<int>(n)))));
        co_return;
      }
      if (n == 0) break;
      // The bytes are copied into out before the next nghttp2_session_mem_send call.
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    if (dead) co_return;
    if (out.empty()) {
      boost::system::error_code ec;
      // The wait's error is ignored: both kick and fail cancel the timer, and the loop re-checks
      // dead.
      co_await writeWake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    boost::system::error_code ec;
    co_await asio::async_write(*tls, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      fail(ioError(ec));
      co_return;
    }
  }
}

// Checks on a tick of half the smaller of interval and timeout, never below 10 ms. For example,
// interval 30 s with timeout 0 gives timeout 30 s and tick 15 s. An unacknowledged PING older than
// pingTimeout fails the connection.
asio::awaitable<void> Conn::pingLoop() {
  auto self = shared_from_this();
  // Changes only this connection's copy of the options.
  if (opts.pingTimeout.count() <= 0) opts.pingTimeout = opts.pingInterval;
  auto tick = std::min(opts.pingInterval, opts.pingTimeout) / 2;
  if (tick < std::chrono::milliseconds(10)) tick = std::chrono::milliseconds(10);
  while (!dead) {
    pingTimer.expires_after(tick);
    boost::system::error_code ec;
    co_await pingTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (dead) co_return;
    auto now = std::chrono::steady_clock::now();
    if (pingOutstanding) {
      if (now - pingSentAt >= opts.pingTimeout) {
        fail(connectionError("http2 connection lost: no PING acknowledgement"));
        co_return;
      }
    } else if (now - lastRecv >= opts.pingInterval) {
      pingOutstanding = true;
      pingSentAt = now;
      // Sent with null opaque data; any PING ACK seen in onFrameRecv clears pingOutstanding.
      nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
      kick();
    }
  }
}

// Called by nghttp2 for each complete frame received; it always returns 0, so no frame is rejected
// here.
int Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* c = static_cast<Conn*>(user);
  switch (f->hd.type) {
    case NGHTTP2_PING:
      // Any ACK clears the flag; the opaque data is not compared.
      if (f->hd.flags & NGHTTP2_FLAG_ACK) c->pingOutstanding = false;
      break;
    case NGHTTP2_GOAWAY:
      // A GOAWAY does not fail the connection. usable() turns false, existing streams continue,
      // and readLoop closes the connection when the map empties.
      c->goaway = true;
      c->goawayLastId = f->goaway.last_stream_id;
      c->goawayCode = f->goaway.error_code;
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto s = c->find(f->hd.stream_id);
      if (!s) break;
      // The first non-1xx HEADERS completes the head; later HEADERS are trailers. A 100 Continue
      // followed by a 200 yields status 200 with only the 200's headers.
      if (f->hd.type == NGHTTP2_HEADERS && !s->headDone) {
        if (s->head.status >= 100 && s->head.status < 200) {
          s->head = {};  // informational: the final head follows
          s->headerBytes = 0;
        } else {
          s->headDone = true;
        }
      }
      // END_STREAM may arrive on either HEADERS or DATA.
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remoteEnd = true;
      s->notify();
      break;
    }
    default: break;
  }
  return 0;
}

// Data for unknown streams is still added to pendingConnConsume, so the connection window never
// shrinks from it.
int Conn::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<Conn*>(user);
  // The connection window re-opens at once; each stream's window only as
  // its reader consumes, which bounds what a stream can have buffered.
  c->pendingConnConsume += len;
  auto s = c->find(id);
  if (!s) return 0;
  // Small chunks are merged into the last string while it is under 16384 bytes. For example, three
  // 10000-byte chunks give strings of 20000 and 10000 bytes.
  if (!s->rbuf.empty() && s->rbuf.back().size() < 16384)
    s->rbuf.back().append(reinterpret_cast<const char*>(data), len);
  else
    s->rbuf.emplace_back(reinterpret_cast<const char*>(data), len);
  s->notify();
  return 0;
}

// Removes the stream and decides its error. An existing error or local reset is kept. Otherwise a
// stream above the GOAWAY id gets a GOAWAY error, and a nonzero code or a close without END_STREAM
// gets a reset error. A clean close leaves err empty.
int Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  c->streams.erase(it);
  s->closed = true;
  if (!s->localReset && !s->err) {
    if (c->goaway && id > c->goawayLastId)
      s->err = goawayError(c->goawayCode);  // never processed: safe to retry elsewhere
    else if (code != NGHTTP2_NO_ERROR || !s->remoteEnd)
      s->err = resetError(code);
  }
  s->wdata = nullptr;
  s->notify();
  return 0;
}

// Only HEADERS frames are handled; header fields of other frame types are ignored.
int Conn::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find(f->hd.stream_id);
  if (!s || s->headDone) return 0;  // trailers are not kept
  // Each field costs its name plus value plus 32; for example, a 12-byte name and a 16-byte value
  // add 60.
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > c->opts.maxHeaderBytes) {
    s->err = Error("http2 response headers too large");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int st = 0;
    // A :status that is not numeric leaves status at 0.
    std::from_chars(v.data(), v.data() + v.size(), st);
    s->head.status = st;
  } else if (!n.starts_with(':')) {
    s->head.headers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

// Copies as much pending body as fits in length; for example, wlen 40000 with length 16384 sends
// 16384 and leaves 23616. It wakes doWrite once the buffer is drained. With nothing pending it
// ends the body if closeWrite asked, and otherwise parks until resumeData.
ssize_t Conn::onDataRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto* s = static_cast<Http2Stream::State*>(source->ptr);
  if (s->wlen > 0) {
    std::size_t n = std::min(length, s->wlen);
    std::memcpy(buf, s->wdata, n);
    s->wdata += n;
    s->wlen -= n;
    if (s->wlen == 0) {
      s->wdata = nullptr;
      s->notify();
    }
    return static_cast<ssize_t>(n);
  }
  if (s->writeEnd) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    s->eofSent = true;
    s->notify();
    return 0;
  }
  s->deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

// ---------------------------------------------------------------------------
// Stream operations, each run on the strand.

namespace {

using StatePtr = std::shared_ptr<Http2Stream::State>;

// Lends the caller's buffer to onDataRead and waits until it is fully taken, so the buffer must
// live until this returns. At most one write runs at a time.
asio::awaitable<Status> doWrite(StatePtr s, Context ctx, asio::const_buffer data) {
  // An empty write succeeds with no effect, whatever the stream's state.
  if (data.size() == 0) co_return Status{};
  if (auto f = s->failure()) co_return common::fail(*f);
  if (!s->hasBody || s->writeEnd) co_return common::fail("http2 request body already ended");
  if (s->closed) co_return common::fail(Error::withCode("http2 stream closed before the request body ended",
                                                        ErrorKind::StreamReset, NGHTTP2_NO_ERROR));
  if (s->writing) co_return common::fail("http2 write already in progress on the stream");
  s->writing = true;
  s->wdata = static_cast<const uint8_t*>(data.data());
  s->wlen = data.size();
  s->resumeData();
  Status result;
  while (s->wlen > 0) {
    if (auto f = s->failure()) {
      result = common::fail(*f);
      break;
    }
    if (s->closed) {
      result = common::fail(Error::withCode("http2 stream closed before the request body ended",
                                            ErrorKind::StreamReset, NGHTTP2_NO_ERROR));
      break;
    }
    auto st = co_await waitWake(s->wake, ctx, s->ex);
    // If the wait fails but every byte was already taken, the loop simply ends and the write
    // succeeds.
    if (!st && s->wlen > 0) {
      // Part of the data may be on the wire: the stream cannot go on.
      s->resetNow(NGHTTP2_CANCEL);
      result = st;
      break;
    }
  }
  // Cleared on every path, so the data callback never reads the buffer after the write returns.
  s->wdata = nullptr;
  s->wlen = 0;
  s->writing = false;
  co_return result;
}

// A no-op for body-less requests or once EOF is sent. Otherwise it sets writeEnd and waits until
// onDataRead emits the END_STREAM flag; a context end here returns the error without resetting the
// stream.
asio::awaitable<Status> doCloseWrite(StatePtr s, Context ctx) {
  if (!s->hasBody || s->eofSent) co_return Status{};
  if (auto f = s->failure()) co_return common::fail(*f);
  s->writeEnd = true;
  s->resumeData();
  while (!s->eofSent) {
    if (auto f = s->failure()) co_return common::fail(*f);
    if (s->closed) co_return Status{};  // the peer has finished the exchange already
    auto st = co_await waitWake(s->wake, ctx, s->ex);
    if (!st) co_return st;
  }
  co_return Status{};
}

// Returns a copy of the head, so it can be called repeatedly after the head has arrived.
asio::awaitable<Result<Http2ResponseHead>> doResponse(StatePtr s, Context ctx) {
  while (!s->headDone) {
    if (auto f = s->failure()) co_return common::fail(*f);
    // A stream that closed with no head and no recorded error is reported as a reset with
    // NO_ERROR.
    if (s->closed) co_return common::fail(resetError(NGHTTP2_NO_ERROR));
    auto st = co_await waitWake(s->wake, ctx, s->ex);
    if (!st) co_return common::fail(st.error());
  }
  co_return s->head;
}

// Buffered data is returned before end or errors are checked, so bytes that arrived before a reset
// can still be read. Each read returns the bytes it took to the stream's flow-control window.
asio::awaitable<Result<std::size_t>> doRead(StatePtr s, Context ctx, asio::mutable_buffer buf) {
  while (true) {
    if (!s->rbuf.empty()) {
      // A zero-length buffer returns 0 at once only when data is waiting; otherwise it waits like
      // any read.
      if (buf.size() == 0) co_return 0;
      std::size_t n = 0;
      auto* out = static_cast<char*>(buf.data());
      while (n < buf.size() && !s->rbuf.empty()) {
        auto& front = s->rbuf.front();
        std::size_t k = std::min(buf.size() - n, front.size() - s->rfront);
        std::memcpy(out + n, front.data() + s->rfront, k);
        n += k;
        s->rfront += k;
        if (s->rfront == front.size()) {
          s->rbuf.pop_front();
          s->rfront = 0;
        }
      }
      // The window update is skipped once the stream is closed or the connection is dead.
      if (!s->closed && !s->conn->dead) {
        nghttp2_session_consume_stream(s->conn->session, s->id, n);
        s->conn->kick();
      }
      co_return n;
    }
    // End of body is reported only after every buffered byte has been read.
    if (s->remoteEnd) co_return 0;
    if (auto f = s->failure()) co_return common::fail(*f);
    if (s->closed) co_return common::fail(resetError(NGHTTP2_NO_ERROR));
    auto st = co_await waitWake(s->wake, ctx, s->ex);
    if (!st) co_return common::fail(st.error());
  }
}

}  // namespace

Http2Stream::Http2Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}

// The State pointer moves into a posted task, so the State lives until the strand runs it. The
// stream is cancelled unless both sides finished: the response ended and the request body was
// fully sent, or there was none.
Http2Stream::~Http2Stream() {
  auto s = std::move(s_);
  asio::post(s->ex, [s] {
    if (!s->closed && !(s->remoteEnd && (s->eofSent || !s->hasBody))) s->resetNow(NGHTTP2_CANCEL);
  });
}

// Each public operation runs its do* coroutine on the stream's strand and awaits the result there.
asio::awaitable<Status> Http2Stream::write(Context ctx, asio::const_buffer data) {
  co_return co_await asio::co_spawn(s_->ex, doWrite(s_, std::move(ctx), data), asio::use_awaitable);
}

asio::awaitable<Status> Http2Stream::closeWrite(Context ctx) {
  co_return co_await asio::co_spawn(s_->ex, doCloseWrite(s_, std::move(ctx)), asio::use_awaitable);
}

asio::awaitable<Result<Http2ResponseHead>> Http2Stream::response(Context ctx) {
  co_return co_await asio::co_spawn(s_->ex, doResponse(s_, std::move(ctx)), asio::use_awaitable);
}

asio::awaitable<Result<std::size_t>> Http2Stream::read(Context ctx, asio::mutable_buffer buf) {
  co_return co_await asio::co_spawn(s_->ex, doRead(s_, std::move(ctx), buf), asio::use_awaitable);
}

// Asks for one byte more than the remaining room. For example, with maxBytes 10 and room 1, an
// extra byte makes the body 11, so it is cut back to 10, marked truncated and the stream is
// cancelled.
asio::awaitable<Result<std::string>> Http2Stream::readAll(Context ctx, std::size_t maxBytes, bool* truncated) {
  std::string body;
  if (truncated) *truncated = false;
  std::vector<char> buf(16 * 1024);
  while (true) {
    std::size_t room = maxBytes - body.size() + 1;  // one more byte tells "there was more"
    auto n = co_await read(ctx, asio::buffer(buf.data(), std::min(buf.size(), room)));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return body;
    body.append(buf.data(), *n);
    if (body.size() > maxBytes) {
      body.resize(maxBytes);
      if (truncated) *truncated = true;
      reset(H2Code::Cancel);
      co_return body;
    }
  }
}

// Posted to the strand, so it takes effect later; it does nothing if the stream is closed, reset
// or its connection is dead.
void Http2Stream::reset(H2Code code) {
  asio::post(s_->ex, [s = s_, code] { s->resetNow(static_cast<uint32_t>(code)); });
}

// The nghttp2 stream id cast to unsigned; it reads -1 as a large value before submission.
uint32_t Http2Stream::id() const { return static_cast<uint32_t>(s_->id); }

// ---------------------------------------------------------------------------
// The pool.

struct Http2Pool::Impl : std::enable_shared_from_this<Impl> {
  // gen counts dials started in this slot, and failedGen records which dial failed. dialDone is a
  // never-expiring timer cancelled when that dial ends; it is shared so waiters keep it after the
  // slot replaces it.
  struct Slot {
    std::shared_ptr<Conn> conn;
    bool dialing = false;
    uint64_t gen = 0;  // dial attempts started in this slot
    uint64_t failedGen = 0;
    std::optional<Error> dialErr;
    std::shared_ptr<asio::steady_timer> dialDone;
  };

  // Zero connections is treated as one. The origin must parse as an https URL with a host, or
  // every open fails with badOrigin. Without a dialer, one is built from opts.dial offering only
  // "h2".
  Impl(asio::any_io_executor e, std::string o, Http2Options op, Dialer* d)
      : ex(asio::make_strand(e)),
        origin(std::move(o)),
        opts(std::move(op)),
        dialer(d),
        life(Context::background().withCancel()) {
    if (opts.connections == 0) opts.connections = 1;
    slots.resize(opts.connections);
    if (auto u = boost::urls::parse_uri(origin); u && u->scheme() == "https" && !u->host().empty()) {
      host = u->host_address();  // brackets removed from IPv6 literals
      port = u->has_port() ? u->port_number() : 443;
      authority = std::string(u->encoded_host_and_port());
    } else {
      badOrigin = Error(fmt::format("http2: invalid origin {}", common::quote(origin)));
    }
    if (!dialer) {
      DialOptions dopts = opts.dial;
      dopts.alpn = {"h2"};
      ownDialer = std::make_unique<Dialer>(std::move(dopts));
      dialer = ownDialer.get();
    }
  }

  Strand ex;
  std::string origin;
  Http2Options opts;
  Dialer* dialer;
  std::unique_ptr<Dialer> ownDialer;
  std::string host;
  uint16_t port = 0;
  std::string authority;
  std::optional<Error> badOrigin;
  // Dials run under the pool's own life, not an opener's context: other
  // openers may be waiting on the same dial.
  std::pair<Context, common::CancelFunc> life;
  std::vector<Slot> slots;
  // Round-robin start index, advanced by each acquire.
  uint64_t rr = 0;
  // Atomic because the public counters are read off the strand.
  std::atomic<uint64_t> opened{0};
  std::atomic<std::size_t> live{0};

  // Runs under the pool's life context. It requires ALPN "h2", then clears the TCP stream's expiry
  // and initialises the Conn. The Conn is started and stored only while the pool is alive;
  // otherwise the failure is recorded against this gen. Either way all waiters are woken.
  asio::awaitable<void> dial(std::size_t i) {
    auto self = shared_from_this();
    auto r = co_await dialer->dialTLS(life.first, host, port);
    Slot& slot = slots[i];
    std::optional<Error> err;
    std::shared_ptr<Conn> conn;
    if (!r) {
      err = Error::wrap(fmt::format("http2 dial {}", authority), r.error());
    } else if (Dialer::negotiatedProtocol(**r) != "h2") {
      err = Error(fmt::format("http2 dial {}: server did not negotiate h2", authority));
    } else {
      beast::get_lowest_layer(**r).expires_never();
      conn = std::make_shared<Conn>(ex, std::move(*r), opts);
      if (auto st = conn->init(); !st) {
        err = st.error();
        conn.reset();
      }
    }
    slot.dialing = false;
    if (conn && !life.first.done()) {
      opened++;
      live++;
      std::weak_ptr<Impl> weak = self;
      conn->onDead = [weak] {
        if (auto p = weak.lock()) p->live--;
      };
      conn->start();
      slot.conn = conn;
    } else {
      slot.failedGen = slot.gen;
      // When a Conn was built but the pool's life had ended, err is empty, so the life context's
      // error is used and the unstarted Conn is dropped.
      slot.dialErr = err ? *err : *life.first.err();
    }
    slot.dialDone->cancel();
  }

  // A connection for a new stream: round-robin over the slots, dialing into
  // a slot whose connection is absent or dead.
  asio::awaitable<Result<std::shared_ptr<Conn>>> acquire(Context ctx) {
    // n is at least 1 because the constructor turns 0 connections into 1.
    const std::size_t n = slots.size();
    // For example, with n 3 and rr 4, the scan checks slots 1, 2 and 0. If every connection is
    // full, it keeps slot 1.
    std::size_t i = rr++ % n;
    // Prefer a slot whose connection still has room for another stream.
    for (std::size_t k = 0; k < n; ++k) {
      auto& c = slots[(i + k) % n].conn;
      if (!c || !c->usable()) {
        i = (i + k) % n;
        break;
      }
      if (c->streams.size() < c->capacity()) {
        i = (i + k) % n;
        break;
      }
    }
    Slot& slot = slots[i];
    while (true) {
      if (slot.conn && slot.conn->usable()) co_return slot.conn;
      // At most one dial runs per slot; later openers wait on the same dial instead of starting
      // another.
      if (!slot.dialing) {
        slot.conn.reset();
        slot.dialing = true;
        slot.gen++;
        slot.dialDone = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        asio::co_spawn(ex, dial(i), asio::detached);
      }
      // A waiter stops when its dial ends or a newer dial has started in the slot.
      uint64_t gen = slot.gen;
      auto done = slot.dialDone;
      while (slot.dialing && slot.gen == gen) {
        auto st = co_await waitWake(*done, ctx, ex);
        if (!st) co_return std::unexpected(st.error());
      }
      if (slot.conn && slot.conn->usable()) co_return slot.conn;
      // Reports the error only if this generation failed. Otherwise, for instance when a fresh
      // connection is already unusable, the loop dials again.
      if (slot.failedGen == gen && slot.dialErr) co_return std::unexpected(*slot.dialErr);
    }
  }

  // Builds the request's header block, submits it to nghttp2 and registers the stream. It retries
  // once on another connection when the chosen one has run out of stream ids.
  asio::awaitable<Result<StatePtr>> openOn(Context ctx, Http2Request req) {
    if (badOrigin) co_return std::unexpected(*badOrigin);
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    for (int attempt = 0;; ++attempt) {
      auto c = co_await acquire(ctx);
      if (!c) co_return std::unexpected(c.error());
      auto conn = *c;

      std::vector<std::pair<std::string, std::string>> hdrs;
      hdrs.emplace_back(":method", req.method);
      hdrs.emplace_back(":scheme", "https");
      hdrs.emplace_back(":authority", authority);
      hdrs.emplace_back(":path", req.path.empty() ? "/" : req.path);
      bool haveUA = false;
      for (const auto& h : req.headers) {
        std::string name = common::toLower(h.name);
        // Connection-specific fields are not allowed in HTTP/2.
        if (name == "host" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
            name == "transfer-encoding" || name == "upgrade" || name.empty())
          continue;
        if (name == "user-agent") haveUA = true;
        hdrs.emplace_back(std::move(name), h.value);
      }
      if (!haveUA && !opts.userAgent.empty()) hdrs.emplace_back("user-agent", opts.userAgent);
      std::vector<nghttp2_nv> nva;
      nva.reserve(hdrs.size());
      // nva points into the hdrs strings, so hdrs must stay alive until nghttp2_submit_request
      // returns.
      for (auto& [k, v] : hdrs)
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});

      auto s = std::make_shared<Http2Stream::State>(conn, ex);
      s->hasBody = !req.endStream;
      nghttp2_data_provider dp{};
      // onDataRead reaches the State through this raw pointer.
      dp.source.ptr = s.get();
      dp.read_callback = &Conn::onDataRead;
      int32_t id = nghttp2_submit_request(conn->session, nullptr, nva.data(), nva.size(),
                                          req.endStream ? nullptr : &dp, nullptr);
      // Only the first attempt retries; a second id exhaustion falls through and is returned as an
      // error.
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE && attempt == 0) {
        conn->exhausted = true;  // this connection takes no more streams; the next open dials anew
        continue;
      }
      if (id < 0) co_return std::unexpected(Error(fmt::format("http2 submit request: {}", nghttp2_strerror(id))));
      s->id = id;
      // A body-less request counts as fully sent, for closeWrite and the Http2Stream destructor.
      if (!s->hasBody) s->eofSent = true;
      // Registered only after submit, when the id is known; callbacks for it run later in the
      // loops on this same strand.
      conn->streams[id] = s;
      conn->kick();
      co_return s;
    }
  }

  // Empties every slot, so the next acquire dials anew. Each live connection gets a GOAWAY with
  // NO_ERROR queued and is then failed at once, so its streams end with a "closed by the client"
  // error.
  void closeAll() {
    for (auto& slot : slots) {
      if (slot.conn) {
        auto c = std::move(slot.conn);
        if (!c->dead) {
          nghttp2_session_terminate_session(c->session, NGHTTP2_NO_ERROR);
          c->fail(connectionError("http2 connection closed by the client"));
        }
      }
    }
  }
};

Http2Pool::Http2Pool(asio::any_io_executor ex, std::string origin, Http2Options opts, Dialer* dialer)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(origin), std::move(opts), dialer)) {}

// Cancels the life context first, so pending dials do not start their connections, then posts
// closeAll; the task holds Impl alive.
Http2Pool::~Http2Pool() {
  impl_->life.second();
  asio::post(impl_->ex, [impl = impl_] { impl->closeAll(); });
}

asio::awaitable<Result<std::unique_ptr<Http2Stream>>> Http2Pool::open(Context ctx, Http2Request req) {
  // The coroutine holds the pool's state, so dropping the pool mid-open is safe.
  auto r = co_await asio::co_spawn(
      impl_->ex,
      [](std::shared_ptr<Impl> impl, Context c, Http2Request q) -> asio::awaitable<Result<StatePtr>> {
        co_return co_await impl->openOn(std::move(c), std::move(q));
      }(impl_, std::move(ctx), std::move(req)),
      asio::use_awaitable);
  // On success the State is wrapped in a new Http2Stream, which owns the caller's side of the
  // stream.
  if (!r) co_return std::unexpected(r.error());
  co_return std::unique_ptr<Http2Stream>(new Http2Stream(std::move(*r)));
}

asio::awaitable<Result<Response>> Http2Pool::request(Context ctx, std::string method, std::string target,
                                                     std::vector<Header> headers, std::optional<std::string> body,
                                                     std::size_t maxBodyBytes) {
  Http2Request req;
  req.method = std::move(method);
  // An absolute https URL yields its path plus query; any other target is sent as the path
  // unchanged, with empty becoming "/".
  if (target.starts_with("https://") || target.starts_with("HTTPS://")) {
    auto u = boost::urls::parse_uri(target);
    if (!u) co_return common::fail(fmt::format("http2: invalid url {}", common::quote(redactURL(target))));
    req.path = std::string(u->encoded_path());
    if (req.path.empty()) req.path = "/";
    if (u->has_query()) req.path += "?" + std::string(u->encoded_query());
  } else {
    req.path = target.empty() ? "/" : std::move(target);
  }
  req.headers = std::move(headers);
  // Without a body the request ends with its HEADERS, and no data provider is attached.
  req.endStream = !body.has_value();
  bool haveLength = false;
  for (const auto& h : req.headers) haveLength = haveLength || common::equalFold(h.name, "content-length");
  // Content-Length is added only when there is a body and the caller gave none.
  if (body && !haveLength) req.headers.push_back({"content-length", std::to_string(body->size())});

  auto st = co_await open(ctx, std::move(req));
  if (!st) co_return std::unexpected(st.error());
  auto& stream = **st;
  std::optional<Error> writeErr;
  if (body) {
    if (auto w = co_await stream.write(ctx, asio::buffer(*body)); !w)
      writeErr = w.error();
    else if (auto c = co_await stream.closeWrite(ctx); !c)
      writeErr = c.error();
    // Other write failures do not stop the exchange. The response is still read, and the write
    // error is returned only if no head arrives.
    if (writeErr && (writeErr->isCanceled() || writeErr->isDeadline())) co_return std::unexpected(*writeErr);
  }
  // A peer may answer (and stop reading) before the body is complete.
  auto head = co_await stream.response(ctx);
  if (!head) co_return std::unexpected(writeErr ? *writeErr : head.error());
  Response resp;
  resp.statusCode = head->status;
  resp.headers = std::move(head->headers);
  // The body cap defaults to kDefaultMaxBody when maxBodyBytes is 0.
  const std::size_t cap = maxBodyBytes ? maxBodyBytes : kDefaultMaxBody;
  std::vector<char> buf(16 * 1024);
  while (true) {
    // Requests one byte past the cap, so overflow is seen without reading more. For example, a cap
    // of 5 with 5 bytes held gives room 1.
    std::size_t room = cap - resp.body.size() + 1;  // one more byte tells "there was more"
    auto n = co_await stream.read(ctx, asio::buffer(buf.data(), std::min(buf.size(), room)));
    if (!n) {
      resp.bodyError = n.error();  // body keeps what arrived before
      break;
    }
    if (*n == 0) break;
    resp.body.append(buf.data(), *n);
    if (resp.body.size() > cap) {
      resp.body.resize(cap);
      resp.bodyTruncated = true;
      // The stream is cancelled so the peer stops sending the rest of the body.
      stream.reset(H2Code::Cancel);
      break;
    }
  }
  co_return resp;
}

// Posted to the strand. The pool stays usable afterwards, and later opens dial new connections.
void Http2Pool::closeAll() {
  asio::post(impl_->ex, [impl = impl_] { impl->closeAll(); });
}

// connectionsOpened counts every connection started over the pool's lifetime; liveConnections
// drops as each one fails.
uint64_t Http2Pool::connectionsOpened() const { return impl_->opened.load(); }
std::size_t Http2Pool::liveConnections() const { return impl_->live.load(); }
const std::string& Http2Pool::origin() const { return impl_->origin; }

}  // namespace net
