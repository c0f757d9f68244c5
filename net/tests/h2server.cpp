#include "h2server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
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
#include <fmt/format.h>

namespace h2test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// A deterministic 64-bit mixer, so pattern output depends only on the byte position.
uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Lowercase hex, two digits per byte, with the high nibble first.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Returns the value of the first "key=value" pair in the query, without percent-decoding. For
// "/bulk?bytes=10&x=1" and key "bytes" it returns "10". Key "byte" finds nothing, because the
// match needs the "=". The result is empty when there is no query or no such key.
std::string queryParam(const std::string& path, const std::string& key) {
  auto q = path.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest(path);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    if (part.starts_with(key + "=")) return std::string(part.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// The from_chars result is ignored. An empty string, a non-numeric string or an out-of-range value
// leaves v at 0, and "12x" gives 12.
uint64_t toU64(const std::string& s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

enum class Kind { Echo, Bulk, Sink, Slow, Fixed, Hold, Reset, GoAway, GoAwayGraceful, NotFound };

struct SStream {
  int32_t id = 0;
  std::string method, path, xtest;
  Kind kind = Kind::NotFound;
  bool reqEnded = false;
  bool deferred = false;
  bool responded = false;
  // backlogFront is the offset already sent within the front chunk.
  std::deque<std::string> backlog;  // echo data not yet sent back
  std::size_t backlogFront = 0;
  uint64_t bulkOff = 0, bulkLen = 0;
  std::string fixed;
  std::size_t fixedOff = 0;
  // Owned by this stream and freed in the destructor. It is set only for /sink.
  EVP_MD_CTX* sha = nullptr;
  uint64_t sinkBytes = 0;
  uint64_t unconsumed = 0;  // /slow bytes held back
  std::optional<uint32_t> resetAfterHead;
  ~SStream() {
    if (sha) EVP_MD_CTX_free(sha);
  }
};

}  // namespace

// The byte at absolute position pos is byte pos%8, counting from the low end, of mix(pos/8). Any
// slice can therefore be regenerated from its offset alone. For example, offset 10 starts with
// byte 2 of mix(1).
void pattern(uint64_t offset, char* out, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    uint64_t pos = offset + i;
    uint64_t w = mix(pos / 8);
    std::size_t b = pos % 8;
    for (; b < 8 && i < n; ++b, ++i) out[i] = static_cast<char>((w >> (8 * b)) & 0xff);
  }
}

// The SHA-256 of the first n pattern bytes, hashed in 1 MiB chunks. It equals the digest of a
// /bulk body of n bytes.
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

struct H2Server::Impl {
  ServerOptions opts;
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no connection has work. The destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> slowBytes{0};
  bool slowReleased = false;  // touched on the server thread only

  struct SConn;
  // Each connection is kept alive by its own coroutines through shared_from_this. This list is
  // only used to reach connections from the destructor and releaseSlowReaders, and expired entries
  // are not removed.
  std::vector<std::weak_ptr<SConn>> conns;

  struct SConn : std::enable_shared_from_this<SConn> {
    SConn(Impl* srv, tcp::socket s) : impl(srv), stream(std::move(s), srv->tls), wake(srv->ioc) {
      // The timer never expires by itself. A wait on it ends only when kick() or close() cancels
      // it.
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
    bool closing = false;  // GOAWAY sent: close once every stream is done
    bool dead = false;
    // DATA bytes received during one nghttp2_session_mem_recv call. They are returned to the
    // connection window afterwards, because automatic window updates are turned off.
    std::size_t connConsume = 0;

    // Cancelling the timer wakes writeLoop so it asks nghttp2 for output again.
    void kick() { wake.cancel(); }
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
    void resume(SStream* s) {
      // nghttp2_session_resume_data is called only for a stream this code deferred. Every call
      // still kicks the writer.
      if (s->deferred) {
        s->deferred = false;
        nghttp2_session_resume_data(session, s->id);
      }
      kick();
    }

    // nghttp2's data source callback for every response body. It returns a byte count, sets EOF,
    // or returns NGHTTP2_ERR_DEFERRED until resume() is called.
    static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(id);
      if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      switch (s->kind) {
        case Kind::Echo: {
          std::size_t n = 0;
          // Copies across chunk boundaries. For example, length 10 with chunks of 6 and 8 bytes
          // takes all 6 from the first chunk and 4 from the second.
          while (n < length && !s->backlog.empty()) {
            auto& f = s->backlog.front();
            std::size_t k = std::min(length - n, f.size() - s->backlogFront);
            std::memcpy(buf + n, f.data() + s->backlogFront, k);
            n += k;
            s->backlogFront += k;
            if (s->backlogFront == f.size()) {
              s->backlog.pop_front();
              s->backlogFront = 0;
            }
          }
          // Request bytes are released only once they are on their way back.
          if (n > 0) nghttp2_session_consume_stream(session, id, n);
          if (n > 0) return static_cast<ssize_t>(n);
          // EOF is sent only once the backlog is empty and the request has ended.
          if (s->reqEnded) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
          }
          // The stream resumes when onData queues more bytes or requestEnded marks the request
          // ended.
          s->deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        }
        case Kind::Bulk: {
          // Serves the next slice of the pattern. bulkLen 0 yields EOF on the first call.
          std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(length, s->bulkLen - s->bulkOff));
          pattern(s->bulkOff, reinterpret_cast<char*>(buf), n);
          s->bulkOff += n;
          if (s->bulkOff == s->bulkLen) *flags |= NGHTTP2_DATA_FLAG_EOF;
          return static_cast<ssize_t>(n);
        }
        // These kinds never produce body bytes, so the response stays open until a reset, a GOAWAY
        // or the connection ends.
        case Kind::Slow:
        case Kind::Hold:
        case Kind::Reset:
          s->deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        // Fixed bodies: /hello, /status/N, 404, /goaway-graceful and a finished /sink.
        default: {
          std::size_t n = std::min(length, s->fixed.size() - s->fixedOff);
          std::memcpy(buf, s->fixed.data() + s->fixedOff, n);
          s->fixedOff += n;
          if (s->fixedOff == s->fixed.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
          return static_cast<ssize_t>(n);
        }
      }
    }

    void respond(SStream* s, int status, std::vector<std::pair<std::string, std::string>> extra = {},
                 bool body = true) {
      // Only the first response on a stream is submitted; later calls return at once.
      if (s->responded) return;
      s->responded = true;
      std::string st = std::to_string(status);
      std::vector<std::pair<std::string, std::string>> h{{":status", st}};
      for (auto& e : extra) h.push_back(std::move(e));
      // The nva entries point into h, which outlives this call, and nghttp2 copies the pairs while
      // submitting.
      std::vector<nghttp2_nv> nva;
      for (auto& [k, v] : h)
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
      nghttp2_data_provider dp{};
      dp.read_callback = &SConn::readBody;
      // Without a data provider, the headers end the stream.
      nghttp2_submit_response(session, s->id, nva.data(), nva.size(), body ? &dp : nullptr);
      kick();
    }

    void fixedResponse(SStream* s, int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
      s->kind = Kind::Fixed;
      s->fixed = std::move(body);
      respond(s, status, std::move(extra));
    }

    // The request head is complete: pick the route.
    void route(SStream* s) {
      const std::string& p = s->path;
      std::string base = p.substr(0, p.find('?'));
      if (base == "/echo") {
        s->kind = Kind::Echo;
        respond(s, 200);
      } else if (base == "/bulk") {
        s->kind = Kind::Bulk;
        // A missing or bad bytes value gives 0, which means an empty body with content-length 0.
        s->bulkLen = toU64(queryParam(p, "bytes"));
        respond(s, 200, {{"content-length", std::to_string(s->bulkLen)}});
      } else if (base == "/sink") {
        s->kind = Kind::Sink;
        // No response yet. The digest and byte count are sent once the request ends.
        s->sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(s->sha, EVP_sha256(), nullptr);
      } else if (base == "/slow") {
        s->kind = Kind::Slow;
        // The headers go out, but the request body is held unconsumed, so the client's
        // flow-control window fills until releaseSlowReaders.
        respond(s, 200);
      } else if (base == "/reset") {
        s->kind = Kind::Reset;
        uint32_t code = static_cast<uint32_t>(toU64(queryParam(p, "code")));
        if (queryParam(p, "after") == "head") {
          // nghttp2 may send a queued RST_STREAM ahead of the HEADERS: reset
          // only once the head is on its way (onFrameSend).
          s->resetAfterHead = code;
          respond(s, 200);
        } else {
          // Without after=head, the stream is reset before any response.
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, code);
          kick();
        }
      } else if (base == "/goaway") {
        s->kind = Kind::GoAway;
        // Ends the session with a GOAWAY carrying the requested code. writeLoop closes the
        // connection once nothing is left to send.
        nghttp2_session_terminate_session(session, static_cast<uint32_t>(toU64(queryParam(p, "code"))));
        closing = true;
        kick();
      } else if (base == "/goaway-graceful") {
        fixedResponse(s, 200, "bye");
        // The last stream id is this stream's, so this request still completes with "bye". closing
        // then ends the connection once every stream is done.
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR, nullptr, 0);
        closing = true;
      } else if (base == "/hello") {
        std::vector<std::pair<std::string, std::string>> extra;
        if (!s->xtest.empty()) extra.emplace_back("x-test-echo", s->xtest);
        fixedResponse(s, 200, "hello", std::move(extra));
      } else if (base.starts_with("/status/")) {
        // substr(8) skips "/status/". For example, "/status/503" answers 503 with the body "status
        // 503".
        int st = static_cast<int>(toU64(base.substr(8)));
        fixedResponse(s, st, fmt::format("status {}", st));
      } else {
        fixedResponse(s, 404, "not found");
      }
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto* c = static_cast<SConn*>(user);
      // Only request HEADERS open a stream; trailers and other header blocks are ignored.
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto s = std::make_unique<SStream>();
        s->id = f->hd.stream_id;
        c->streams[s->id] = std::move(s);
      }
      return 0;
    }
    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(f->hd.stream_id);
      // Only :path, :method and x-test are kept. Headers on unknown streams are ignored.
      if (!s) return 0;
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":path") s->path = v;
      if (n == ":method") s->method = v;
      if (n == "x-test") s->xtest = v;
      return 0;
    }
    void requestEnded(SStream* s) {
      s->reqEnded = true;
      // For echo, resuming lets readBody send EOF once the backlog drains.
      if (s->kind == Kind::Echo) resume(s);
      if (s->kind == Kind::Sink) {
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(s->sha, md, &len);
        // The body is "<bytes> <sha256 hex>", for example "0 " followed by the empty-input digest.
        fixedResponse(s, 200, fmt::format("{} {}", s->sinkBytes, hex(md, len)));
      }
    }
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(f->hd.stream_id);
      if (!s) return 0;
      // A HEADERS frame with END_STREAM first routes and then ends the request, so the kind chosen
      // by route decides what requestEnded does.
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) c->route(s);
      s = c->find(f->hd.stream_id);
      if (s && (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
          (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
        c->requestEnded(s);
      return 0;
    }
    static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
      auto* c = static_cast<SConn*>(user);
      // Counted for every DATA chunk, even on unknown streams, so the connection window is always
      // replenished.
      c->connConsume += len;
      auto* s = c->find(id);
      if (!s) return 0;
      // The stream window is released per kind. Echo releases in readBody once the bytes go back
      // out. Sink and others release at once. Slow releases only after releaseSlowReaders.
      switch (s->kind) {
        case Kind::Echo:
          s->backlog.emplace_back(reinterpret_cast<const char*>(data), len);
          c->resume(s);
          break;
        case Kind::Sink:
          EVP_DigestUpdate(s->sha, data, len);
          s->sinkBytes += len;
          nghttp2_session_consume_stream(session, id, len);
          break;
        case Kind::Slow:
          c->impl->slowBytes += len;
          if (c->impl->slowReleased)
            nghttp2_session_consume_stream(session, id, len);
          else
            s->unconsumed += len;
          break;
        default: nghttp2_session_consume_stream(session, id, len); break;
      }
      return 0;
    }
    static int onFrameSend(nghttp2_session* session, const nghttp2_frame* f, void* user) {
      auto* c = static_cast<SConn*>(user);
      auto* s = c->find(f->hd.stream_id);
      // The reset is submitted after the HEADERS frame has actually been sent, and only once.
      if (s && f->hd.type == NGHTTP2_HEADERS && s->resetAfterHead) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, *s->resetAfterHead);
        s->resetAfterHead.reset();
      }
      return 0;
    }
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
      auto* c = static_cast<SConn*>(user);
      // Erasing the stream also frees its digest context through the SStream destructor.
      c->streams.erase(id);
      return 0;
    }

    bool init() {
      nghttp2_session_callbacks* cbs = nullptr;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &SConn::onBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &SConn::onHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &SConn::onFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &SConn::onData);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &SConn::onStreamClose);
      nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &SConn::onFrameSend);
      nghttp2_option* opt = nullptr;
      nghttp2_option_new(&opt);
      // With automatic window updates off, the consume calls in this file decide when the peer may
      // send more.
      nghttp2_option_set_no_auto_window_update(opt, 1);
      int rv = nghttp2_session_server_new2(&session, cbs, this, opt);
      nghttp2_option_del(opt);
      nghttp2_session_callbacks_del(cbs);
      if (rv != 0) return false;
      // The SETTINGS frame is only queued here; writeLoop sends it.
      nghttp2_settings_entry iv[] = {
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, impl->opts.maxConcurrentStreams},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, impl->opts.initialWindow},
      };
      nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
      return true;
    }

    bool finished() const {
      // A connection is done when nghttp2 wants neither to read nor to write. After a GOAWAY, it
      // is also done once every stream has closed and nothing is left to send.
      return (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) ||
             (closing && streams.empty() && !nghttp2_session_want_write(session));
    }

    asio::awaitable<void> run() {
      // Holds the connection alive for as long as this coroutine runs.
      auto self = shared_from_this();
      boost::system::error_code ec;
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !init()) {
        close();
        co_return;
      }
      if (impl->opts.blackHole) {
        // Keeps the connection open and silent: no SETTINGS, no PING answers.
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      asio::co_spawn(impl->ioc, writeLoop(), asio::detached);
      std::vector<uint8_t> buf(64 * 1024);
      while (!dead) {
        std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (dead) break;
        // Bytes that arrived before an error are processed before the connection is closed.
        if (n > 0) {
          if (nghttp2_session_mem_recv(session, buf.data(), n) < 0) {
            close();
            break;
          }
          // Returns the window for all DATA read in this batch in one call.
          if (connConsume) nghttp2_session_consume_connection(session, connConsume);
          connConsume = 0;
          kick();
        }
        if (ec) {
          close();
          break;
        }
      }
    }

    asio::awaitable<void> writeLoop() {
      auto self = shared_from_this();
      std::string out;
      while (!dead) {
        out.clear();
        // Batches output up to about 256 KiB per write. The last chunk may take it past the limit.
        while (out.size() < 256 * 1024) {
          const uint8_t* p = nullptr;
          ssize_t n = nghttp2_session_mem_send(session, &p);
          if (n <= 0) break;
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
        if (out.empty()) {
          // Nothing to send and nothing left to do closes the connection. Otherwise the loop waits
          // for a kick.
          if (finished()) {
            close();
            co_return;
          }
          boost::system::error_code ec;
          // Cancellation is the wake signal, so the error is ignored.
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

  asio::awaitable<void> acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Accept errors are retried until the destructor closes the acceptor.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      accepted++;
      auto c = std::make_shared<SConn>(this, std::move(sock));
      conns.push_back(c);
      asio::co_spawn(ioc, c->run(), asio::detached);
    }
  }
};

H2Server::H2Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<H2Server>> H2Server::start(ServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  boost::system::error_code ec;
  impl->tls.use_certificate_chain_file(impl->opts.certFile, ec);
  if (!ec) impl->tls.use_private_key_file(impl->opts.keyFile, ssl::context::pem, ec);
  if (ec) return common::fail("h2 test server certificate: " + ec.message());
  // nghttp2_select_next_protocol returns 1 only when h2 is chosen. A client offering only http/1.1
  // gets no ALPN answer, and the handshake continues without one.
  SSL_CTX_set_alpn_select_cb(
      impl->tls.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        if (nghttp2_select_next_protocol(const_cast<unsigned char**>(out), outlen, in, inlen) != 1)
          return SSL_TLSEXT_ERR_NOACK;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  // Port 0 asks for an ephemeral port, which is read back after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec) return common::fail("h2 test server listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->ioc, impl->acceptLoop(), asio::detached);
  Impl* p = impl.get();
  // p stays valid because the destructor joins this thread before Impl is freed.
  impl->thread = std::thread([p] { p->ioc.run(); });
  return std::unique_ptr<H2Server>(new H2Server(std::move(impl)));
}

H2Server::~H2Server() {
  std::promise<void> closed;
  // Closing runs on the server thread, and the wait keeps closed alive until the posted handler
  // has used it.
  asio::post(impl_->ioc, [p = impl_.get(), &closed] {
    boost::system::error_code ec;
    p->acceptor.close(ec);
    for (auto& w : p->conns)
      if (auto c = w.lock()) c->close();
    closed.set_value();
  });
  closed.get_future().wait();
  // Dropping the work guard and stopping the context lets run() return, so the join cannot hang.
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t H2Server::port() const { return impl_->port; }
std::string H2Server::origin() const { return fmt::format("https://localhost:{}", port()); }
uint64_t H2Server::connectionsAccepted() const { return impl_->accepted.load(); }
uint64_t H2Server::slowBytesReceived() const { return impl_->slowBytes.load(); }

void H2Server::releaseSlowReaders() {
  // Runs asynchronously and does not wait. After the flag is set, later /slow data is consumed on
  // arrival, bytes already held are released here, and the kick sends the resulting WINDOW_UPDATE
  // frames.
  asio::post(impl_->ioc, [p = impl_.get()] {
    p->slowReleased = true;
    for (auto& w : p->conns) {
      auto c = w.lock();
      if (!c || c->dead) continue;
      for (auto& [id, s] : c->streams) {
        if (s->kind == Kind::Slow && s->unconsumed > 0) {
          nghttp2_session_consume_stream(c->session, id, s->unconsumed);
          s->unconsumed = 0;
        }
      }
      c->kick();
    }
  });
}

}  // namespace h2test
