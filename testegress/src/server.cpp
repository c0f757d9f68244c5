/*
 * Runs the test egress relay as an HTTP/2 server built on nghttp2's in-memory session API over
 * Boost.Asio TLS, with all network work on the single io_context thread that Server::start
 * launches. Each accepted connection (SConn) has a read coroutine that feeds bytes into nghttp2
 * and a write coroutine that drains nghttp2's output whenever its wake timer is cancelled. nghttp2
 * callbacks build per-stream SStream records, route each request by path, and record control
 * frames, flow bodies and packets in Impl's mutex-guarded state. Public Server methods either read
 * that state under the mutex, waiting on the condition variable, or post work to the server thread
 * through onStream and block until it has run. Response bodies are pulled by readBody from each
 * stream's out queue and pattern counter; a stream with nothing to send defers until resume
 * restarts it.
 */
#include "testegress/testegress.h"

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

namespace testegress {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

// Turns each 8-byte block index into a 64-bit word whose bytes pattern uses.
uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Lowercase hex, two characters per byte, e.g. 0xAB becomes "ab".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes %XX only when two hex digits follow; any other % is kept as it is, so "a%zz" stays
// "a%zz".
std::string unescapePath(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Fixed is the default for streams answered with a complete body, such as errors and 404s.
enum class Kind { Control, Flow, Packets, Fixed };

// out holds queued body chunks, with outFront the offset already sent from the front chunk;
// deferred marks a stream whose body readBody paused; unconsumed counts control bytes whose window
// update is held back; sha is owned and freed here.
struct SStream {
  int32_t id = 0;
  std::string method, path, token, sessionHeader, nonce;
  Kind kind = Kind::Fixed;
  std::string flowID;
  uint64_t sessionNo = 0;
  bool responded = false;
  bool deferred = false;
  std::deque<std::string> out;
  std::size_t outFront = 0;
  uint64_t patternOff = 0, patternLeft = 0;
  bool endOut = false;
  std::string inBuf;  // control lines or packet frames not yet complete
  bool helloSeen = false;
  uint64_t unconsumed = 0;
  EVP_MD_CTX* sha = nullptr;
  ~SStream() {
    if (sha) EVP_MD_CTX_free(sha);
  }
};

}  // namespace

// The byte at stream position p is byte p % 8, lowest first, of mix(p / 8), so output from any
// offset matches output generated from zero; offset 10 starts at byte 2 of mix(1).
void pattern(uint64_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    uint64_t pos = offset + i;
    uint64_t w = mix(pos / 8);
    for (std::size_t b = pos % 8; b < 8 && i < n; ++b, ++i) out[i] = static_cast<char>((w >> (8 * b)) & 0xff);
  }
}

// Hashes n pattern bytes in 1 MiB chunks, so its result matches a flow's receivedSha256 after
// sendFlowPattern(n) with nothing else sent.
std::string patternSha256(uint64_t n) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (uint64_t off = 0; off < n;) {
    std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), n - off));
    pattern(off, buf.data(), k);
    EVP_DigestUpdate(c, buf.data(), k);
    off += k;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, md, &len);
  EVP_MD_CTX_free(c);
  return hex(md, len);
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// Owned through shared_ptr by Server; the server thread reaches it by raw pointer, so it must
// outlive that thread, which the Server destructor joins.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  asio::io_context ioc;
  // Keeps ioc.run() from returning while nothing is pending; the destructor resets it before
  // stopping.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;

  // Shared with the test's threads.
  mutable std::mutex mu;
  std::condition_variable cv;
  Counters counters;
  std::vector<SessionInfo> sessions;
  std::deque<json::object> frames;
  std::map<std::string, FlowInfo> flows;
  std::deque<Bytes> packets;
  std::optional<std::pair<int, std::string>> failSession;
  int failFlows = 0;
  std::pair<int, std::string> failFlow;

  struct SConn;
  // Touched on the server thread only.
  std::vector<std::weak_ptr<SConn>> conns;
  // Only the newest control and packet streams are kept; weak_ptrs let a closed connection show up
  // as gone.
  std::pair<std::weak_ptr<SConn>, int32_t> control, packetStream;
  std::map<std::string, std::pair<std::weak_ptr<SConn>, int32_t>> flowStreams;
  bool controlStalled = false;

  void notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }

  struct SConn : std::enable_shared_from_this<SConn> {
    // The timer never expires on its own; async_wait ends only when kick or close cancels it.
    SConn(Impl* srv, tcp::socket s) : impl(srv), stream(std::move(s), srv->tls), wake(srv->ioc) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    ~SConn() {
      if (session) nghttp2_session_del(session);
    }
    Impl* impl;
    ssl::stream<tcp::socket> stream;
    asio::steady_timer wake;
    nghttp2_session* session = nullptr;
    std::map<int32_t, std::unique_ptr<SStream>> streams;
    bool dead = false;
    std::size_t connConsume = 0;

    // If writeLoop is not waiting, the cancel does nothing, but writeLoop calls mem_send again
    // before its next wait, so queued frames still go out.
    void kick() { wake.cancel(); }
    // Idempotent; closing the socket ends the pending read, and cancelling wake lets writeLoop see
    // dead and stop.
    void close() {
      if (dead) return;
      dead = true;
      boost::system::error_code ec;
      stream.lowest_layer().close(ec);
      wake.cancel();
    }
    SStream* find(int32_t id) {
      auto it = streams.find(id);
      return it == streams.end() ? nullptr : it->second.get();
    }
    // nghttp2 stops calling readBody for a deferred stream until resume_data, so new data must go
    // through here.
    void resume(SStream* s) {
      if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session, s->id);
      }
      kick();
    }

    // Fills nghttp2's buffer from queued chunks first, then pattern bytes; e.g. chunks "abc" and
    // "de" with length 4 copy "abcd" and leave outFront at 1. It signals end of stream only when
    // nothing is left and endOut is set, and defers otherwise.
    static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(id);
      if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      std::size_t n = 0;
      while (n < length && !s->out.empty()) {
        auto& f = s->out.front();
        std::size_t k = std::min(length - n, f.size() - s->outFront);
        std::memcpy(buf + n, f.data() + s->outFront, k);
        n += k;
        s->outFront += k;
        if (s->outFront == f.size()) {
          s->out.pop_front();
          s->outFront = 0;
        }
      }
      // Pattern bytes are produced only once the queue is empty, so a chunk queued later goes out
      // before any pattern bytes still owed.
      if (n < length && s->out.empty() && s->patternLeft > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(length - n, s->patternLeft));
        pattern(s->patternOff, reinterpret_cast<char*>(buf + n), k);
        s->patternOff += k;
        s->patternLeft -= k;
        n += k;
      }
      if (n > 0) return static_cast<ssize_t>(n);
      if (s->endOut) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }

    // Answers a stream at most once. A fixed answer queues the whole body and ends it; a streamed
    // answer leaves the body open for later sends.
    void respond(SStream* s, int status, std::string body = {}, bool stream = false) {
      if (s->responded) return;
      s->responded = true;
      if (!stream) {
        s->out.push_back(std::move(body));
        s->endOut = true;
      }
      std::string st = std::to_string(status);
      nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(st.data()),
                    7, st.size(), NGHTTP2_NV_FLAG_NONE};
      nghttp2_data_provider dp{};
      dp.read_callback = &SConn::readBody;
      nghttp2_submit_response(session, s->id, &nv, 1, &dp);
      kick();
    }

    // Checks the token before the method and the path, so a bad token gets 403 on any route; self
    // keeps the connection alive while routing.
    void route(SStream* s) {
      auto self = shared_from_this();
      std::string base = s->path.substr(0, s->path.find('?'));
      bool good = impl->opts.acceptToken ? impl->opts.acceptToken(s->token) : !s->token.empty();
      if (!good) {
        {
          std::lock_guard lk(impl->mu);
          impl->counters.tokenRejected++;
        }
        respond(s, 403, "bad egress token");
        return;
      }
      if (s->method != "POST") {
        respond(s, 405, "method not allowed");
        return;
      }
      if (base == "/device/session") {
        std::optional<std::pair<int, std::string>> fail;
        {
          std::lock_guard lk(impl->mu);
          // A queued session failure is used up by one request; sessionNo is given only to
          // accepted sessions, so ids count those alone.
          fail = std::exchange(impl->failSession, std::nullopt);
          if (!fail) s->sessionNo = ++impl->counters.sessions;
        }
        if (fail) {
          respond(s, fail->first, fail->second);
          return;
        }
        s->kind = Kind::Control;
        // A new control session replaces the previous one as the target of session commands.
        impl->control = {self, s->id};
        respond(s, 200, {}, true);
      } else if (base.starts_with("/device/flows/")) {
        // 14 is the length of "/device/flows/".
        s->flowID = unescapePath(std::string_view(base).substr(14));
        {
          std::lock_guard lk(impl->mu);
          // Each failed attach uses up one of the count set by failNextFlows.
          if (impl->failFlows > 0) {
            impl->failFlows--;
            auto [st, body] = impl->failFlow;
            respond(s, st, body);
            return;
          }
          // Attaching an id again starts its record over.
          auto& f = impl->flows[s->flowID];
          f = FlowInfo{};
          f.attached = true;
          f.deviceSessionID = s->sessionHeader;
          f.nonce = s->nonce;
        }
        impl->cv.notify_all();
        s->kind = Kind::Flow;
        s->sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(s->sha, EVP_sha256(), nullptr);
        impl->flowStreams[s->flowID] = {self, s->id};
        respond(s, 200, {}, true);
      } else if (base == "/device/connect-ip/packets") {
        {
          std::lock_guard lk(impl->mu);
          impl->counters.packetStreams++;
        }
        s->kind = Kind::Packets;
        impl->packetStream = {self, s->id};
        respond(s, 200, {}, true);
      } else {
        respond(s, 404, "not found");
      }
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto* c = static_cast<SConn*>(user);
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto s = std::make_unique<SStream>();
        s->id = f->hd.stream_id;
        c->streams[s->id] = std::move(s);
      }
      return 0;
    }
    // nghttp2 hands over header names in lowercase, so the configured auth header name is
    // lowercased to match.
    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(f->hd.stream_id);
      if (!s) return 0;
      std::string n(reinterpret_cast<const char*>(name), namelen);
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":path") s->path = v;
      else if (n == ":method") s->method = v;
      else if (n == lower(c->impl->opts.authHeaderName)) s->token = v;
      else if (n == "x-tovek-device-session-id") s->sessionHeader = v;
      else if (n == "x-tovek-flow-nonce") s->nonce = v;
      return 0;
    }
    // Routes once the request headers are complete; END_STREAM on HEADERS or DATA finishes a
    // flow's digest, so a flow with an empty body gets the hash of zero bytes.
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(f->hd.stream_id);
      if (!s) return 0;
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c->route(s);
      s = c->find(f->hd.stream_id);
      if (s && (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
          (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && s->kind == Kind::Flow) {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(s->sha, md, &len);
        std::lock_guard lk(c->impl->mu);
        auto& fi = c->impl->flows[s->flowID];
        fi.requestEnded = true;
        fi.receivedSha256 = hex(md, len);
        c->impl->cv.notify_all();
      }
      return 0;
    }
    // Splits the body into newline-ended lines and keeps each JSON object; other lines are
    // skipped. The first hello registers the session under its sessionNo, and the frame list keeps
    // only the newest 100000.
    void controlData(SStream* s, const uint8_t* data, size_t len) {
      s->inBuf.append(reinterpret_cast<const char*>(data), len);
      std::size_t nl;
      while ((nl = s->inBuf.find('\n')) != std::string::npos) {
        std::string line = s->inBuf.substr(0, nl);
        s->inBuf.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (ec || !v.is_object()) continue;
        auto& o = v.as_object();
        std::lock_guard lk(impl->mu);
        auto str = [&](const char* k) {
          auto* m = o.if_contains(k);
          return m && m->is_string() ? std::string(m->as_string()) : std::string();
        };
        if (!s->helloSeen && str("type") == "hello") {
          s->helloSeen = true;
          impl->sessions.push_back({s->sessionNo, s->token, str("device_id"), str("device_session_id"), str("protocol")});
        }
        impl->frames.push_back(o);
        if (impl->frames.size() > 100000) impl->frames.pop_front();
        impl->cv.notify_all();
      }
    }
    // Frames are a 2-byte big-endian length and that many bytes, e.g. 00 05 then five bytes; an
    // incomplete frame waits in inBuf. Only the newest 10000 packets are kept.
    void packetData(SStream* s, const uint8_t* data, size_t len) {
      s->inBuf.append(reinterpret_cast<const char*>(data), len);
      std::lock_guard lk(impl->mu);
      while (s->inBuf.size() >= 2) {
        std::size_t n = (static_cast<uint8_t>(s->inBuf[0]) << 8) | static_cast<uint8_t>(s->inBuf[1]);
        if (s->inBuf.size() < 2 + n) break;
        impl->packets.emplace_back(s->inBuf.begin() + 2, s->inBuf.begin() + 2 + static_cast<std::ptrdiff_t>(n));
        if (impl->packets.size() > 10000) impl->packets.pop_front();
        s->inBuf.erase(0, 2 + n);
      }
      impl->cv.notify_all();
    }
    // Every DATA byte adds to connConsume for the connection window, which run() returns after
    // mem_recv; the stream window is returned here.
    static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
      auto* c = static_cast<SConn*>(user);
      c->connConsume += len;
      auto* s = c->find(id);
      if (!s) return 0;
      switch (s->kind) {
        case Kind::Control:
          c->controlData(s, data, len);
          // A stalled control stream still has its frames parsed; only its window update is
          // withheld, so the device's writes stop once the window is full.
          if (c->impl->controlStalled) {
            s->unconsumed += len;
            return 0;
          }
          break;
        case Kind::Flow: {
          EVP_DigestUpdate(s->sha, data, len);
          std::lock_guard lk(c->impl->mu);
          auto& fi = c->impl->flows[s->flowID];
          fi.receivedBytes += len;
          if (fi.receivedHead.size() < 65536)
            fi.receivedHead.append(reinterpret_cast<const char*>(data), std::min(len, 65536 - fi.receivedHead.size()));
          c->impl->cv.notify_all();
          break;
        }
        case Kind::Packets: c->packetData(s, data, len); break;
        default: break;
      }
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    // Records a flow's close and its RST_STREAM code, then drops the stream record.
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(id);
      if (s && s->kind == Kind::Flow) {
        std::lock_guard lk(c->impl->mu);
        auto& fi = c->impl->flows[s->flowID];
        fi.closed = true;
        fi.closeCode = code;
        c->impl->cv.notify_all();
      }
      c->streams.erase(id);
      return 0;
    }

    // Automatic window updates are off, so windows reopen only through the consume calls, which is
    // what lets stallSession hold a stream back. Streams get a 1 MiB initial window and the
    // connection 16 MiB.
    bool init() {
      nghttp2_session_callbacks* cbs = nullptr;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &SConn::onBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &SConn::onHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &SConn::onFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &SConn::onData);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &SConn::onStreamClose);
      nghttp2_option* opt = nullptr;
      nghttp2_option_new(&opt);
      nghttp2_option_set_no_auto_window_update(opt, 1);
      int rv = nghttp2_session_server_new2(&session, cbs, this, opt);
      nghttp2_option_del(opt);
      nghttp2_session_callbacks_del(cbs);
      if (rv != 0) return false;
      nghttp2_settings_entry iv[] = {
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 4096},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      };
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
      return true;
    }

    // TLS handshake first, then the nghttp2 session; writeLoop runs beside this read loop on the
    // same thread.
    asio::awaitable<void> run() {
      auto self = shared_from_this();
      boost::system::error_code ec;
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !init()) {
        close();
        co_return;
      }
      asio::co_spawn(impl->ioc, writeLoop(), asio::detached);
      std::vector<uint8_t> buf(64 * 1024);
      while (!dead) {
        std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // close() may have run while the read waited, so the loop stops without touching the
        // session again.
        if (dead) break;
        if (n > 0) {
          if (nghttp2_session_mem_recv(session, buf.data(), n) < 0) {
            close();
            break;
          }
          if (connConsume) nghttp2_session_consume_connection(session, connConsume);
          connConsume = 0;
          // Callbacks during mem_recv may have queued frames, so the writer is woken after each
          // chunk.
          kick();
        }
        // The error is checked after the bytes are handled, since a read can return data and an
        // error together.
        if (ec) {
          close();
          break;
        }
      }
      // Streams of a dead connection are closed for the test's eyes too.
      std::lock_guard lk(impl->mu);
      // Flow streams still open when the connection ends are marked closed, so waitFlow callers do
      // not wait out their timeouts.
      for (auto& [id, s] : streams)
        if (s->kind == Kind::Flow) impl->flows[s->flowID].closed = true;
      impl->cv.notify_all();
    }

    // Sends up to 256 KiB per write. With nothing to send, it closes the connection once nghttp2
    // wants neither to read nor to write, and otherwise waits for a kick.
    asio::awaitable<void> writeLoop() {
      auto self = shared_from_this();
      std::string out;
      while (!dead) {
        out.clear();
        while (out.size() < 256 * 1024) {
          const uint8_t* p = nullptr;
          ssize_t n = nghttp2_session_mem_send(session, &p);
          if (n <= 0) break;
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
        if (out.empty()) {
          if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
            close();
            co_return;
          }
          boost::system::error_code ec;
          co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          close();
          co_return;
        }
      }
    }
  };

  // Accept errors are retried while the acceptor is open; closing it in the destructor ends the
  // loop. A connection is counted before its TLS handshake.
  asio::awaitable<void> acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lk(mu);
        counters.connections++;
      }
      auto c = std::make_shared<SConn>(this, std::move(sock));
      // Drops expired entries so the list does not grow with every connection ever accepted.
      std::erase_if(conns, [](const auto& w) { return w.expired(); });
      conns.push_back(c);
      asio::co_spawn(ioc, c->run(), asio::detached);
    }
  }

  // Runs fn on the server thread against the stream; false when it is gone.
  bool onStream(std::function<std::pair<std::weak_ptr<SConn>, int32_t>()> pick,
                std::function<void(SConn&, SStream&)> fn) {
    // Posts fn to the server thread and blocks until it has run. Capturing by reference works only
    // because of that wait, and calling this from the server thread itself would never return.
    std::promise<bool> done;
    asio::post(ioc, [&] {
      auto [w, id] = pick();
      auto c = w.lock();
      SStream* s = c && !c->dead ? c->find(id) : nullptr;
      if (s) fn(*c, *s);
      done.set_value(s != nullptr);
    });
    return done.get_future().get();
  }
  bool onControl(std::function<void(SConn&, SStream&)> fn) {
    return onStream([this] { return control; }, std::move(fn));
  }
  bool onFlow(const std::string& id, std::function<void(SConn&, SStream&)> fn) {
    return onStream(
        [this, id]() -> std::pair<std::weak_ptr<SConn>, int32_t> {
          auto it = flowStreams.find(id);
          // An unknown flow id gives an empty pair, whose lock fails, so the call reports false.
          if (it == flowStreams.end()) return {};
          return it->second;
        },
        std::move(fn));
  }
  bool onPackets(std::function<void(SConn&, SStream&)> fn) {
    return onStream([this] { return packetStream; }, std::move(fn));
  }
};

common::Result<std::unique_ptr<Server>> Server::start(ServerOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  boost::system::error_code ec;
  impl->tls.use_certificate_chain_file(impl->opts.certFile, ec);
  if (!ec) impl->tls.use_private_key_file(impl->opts.keyFile, ssl::context::pem, ec);
  if (ec) return common::fail("egress test relay certificate: " + ec.message());
  // Offers HTTP/2 through ALPN; a client that proposes no protocol nghttp2 accepts gets no ALPN
  // answer.
  SSL_CTX_set_alpn_select_cb(
      impl->tls.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        if (nghttp2_select_next_protocol(const_cast<unsigned char**>(out), outlen, in, inlen) != 1)
          return SSL_TLSEXT_ERR_NOACK;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  // Port 0 makes the system pick a free port; the chosen one is read back after listen.
  tcp::endpoint ep(asio::ip::make_address(impl->opts.listenAddress, ec), 0);
  if (ec) return common::fail("egress test relay address: " + ec.message());
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec) return common::fail("egress test relay listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  Impl* p = impl.get();
  // The raw pointer stays valid because the Server keeps impl alive until its destructor has
  // joined this thread.
  impl->thread = std::thread([p] { p->ioc.run(); });
  auto s = std::unique_ptr<Server>(new Server());
  s->impl_ = std::move(impl);
  return s;
}

// Closes the acceptor and every live connection on the server thread and waits for that, then
// releases the work guard, stops the context and joins.
Server::~Server() {
  std::promise<void> closed;
  asio::post(impl_->ioc, [p = impl_.get(), &closed] {
    boost::system::error_code ec;
    p->acceptor.close(ec);
    for (auto& w : p->conns)
      if (auto c = w.lock()) c->close();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Server::origin() const {
  std::string a = impl_->opts.listenAddress;
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  return fmt::format("https://{}:{}", a, impl_->port);
}
uint16_t Server::port() const { return impl_->port; }
Counters Server::counters() const {
  std::lock_guard lk(impl_->mu);
  return impl_->counters;
}

// Returns the first session in hello order whose id exceeds afterID, or nothing on timeout;
// sessions are not removed, so repeated calls can return the same one.
std::optional<SessionInfo> Server::waitSession(uint64_t afterID, Duration timeout) {
  std::unique_lock lk(impl_->mu);
  std::optional<SessionInfo> out;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& s : impl_->sessions)
      if (s.id > afterID) {
        out = s;
        return true;
      }
    return false;
  });
  return out;
}

// False when there is no live control stream to write to.
bool Server::sendRaw(const std::string& bytes) {
  return impl_->onControl([&](Impl::SConn& c, SStream& s) {
    s.out.push_back(bytes);
    c.resume(&s);
  });
}

bool Server::sendFrame(const json::object& frame) { return sendRaw(json::serialize(frame) + "\n"); }

// Scans oldest first and removes the match, so the same frame is never returned twice.
std::optional<json::object> Server::waitFrame(const std::function<bool(const json::object&)>& match, Duration timeout) {
  std::unique_lock lk(impl_->mu);
  std::optional<json::object> out;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (auto it = impl_->frames.begin(); it != impl_->frames.end(); ++it) {
      if (match(*it)) {
        out = *it;
        impl_->frames.erase(it);
        return true;
      }
    }
    return false;
  });
  return out;
}

void Server::endSession() {
  impl_->onControl([](Impl::SConn& c, SStream& s) {
    s.endOut = true;
    c.resume(&s);
  });
}

void Server::resetSession() {
  impl_->onControl([](Impl::SConn& c, SStream& s) {
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    c.kick();
  });
}

// Runs on the server thread; unstalling returns the withheld bytes to the window, so the device
// can write again.
void Server::stallSession(bool stall) {
  std::promise<void> done;
  asio::post(impl_->ioc, [&] {
    impl_->controlStalled = stall;
    auto [w, id] = impl_->control;
    if (!stall) {
      if (auto c = w.lock(); c && !c->dead) {
        if (auto* s = c->find(id); s && s->unconsumed) {
          nghttp2_session_consume_stream(c->session, id, s->unconsumed);
          s->unconsumed = 0;
          c->kick();
        }
      }
    }
    done.set_value();
  });
  done.get_future().wait();
}

// One-shot: the next control session uses it; a second call before then replaces the first.
void Server::failNextSession(int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->failSession = {status, std::move(body)};
}

std::optional<FlowInfo> Server::flow(const std::string& flowID) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->flows.find(flowID);
  if (it == impl_->flows.end()) return std::nullopt;
  return it->second;
}

std::optional<FlowInfo> Server::waitFlow(const std::string& flowID, const std::function<bool(const FlowInfo&)>& pred,
                                         Duration timeout) {
  std::unique_lock lk(impl_->mu);
  std::optional<FlowInfo> out;
  impl_->cv.wait_for(lk, timeout, [&] {
    auto it = impl_->flows.find(flowID);
    if (it == impl_->flows.end() || !pred(it->second)) return false;
    out = it->second;
    return true;
  });
  return out;
}

bool Server::sendFlow(const std::string& flowID, const std::string& bytes) {
  return impl_->onFlow(flowID, [&](Impl::SConn& c, SStream& s) {
    s.out.push_back(bytes);
    c.resume(&s);
  });
}

bool Server::sendFlowPattern(const std::string& flowID, uint64_t n) {
  return impl_->onFlow(flowID, [&](Impl::SConn& c, SStream& s) {
    s.patternLeft += n;
    c.resume(&s);
  });
}

bool Server::endFlow(const std::string& flowID) {
  return impl_->onFlow(flowID, [](Impl::SConn& c, SStream& s) {
    s.endOut = true;
    c.resume(&s);
  });
}

bool Server::resetFlow(const std::string& flowID) {
  return impl_->onFlow(flowID, [](Impl::SConn& c, SStream& s) {
    nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    c.kick();
  });
}

// The count replaces any remainder rather than adding to it.
void Server::failNextFlows(int count, int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->failFlows = count;
  impl_->failFlow = {status, std::move(body)};
}

// The record goes at once; the stream mapping is erased later on the server thread, and the
// lambda's copy of impl keeps Impl alive until then.
void Server::forgetFlow(const std::string& flowID) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->flows.erase(flowID);
  }
  auto impl = impl_;
  asio::post(impl->ioc, [impl, flowID] { impl->flowStreams.erase(flowID); });
}

bool Server::sendPacketFrame(const std::string& raw) {
  return impl_->onPackets([&](Impl::SConn& c, SStream& s) {
    s.out.push_back(raw);
    c.resume(&s);
  });
}

// Prefixes a 2-byte big-endian length, e.g. a 300-byte packet starts 0x01 0x2C.
bool Server::sendPacket(const Bytes& packet) {
  std::string f;
  f.push_back(static_cast<char>(packet.size() >> 8));
  f.push_back(static_cast<char>(packet.size() & 0xff));
  f.append(packet.begin(), packet.end());
  return sendPacketFrame(f);
}

// Pops the oldest packet from any packet stream, or nothing on timeout.
std::optional<Bytes> Server::waitPacket(Duration timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->packets.empty(); })) return std::nullopt;
  Bytes p = std::move(impl_->packets.front());
  impl_->packets.pop_front();
  return p;
}

bool Server::endPacketStream() {
  return impl_->onPackets([](Impl::SConn& c, SStream& s) {
    s.endOut = true;
    c.resume(&s);
  });
}

}  // namespace testegress
