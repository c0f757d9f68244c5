/*
 * Runs HTTP/3 over QUIC, using ngtcp2 for transport, GnuTLS for TLS and the nghttp3 QPACK decoder,
 * for a single request per connection; a 2xx answer turns the connection into a session that
 * carries HTTP datagrams prefixed with the request's quarter stream id. Received UDP packets go
 * from recvmmsg through onPacket into ngtcp2, whose callbacks reach onStreamData, onControlFrame,
 * onRequestFrame and onDatagram. Outgoing datagrams are queued from any thread in a ring guarded
 * by mu_; writeOut, posted to the executor, fills packets from streams, then datagrams, then bare
 * transport packets, and flushTx sends them with sendmmsg and UDP segmentation offload. armTimer
 * drives ngtcp2's expiry, and finish ends everything once, recording the cause. dialWithHooks
 * builds a client Conn on its own connected socket and waits for the final response, while
 * Listener routes packets on one shared socket to server Conns by destination connection id.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/asio.h"
#include "h3/frames.h"
#include "h3/h3.h"
#include "internal.h"

namespace h3 {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Context;
using common::Error;
using common::ErrorKind;
using common::Result;
using common::Status;

// Compares names exactly, case included, and returns the first match; a header that is present
// with an empty value reads the same as one that is absent.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

namespace {

// Each packet slot in txBuf_ is this wide, so writeOut caps every packet at it and sendClose uses
// it for its stack buffer.
constexpr size_t kPktBuf = 1500;    // our packets stay at or under 1452 bytes
// Packets per sendmmsg, and so at most per segmentation-offload message. 64
// carried far less through the relay in the benchmark (16-420 Mbit/s against
// 690), with no socket dropping anything.
constexpr size_t kTxBatch = 32;
// Advertised so that peers send no UDP payload longer than one receive slot of rxBuf_.
constexpr size_t kRxBuf = 2048;     // advertised as max_udp_payload_size
constexpr size_t kRxBatch = 32;     // packets per recvmmsg
// 32 packets times 8 rounds: at most 256 packets are read per wake-up before writeOut runs and the
// wait is re-armed, so other work on the executor gets a turn.
constexpr size_t kRxRounds = 8;     // batches per wake-up before yielding
// The listener passes this length to ngtcp2_pkt_decode_version_cid, which needs it to find the
// destination id in short-header packets.
constexpr size_t kCidLen = 18;
// Advertised as max_datagram_frame_size; updateMaxPayload also never lets a peer's larger value
// raise the limit above 65535.
constexpr uint64_t kMaxDatagramFrame = 65535;
// Short header (1 + cid + packet number), AEAD tag, DATAGRAM type and length.
constexpr size_t kPacketOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 2;
// Server packet size; with the 44-byte overhead it leaves 1408 bytes for a datagram's quarter
// stream id and payload.
constexpr size_t kMaxPacketSize = 1452;
// TLS 1.3 only, with the listed AEADs and groups; middlebox compatibility mode is off because
// QUIC's TLS handshake does not use it.
const char* const kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 timestamps are nanoseconds since the steady_clock epoch; armTimer turns an expiry back
// into a steady_timer time point, so both sides must use this same clock.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Every random value here (connection ids, reset tokens, ngtcp2's rand callback) comes from
// GnuTLS's RNG; its return status is not checked.
void randomBytes(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Our connection ids are always kCidLen (18) random bytes.
ngtcp2_cid randomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  randomBytes(cid.data, kCidLen);
  return cid;
}

// Raw id bytes become a std::string so they can key the listener's unordered_map and be stored in
// Conn::cids.
std::string cidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

bool is2xx(int status) { return status >= 200 && status < 300; }

// Owns one GnuTLS credentials handle; held through shared_ptr by the creator and by every Conn, so
// it outlives every TLS session that references it.
struct Creds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// The trust the rest of the tree uses: SSL_CERT_FILE / SSL_CERT_DIR when
// set, the system's roots otherwise. Read here, not through the agent's
// configuration: the variables are OpenSSL's own convention (the TCP dialer
// gets them inside SSL_CTX_set_default_verify_paths), GnuTLS has no such
// default, and this package also serves programs that have no agent config.
Result<std::shared_ptr<Creds>> clientCreds() {
  auto c = std::make_shared<Creds>();
  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return common::fail("h3: no TLS credentials");
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // custom becomes true if either variable is non-empty; an empty value counts as unset, and when
  // both are set both are loaded.
  bool custom = false;
  if (file && *file) {
    custom = true;
    if (int rv = gnutls_certificate_set_x509_trust_file(c->cred, file, GNUTLS_X509_FMT_PEM); rv < 0)
      return common::fail(fmt::format("h3: load {}: {}", file, gnutls_strerror(rv)));
  }
  if (dir && *dir) {
    custom = true;
    if (int rv = gnutls_certificate_set_x509_trust_dir(c->cred, dir, GNUTLS_X509_FMT_PEM); rv < 0)
      return common::fail(fmt::format("h3: load {}: {}", dir, gnutls_strerror(rv)));
  }
  // The system roots are loaded only when neither variable was given, so a set variable replaces
  // them rather than adding to them.
  if (!custom) gnutls_certificate_set_x509_system_trust(c->cred);
  return c;
}

// Loads the certificate chain and key, both PEM; any load error is reported with the certificate
// path.
Result<std::shared_ptr<Creds>> serverCreds(const std::string& certFile, const std::string& keyFile) {
  auto c = std::make_shared<Creds>();
  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return common::fail("h3: no TLS credentials");
  if (int rv = gnutls_certificate_set_x509_key_file(c->cred, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0)
    return common::fail(fmt::format("h3: load {}: {}", certFile, gnutls_strerror(rv)));
  return c;
}

// Copies asio's native sockaddr into storage that was zeroed first, so the bytes past ep.size()
// hold zeros.
void toSockaddr(const udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

// The copy is clamped to the storage size, and resize then records the address length reported by
// recvmmsg.
udp::endpoint fromSockaddr(const sockaddr_storage& sa, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &sa, std::min<size_t>(len, sizeof(sockaddr_storage)));
  ep.resize(len);
  return ep;
}

// Outgoing bytes of one stream; idx and off mark how much ngtcp2 has accepted. Accepted chunks are
// not popped, because ngtcp2 may still point into them for retransmission.
struct OutStream {
  std::deque<std::string> chunks;  // never modified once queued: ngtcp2 keeps pointers until acked
  size_t idx = 0;
  size_t off = 0;
  bool fin = false;
  bool finSent = false;
  bool blocked = false;

  // Example: with every chunk consumed but fin set and finSent false, this stays true, so writeOut
  // sends a bare FIN through the else branch.
  bool pending() const { return !blocked && (idx < chunks.size() || (fin && !finSent)); }
  // Advances over accepted bytes across chunk boundaries: chunks of 10 and 5 with off 8 and n 4
  // give off 12, then idx 1 with off 2. A negative n, such as nd left at -1, changes nothing, and
  // FIN counts as sent only once every chunk is consumed.
  void consume(ngtcp2_ssize n, bool finFlag) {
    if (n < 0) return;
    off += static_cast<size_t>(n);
    while (idx < chunks.size() && off >= chunks[idx].size()) {
      off -= chunks[idx].size();
      ++idx;
    }
    if (finFlag && idx == chunks.size()) finSent = true;
  }
};

// Parse state of one incoming unidirectional stream: its type varint is collected in typeBuf until
// complete, and ignore marks streams of unknown type whose later data is dropped.
struct InStream {
  bool typed = false;
  uint64_t type = 0;
  std::string typeBuf;
  FrameReader reader{16384};
  bool ignore = false;
};

}  // namespace

// Forward declaration.
class Listener;

// One QUIC connection with its one request, playing the client or the server role according to
// server_. ngtcp2, the stream maps and the flags are touched only on ex_; the Session calls that
// may come from other threads go through mu_, atomics or a post to ex_.
class Conn final : public Session, public std::enable_shared_from_this<Conn> {
 public:
  // txBuf_ holds kTxBatch packet slots of kPktBuf bytes each; ref_ lets the ngtcp2 crypto
  // callbacks get from the GnuTLS session pointer back to conn_.
  Conn(asio::any_io_executor ex, bool server, std::shared_ptr<udp::socket> sock, detail::Hooks hooks)
      : ex_(std::move(ex)),
        server_(server),
        sock_(std::move(sock)),
        hooks_(std::move(hooks)),
        timer_(ex_),
        stateTimer_(ex_),
        txBuf_(new uint8_t[kTxBatch * kPktBuf]),
        ring_(kSendQueueDatagrams) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }

  // The QPACK stream context goes before its decoder, and conn_ before the TLS session it uses as
  // its native handle.
  ~Conn() override {
    if (qsctx_) nghttp3_qpack_stream_context_del(qsctx_);
    if (qdec_) nghttp3_qpack_decoder_del(qdec_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }

  // ---- Session ----

  Status sendDatagram(std::span<const uint8_t> payload) override { return enqueue(payload, false, false); }
  // All or nothing: either every payload is queued or, when the ring lacks room, every one is
  // counted as dropped.
  Status sendDatagrams(std::span<const std::span<const uint8_t>> payloads) override {
    return enqueue(payloads, false, false);
  }
  // Urgent sends may also fill the last kUrgentSendSlots slots, which ordinary sends leave free.
  Status sendUrgentDatagram(std::span<const uint8_t> payload) override { return enqueue(payload, false, true); }

  // Skips the size check against maxPayload_ and the quarter stream id prefix that writeOut adds
  // to other slots.
  Status enqueueRaw(std::span<const uint8_t> frame) { return enqueue(frame, true, false); }

  // Each pass checks the queue, then the session's end, then ctx, all under mu_. Queued datagrams
  // are still returned after the session ended. Otherwise it installs a waker and sleeps on a
  // timer that onDatagram or finish brings forward; the wait's error is ignored and the loop
  // checks again.
  asio::awaitable<Result<std::vector<uint8_t>>> receiveDatagram(Context ctx) override {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> timer;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!rxQueue_.empty()) {
          auto v = std::move(rxQueue_.front());
          rxQueue_.pop_front();
          co_return v;
        }
        // Only reached once the queue is empty, so datagrams that arrived before the end are all
        // delivered first.
        if (cause_) co_return std::unexpected(*cause_);
        if (auto e = ctx.err()) co_return std::unexpected(*e);
        // The timer is shared with the waker, so a waker called after this coroutine is gone still
        // refers to a live timer.
        if (!timer) timer = std::make_shared<asio::steady_timer>(ex);
        timer->expires_at(asio::steady_timer::time_point::max());
        // Expiring (rather than cancelling) also covers a wake-up that runs
        // before the wait below has started.
        waker_ = [timer, ex] {
          asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
        };
      }
      // Cancelling ctx aborts the wait; the next pass then returns ctx's error.
      common::CancelBinding cb(ctx, ex);
      boost::system::error_code ec;
      co_await timer->async_wait(
          asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    }
  }

  // Runs on the executor, where onDatagram also runs, so no datagram arrives between draining the
  // queue and installing the sink. Queued datagrams reach the sink first, in arrival order.
  void setDatagramSink(DatagramSink sink) override {
    asio::post(ex_, [self = shared_from_this(), sink = std::move(sink)]() mutable {
      std::deque<std::vector<uint8_t>> queued;
      {
        std::lock_guard lk(self->mu_);
        queued.swap(self->rxQueue_);
      }
      // Delivered without updating the received counters, which onDatagram already bumped when it
      // queued them.
      for (const auto& d : queued) sink(d);
      self->sink_ = std::move(sink);
    });
  }

  // Closes with application code 0 on the executor; a call after the session finished does
  // nothing, since closeWith returns at once.
  void close() override {
    asio::post(ex_, [self = shared_from_this()] {
      self->closeWith(0, Error::wrap("h3 session closed", common::canceledError()));
    });
  }

  // Cancelled by finish with the session's cause.
  Context done() const override { return doneCtl_.first; }
  int status() const override { return status_.load(); }
  const Request& request() const override { return request_; }

  // Relaxed loads of separate atomics: each field is current on its own, but together they are not
  // one consistent snapshot.
  SessionStats stats() const override {
    SessionStats s;
    s.datagramsSent = dgSent_.load(std::memory_order_relaxed);
    s.datagramsReceived = dgReceived_.load(std::memory_order_relaxed);
    s.sendDropped = sendDropped_.load(std::memory_order_relaxed);
    s.receiveDropped = receiveDropped_.load(std::memory_order_relaxed);
    s.bytesSent = bytesSent_.load(std::memory_order_relaxed);
    s.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
    s.lastPacketAt = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastPacketAt_.load(std::memory_order_relaxed)));
    return s;
  }

  // Zero until the session is established and again after finish.
  size_t maxDatagramPayload() const override { return maxPayload_.load(); }

  // ---- set-up ----

  Status initClient(const ClientConfig& cfg, const std::string& host, const std::shared_ptr<Creds>& creds,
                    Request req) {
    // The request is kept and sent later by sendRequest, once the server's SETTINGS have arrived.
    creds_ = creds;
    request_ = std::move(req);
    // The client socket is already connected, so remote_endpoint names the server; path_ points
    // into this Conn's own sockaddr fields.
    setPath(sock_->local_endpoint(), sock_->remote_endpoint());
    ngtcp2_cid dcid = randomCid(), scid = randomCid();
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowTs();
    // Capped at kPktBuf so that every packet fits its slot in txBuf_.
    s.max_tx_udp_payload_size = std::min(cfg.initialPacketSize, kPktBuf);
    // Packets of that size from the first one on, not 1200 until probed.
    s.no_tx_udp_payload_size_shaping = 1;
    // Path MTU discovery is off, so the packet size stays the configured one.
    s.no_pmtud = 1;
    // ngtcp2 durations are nanoseconds; handshakeTimeout, idleTimeout and keepAlive are passed as
    // their raw counts.
    s.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshakeTimeout.count());
    s.rand_ctx.native_handle = nullptr;
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // The server may open no bidirectional streams; 100 unidirectional ones leave room for its
    // control and QPACK streams and for stream types we ignore.
    p.initial_max_streams_bidi = 0;
    p.initial_max_streams_uni = 100;
    p.initial_max_stream_data_bidi_local = 256 * 1024;
    p.initial_max_stream_data_uni = 64 * 1024;
    // Connection and stream windows are modest because onStreamData hands the credit back as soon
    // as data arrives.
    p.initial_max_data = 1024 * 1024;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idleTimeout.count());
    p.max_datagram_frame_size = kMaxDatagramFrame;
    p.max_udp_payload_size = kRxBuf;
    ngtcp2_callbacks cb = callbacks();
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
        rv != 0)
      return common::fail(fmt::format("h3: {}", ngtcp2_strerror(rv)));
    // QUIC carries no EndOfEarlyData message, so GnuTLS must not expect one.
    if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return common::fail("h3: TLS init");
    if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return common::fail("h3: TLS priorities");
    if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return common::fail("h3: TLS configure");
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds_->cred);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    // ALPN h3 is offered as mandatory; writeOut also checks, after the handshake, that the server
    // actually selected h3.
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    boost::system::error_code ec;
    // SNI is sent only for a DNS name, not for an IP literal, but the certificate is checked
    // against host in both cases.
    asio::ip::make_address(host, ec);
    if (ec) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, host.data(), host.size());
    gnutls_session_set_verify_cert(tls_, host.c_str(), 0);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(cfg.keepAlive.count()));
    return initQpack();
  }

  Status initServer(const ngtcp2_pkt_hd& hd, const udp::endpoint& local, const udp::endpoint& remote,
                    const std::shared_ptr<Creds>& creds, const ServerConfig& cfg, const ngtcp2_cid& scid) {
    // Built from the client's first Initial: the client's source id becomes our destination id,
    // and scid is the id the listener chose for us.
    creds_ = creds;
    setPath(local, remote);
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = nowTs();
    // The server sends packets of 1452 bytes from the start, with no shaping and no path MTU
    // discovery.
    s.max_tx_udp_payload_size = kMaxPacketSize;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // With only one bidirectional stream allowed, a client cannot open a second request;
    // onRequestStream rejects any other stream as well.
    p.initial_max_streams_bidi = 1;  // one request per connection
    p.initial_max_streams_uni = 100;
    p.initial_max_stream_data_bidi_remote = 256 * 1024;
    p.initial_max_stream_data_uni = 64 * 1024;
    p.initial_max_data = 1024 * 1024;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idleTimeout.count());
    p.max_datagram_frame_size = kMaxDatagramFrame;
    p.max_udp_payload_size = kRxBuf;
    // Echoes the client's original destination id, which a server must put in its transport
    // parameters.
    p.original_dcid = hd.dcid;
    // A fresh random reset token for each connection.
    p.stateless_reset_token_present = 1;
    randomBytes(p.stateless_reset_token, sizeof p.stateless_reset_token);
    ngtcp2_callbacks cb = callbacks();
    // hd.version lets the connection answer in the QUIC version the client chose.
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &s, &p, nullptr, this);
        rv != 0)
      return common::fail(fmt::format("h3: {}", ngtcp2_strerror(rv)));
    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return common::fail("h3: TLS init");
    if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return common::fail("h3: TLS priorities");
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return common::fail("h3: TLS configure");
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds_->cred);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return initQpack();
  }

  // Server-side links to the listener.
  std::function<void(const std::string&)> addCid;
  // All five stay empty on a client; the connection-id callbacks call addCid or removeCid only
  // when it is set.
  std::function<void(const std::string&)> removeCid;
  std::function<void()> onFinish;
  RequestHandler onRequest;
  SessionHandler onSession;
  // onFinish erases every key in this list; keys that removeCid already dropped are erased again,
  // which leaves the map unchanged.
  std::vector<std::string> cids;  // every key the listener routes to this connection

  // Starts the client's receive loop, which keeps this Conn alive through its handler until finish
  // closes the socket.
  void startClientReads() { readLoop(); }

  // One received UDP payload; call writeOut once the batch is read.
  void onPacket(const uint8_t* data, size_t len) {
    // Packets still queued in a batch after the connection finished are ignored.
    if (finished_) return;
    ngtcp2_pkt_info pi{};
    // Every packet is read with the fixed path_ set at creation, not with the address the packet
    // came from.
    int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, nowTs());
    // Any error, including the callback failures that h3Error or pendingEnd_ cause, goes to
    // failLib, which picks the cause and the close code.
    if (rv != 0) return failLib(rv);
    // Only packets that ngtcp2 read without error update the time of the last packet.
    lastPacketAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void writeOut();
  bool finished() const { return finished_; }
  bool responseFinal() const { return responseFinal_; }
  std::optional<Error> cause() const {
    std::lock_guard lk(mu_);
    return cause_;
  }

  // Returns when notifyState cancels the timer, when ctx is cancelled, or after an hour; the
  // caller re-checks state in a loop. Only one waiter can use stateTimer_.
  asio::awaitable<void> waitState(Context ctx) {
    stateTimer_.expires_after(std::chrono::hours(1));
    common::CancelBinding cb(ctx, ex_);
    boost::system::error_code ec;
    co_await stateTimer_.async_wait(
        asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }

  // Closes with an HTTP/3 (application) code, or a transport one, and ends.
  void closeWith(uint64_t appCode, Error cause) {
    // Sends CONNECTION_CLOSE with the application code when the connection is not already closing
    // or draining, then finishes with cause.
    if (finished_) return;
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, appCode, nullptr, 0);
    sendClose(cc);
    finish(std::move(cause));
  }

 private:
  // The decoder is created with zero dynamic table capacity and zero blocked streams, so a header
  // block that refers to a dynamic table fails to decode.
  Status initQpack() {
    if (nghttp3_qpack_decoder_new(&qdec_, 0, 0, nghttp3_mem_default()) != 0) return common::fail("h3: qpack");
    return {};
  }

  // path_ keeps pointers to localSa_ and remoteSa_, so it stays valid only as long as this Conn
  // does.
  void setPath(const udp::endpoint& local, const udp::endpoint& remote) {
    toSockaddr(local, localSa_, localLen_);
    toSockaddr(remote, remoteSa_, remoteLen_);
    path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localSa_);
    path_.local.addrlen = localLen_;
    path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remoteSa_);
    path_.remote.addrlen = remoteLen_;
    path_.user_data = nullptr;
  }

  // Wraps one payload as a batch of one.
  Status enqueue(std::span<const uint8_t> payload, bool raw, bool urgent) {
    return enqueue(std::span<const std::span<const uint8_t>>(&payload, 1), raw, urgent);
  }

  // Queues all the payloads or, the queue too full for all, none (each
  // counted as dropped).
  Status enqueue(std::span<const std::span<const uint8_t>> payloads, bool raw, bool urgent) {
    {
      std::lock_guard lk(mu_);
      // After finish every send fails, wrapping the recorded cause.
      if (cause_) return std::unexpected(Error::wrap("h3 session ended", *cause_));
      // maxPayload_ is 0 until the session is established, so before that any non-empty ordinary
      // payload is rejected; one oversize payload rejects the whole batch with an error.
      const size_t max = maxPayload_.load();
      for (const auto& p : payloads)
        if (!raw && p.size() > max)
          return common::fail(fmt::format("h3: datagram of {} bytes exceeds {}", p.size(), max));
      // Ordinary sends stop when count_ reaches the ring size minus kUrgentSendSlots; urgent ones
      // may take up to the full ring. A full ring counts the drop but still reports success.
      if (count_ + payloads.size() > (urgent ? ring_.size() : ring_.size() - kUrgentSendSlots)) {
        sendDropped_.fetch_add(payloads.size(), std::memory_order_relaxed);
        return {};
      }
      for (const auto& p : payloads) {
        // Producers write only past head_+count_, so they never touch the slots that writeOut is
        // reading between head and head+avail.
        auto& slot = ring_[(head_ + count_) % ring_.size()];
        slot.data.assign(p.begin(), p.end());
        slot.raw = raw;
        ++count_;
      }
    }
    // Called after mu_ is released, so the posted writeOut never waits on the producer's lock.
    postFlush();
    return {};
  }

  // One posted flush covers every datagram queued before it runs.
  void postFlush() {
    // Only one flush is pending at a time; the flag clears before writeOut runs, so a datagram
    // queued during that writeOut posts a new flush.
    if (!flushPosted_.exchange(true, std::memory_order_acq_rel))
      asio::post(ex_, [self = shared_from_this()] {
        self->flushPosted_.store(false, std::memory_order_release);
        self->writeOut();
      });
  }

  // Crypto work goes to the ngtcp2_crypto helpers; the others reach this Conn through the
  // user_data pointer that initClient and initServer pass.
  ngtcp2_callbacks callbacks() {
    ngtcp2_callbacks cb{};
    if (server_) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); };
    // New ids are random with a random reset token; on a server each one is recorded in cids and
    // added to the listener's map, so packets addressed to it reach this Conn.
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) -> int {
      cid->datalen = cidlen;
      randomBytes(cid->data, cidlen);
      randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      auto* self = static_cast<Conn*>(ud);
      if (self->addCid) {
        auto key = cidKey(cid->data, cid->datalen);
        self->cids.push_back(key);
        self->addCid(key);
      }
      return 0;
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (self->removeCid) self->removeCid(cidKey(cid->data, cid->datalen));
      return 0;
    };
    // Only sets a flag; the next writeOut checks ALPN and opens the HTTP/3 streams.
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) -> int {
      static_cast<Conn*>(ud)->handshakeDone_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                             void* ud, void*) -> int {
      return static_cast<Conn*>(ud)->onStreamData(sid, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    };
    // A full close and a reset from the peer both go to onStreamClose with the application error
    // code.
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t sid, uint64_t code, void* ud, void*) -> int {
      return static_cast<Conn*>(ud)->onStreamClose(sid, code);
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* ud, void*) -> int {
      return static_cast<Conn*>(ud)->onStreamClose(sid, code);
    };
    // More flow-control credit clears the stream's blocked mark, so pickStream offers it again.
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) -> int {
      auto* self = static_cast<Conn*>(ud);
      if (auto it = self->out_.find(sid); it != self->out_.end()) it->second.blocked = false;
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) -> int {
      return static_cast<Conn*>(ud)->onDatagram({data, len});
    };
    return cb;
  }

  // Keeps only the first HTTP/3 error; returning callback failure makes ngtcp2_conn_read_pkt fail,
  // and failLib then closes with the kept code and text.
  int h3Error(uint64_t code, std::string text) {
    if (!pendingErr_) pendingErr_ = std::make_pair(code, std::move(text));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // A malformed datagram fails the connection. Well-formed ones for another quarter stream id, or
  // from before the request stream exists, are dropped without being counted.
  int onDatagram(std::span<const uint8_t> data) {
    DatagramView dv;
    if (uint64_t e = parseDatagram(data, dv)) return h3Error(e, "malformed datagram");
    const DatagramView* d = &dv;
    // The quarter stream id is the request stream id divided by 4: the client's first
    // bidirectional stream 0 gives 0, stream 4 gives 1.
    if (reqStream_ < 0 || d->quarterStreamId != static_cast<uint64_t>(reqStream_) / 4) return 0;
    if (sink_) {
      dgReceived_.fetch_add(1, std::memory_order_relaxed);
      bytesReceived_.fetch_add(d->payload.size(), std::memory_order_relaxed);
      sink_(d->payload);
      return 0;
    }
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (rxQueue_.size() >= kReceiveQueueDatagrams) {
        receiveDropped_.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
      rxQueue_.emplace_back(d->payload.begin(), d->payload.end());
      // The waker is taken out under the lock but called outside it, and a waker is used only
      // once.
      wake = std::move(waker_);
      waker_ = nullptr;
    }
    dgReceived_.fetch_add(1, std::memory_order_relaxed);
    bytesReceived_.fetch_add(d->payload.size(), std::memory_order_relaxed);
    if (wake) wake();
    return 0;
  }

  int onStreamData(int64_t sid, std::span<const uint8_t> data, bool fin) {
    // Everything is consumed at once: give the credit back.
    ngtcp2_conn_extend_max_stream_offset(conn_, sid, data.size());
    ngtcp2_conn_extend_max_offset(conn_, data.size());
    if (ngtcp2_is_bidi_stream(sid)) return onRequestStream(sid, data, fin);
    return onUniStream(sid, data, fin);
  }

  // The stream type varint may arrive split across packets, so bytes are added one at a time until
  // readVarint can read a whole value.
  int onUniStream(int64_t sid, std::span<const uint8_t> data, bool fin) {
    auto& s = in_[sid];
    if (s.ignore) return 0;
    if (!s.typed) {
      while (!data.empty() && !s.typed) {
        s.typeBuf.push_back(static_cast<char>(data[0]));
        data = data.subspan(1);
        if (auto v = readVarint({reinterpret_cast<const uint8_t*>(s.typeBuf.data()), s.typeBuf.size()})) {
          s.typed = true;
          s.type = v->value;
        }
      }
      if (!s.typed) return 0;
      int64_t* slot = nullptr;
      switch (s.type) {
        case stream_type::kControl:
          slot = &ctrlIn_;
          break;
        case stream_type::kQpackEncoder:
          slot = &encIn_;
          break;
        case stream_type::kQpackDecoder:
          slot = &decIn_;
          break;
        // Only servers push, so a push stream sent to a server is a creation error; a client gets
        // an id error because it never raises the push limit with MAX_PUSH_ID.
        case stream_type::kPush:
          // We never allow pushes.
          return h3Error(server_ ? code::kStreamCreationError : code::kIdError, "push stream");
        default:
          // Streams of unknown or reserved type are not errors: reading stops with the
          // creation-error code and later data is dropped.
          s.ignore = true;
          ngtcp2_conn_shutdown_stream_read(conn_, sid, code::kStreamCreationError);
          return 0;
      }
      // Each critical stream type may be opened once; slots hold -1 until then.
      if (*slot >= 0) return h3Error(code::kStreamCreationError, "second critical stream");
      *slot = sid;
    }
    // A FIN on any critical stream, QPACK ones included, ends the connection.
    if (fin) return h3Error(code::kClosedCriticalStream, "critical stream closed");
    // With no dynamic table the QPACK streams carry nothing to act on, so only the control stream
    // is parsed.
    if (sid != ctrlIn_) return 0;  // QPACK streams: nothing to read with no dynamic table
    // The callback may be called with whole set to false for part of a payload; handlers that need
    // a complete frame return 0 until it is whole.
    uint64_t e = s.reader.feed(
        data,
        [](uint64_t type) {
          return type == frame::kSettings || type == frame::kGoaway || type == frame::kMaxPushId ||
                 type == frame::kCancelPush;
        },
        [this](uint64_t type, std::span<const uint8_t> payload, bool whole) -> uint64_t {
          return onControlFrame(type, payload, whole);
        });
    if (e) return h3Error(e, "control stream");
    return 0;
  }

  // The first control frame must be SETTINGS, acted on only once whole. A client also fails when
  // the server advertises HTTP datagrams without accepting QUIC DATAGRAM frames. notifyState wakes
  // the dial loop.
  uint64_t onControlFrame(uint64_t type, std::span<const uint8_t> payload, bool whole) {
    if (!settingsSeen_) {
      if (type != frame::kSettings) return code::kMissingSettings;
      if (!whole) return 0;
      Settings s;
      if (uint64_t e = parseSettings(payload, s)) return e;
      settingsSeen_ = true;
      peerSettings_ = s;
      if (!server_ && s.h3Datagram == 1 && ngtcp2_conn_get_remote_transport_params(conn_)->max_datagram_frame_size == 0)
        return code::kSettingsError;
      notifyState();
      return 0;
    }
    // After SETTINGS, a second SETTINGS and any DATA, HEADERS or PUSH_PROMISE frame on the control
    // stream are errors.
    switch (type) {
      case frame::kSettings:
      case frame::kData:
      case frame::kHeaders:
      case frame::kPushPromise:
        return code::kFrameUnexpected;
      // MAX_PUSH_ID is only valid from client to server, so a client that receives one fails.
      case frame::kMaxPushId:
        if (!server_) return code::kFrameUnexpected;
        [[fallthrough]];
      case frame::kGoaway:
      case frame::kCancelPush: {
        if (!whole) return 0;
        auto v = readVarint(payload);
        // The payload must be exactly one varint: an empty payload or one with trailing bytes is a
        // frame error.
        if (!v || v->length != payload.size()) return code::kFrameError;
        return 0;  // nothing to stop: one request per connection
      }
      default:
        // Frame types reserved from HTTP/2 are errors; other unknown types are skipped.
        if (frame::isReservedHttp2(type)) return code::kFrameUnexpected;
        return 0;
    }
  }

  // A server takes the first bidirectional stream as the request and rejects any later one; a
  // client reads only its own request stream.
  int onRequestStream(int64_t sid, std::span<const uint8_t> data, bool fin) {
    if (server_) {
      if (reqStream_ < 0 && !requestSeen_) {
        reqStream_ = sid;
      } else if (sid != reqStream_) {
        // Both directions of the extra stream are shut down with REQUEST_REJECTED.
        ngtcp2_conn_shutdown_stream(conn_, sid, 0x10b);  // H3_REQUEST_REJECTED
        return 0;
      }
    } else if (sid != reqStream_) {
      return 0;
    }
    uint64_t e = reqReader_.feed(
        data, [](uint64_t type) { return type == frame::kHeaders || type == frame::kPushPromise; },
        [this](uint64_t type, std::span<const uint8_t> payload, bool whole) -> uint64_t {
          return onRequestFrame(type, payload, whole);
        });
    if (e) return h3Error(e, "request stream");
    // A FIN in the middle of a frame is a frame error. A FIN on an established session, or on a
    // server's stream before any request headers, ends the session quietly with code 0.
    if (fin) {
      if (reqReader_.midFrame()) return h3Error(code::kFrameError, "truncated frame");
      if (established_ || (server_ && !requestSeen_)) {
        pendingEnd_ = Error::withCode("h3: request stream ended by peer", ErrorKind::ConnectionClosed, 0);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    return 0;
  }

  // DATA is allowed only after HEADERS and is skipped. A second HEADERS on the server, or HEADERS
  // after the client's final response, is a trailer and is skipped; 1xx responses leave
  // headersSeen_ unset, so the next HEADERS is still read.
  uint64_t onRequestFrame(uint64_t type, std::span<const uint8_t> payload, bool whole) {
    switch (type) {
      case frame::kData:
        if (!headersSeen_) return code::kFrameUnexpected;
        return 0;  // ignored: nothing travels in DATA here
      case frame::kHeaders: {
        if (!whole) return 0;
        Fields fields;
        if (uint64_t e = decodeFields(payload, fields)) return e;
        if (headersSeen_ && (server_ || responseFinal_)) return 0;  // trailers: ignored
        return server_ ? onRequestHeaders(fields) : onResponseHeaders(fields);
      }
      case frame::kPushPromise:
        return server_ ? code::kFrameUnexpected : code::kIdError;
      case frame::kSettings:
      case frame::kGoaway:
      case frame::kMaxPushId:
      case frame::kCancelPush:
        return code::kFrameUnexpected;
      default:
        if (frame::isReservedHttp2(type)) return code::kFrameUnexpected;
        return 0;
    }
  }

  // Each block gets a fresh stream context and is decoded as complete (fin set). At most 256
  // fields are accepted, and a call that makes no progress fails instead of looping forever.
  uint64_t decodeFields(std::span<const uint8_t> block, Fields& out) {
    if (qsctx_) nghttp3_qpack_stream_context_del(qsctx_);
    qsctx_ = nullptr;
    if (nghttp3_qpack_stream_context_new(&qsctx_, reqStream_, nghttp3_mem_default()) != 0)
      return code::kInternalError;
    const uint8_t* p = block.data();
    size_t left = block.size();
    for (;;) {
      nghttp3_qpack_nv nv;
      uint8_t flags = 0;
      auto n = nghttp3_qpack_decoder_read_request(qdec_, qsctx_, &nv, &flags, p, left, 1);
      if (n < 0) return code::kQpackDecompressionFailed;
      p += n;
      left -= static_cast<size_t>(n);
      // With zero blocked streams allowed, a block that would have to wait for the encoder can
      // never decode.
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return code::kQpackDecompressionFailed;
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        auto name = nghttp3_rcbuf_get_buf(nv.name);
        auto value = nghttp3_rcbuf_get_buf(nv.value);
        out.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                         std::string(reinterpret_cast<const char*>(value.base), value.len));
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
        if (out.size() > 256) return code::kExcessiveLoad;
      }
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) return 0;
      if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) return code::kQpackDecompressionFailed;
    }
  }

  // Sets headersSeen_ and requestSeen_ before validating, so even a rejected request blocks any
  // later request stream. :method and :path are required, other pseudo-headers are errors, and
  // ordinary fields go to req.headers in order.
  uint64_t onRequestHeaders(const Fields& fields) {
    headersSeen_ = true;
    requestSeen_ = true;
    Request req;
    for (const auto& [k, v] : fields) {
      if (k == ":method") req.method = v;
      else if (k == ":scheme") req.scheme = v;
      else if (k == ":authority") req.authority = v;
      else if (k == ":path") req.path = v;
      else if (!k.empty() && k[0] == ':') return code::kMessageError;
      else req.headers.emplace_back(k, v);
    }
    if (req.method.empty() || req.path.empty()) return code::kMessageError;
    request_ = std::move(req);
    // With no handler every request gets 404.
    int st = onRequest ? onRequest(request_) : 404;
    // Statuses outside 100..999 become 500: 42 and 1000 both give 500.
    if (st < 100 || st > 999) st = 500;
    status_ = st;
    auto block = qpackEncode({{":status", std::to_string(st)}});
    auto& os = out_[reqStream_];
    os.chunks.push_back(encodeFrameHeader(frame::kHeaders, block.size()) + block);
    // A 2xx response keeps the request stream open and sets up the datagram prefix; any other
    // status ends the stream with FIN after the response HEADERS.
    if (is2xx(st)) {
      established_ = true;
      setDatagramHeader();
      // Posted so that onSession runs after this packet has been read and answered, and only if
      // the session is still alive then.
      if (onSession)
        asio::post(ex_, [self = shared_from_this()] {
          if (!self->finished_ && self->onSession) self->onSession(self);
        });
    } else {
      os.fin = true;
    }
    return 0;
  }

  // :status must be exactly three digits: "404" gives 404, while "20" or "2x0" is a message error,
  // and a missing :status leaves -1, also an error. 1xx responses are interim and skipped.
  uint64_t onResponseHeaders(const Fields& fields) {
    int st = -1;
    for (const auto& [k, v] : fields) {
      if (k == ":status") {
        if (v.size() != 3 || v.find_first_not_of("0123456789") != std::string::npos) return code::kMessageError;
        st = std::stoi(v);
      }
    }
    // Statuses below 100 are rejected here, and 100..199 are skipped as interim just below.
    if (st < 100) return code::kMessageError;
    if (st < 200) return 0;  // interim
    headersSeen_ = true;
    responseFinal_ = true;
    status_ = st;
    if (is2xx(st)) {
      established_ = true;
      updateMaxPayload();
    }
    notifyState();
    return 0;
  }

  // Closing or resetting any incoming critical stream is fatal. The request stream's end stops a
  // client at any time, and a server only once the session is established; a cause already set by
  // a FIN is kept.
  int onStreamClose(int64_t sid, uint64_t code) {
    if (finished_) return 0;
    if (sid == ctrlIn_ || sid == encIn_ || sid == decIn_) return h3Error(code::kClosedCriticalStream, "critical stream closed");
    if (sid == reqStream_ && (established_ || !server_)) {
      if (!pendingEnd_)
        pendingEnd_ = Error::withCode("h3: request stream reset by peer", ErrorKind::StreamReset,
                                      static_cast<uint32_t>(code));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // Writes the quarter stream id varint once: stream 0 gives one byte. dgHdr_ has room for the
  // longest, 8-byte, varint.
  void setDatagramHeader() {
    dgHdrLen_ = static_cast<size_t>(putVarint(dgHdr_, static_cast<uint64_t>(reqStream_) / 4) - dgHdr_);
    updateMaxPayload();
  }

  // Worked example with a peer limit of 65535 and 1452-byte packets: min(65535-3, 1452-44) = 1408,
  // less a 1-byte prefix gives 1407. The 3 covers the frame type and a 2-byte length. The limit
  // stays 0 until established_ is set.
  void updateMaxPayload() {
    const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp || rp->max_datagram_frame_size == 0 || !established_) return;
    size_t frameLimit = static_cast<size_t>(std::min<uint64_t>(rp->max_datagram_frame_size, 65535));
    size_t pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    size_t limit = std::min(frameLimit > 3 ? frameLimit - 3 : 0, pkt > kPacketOverhead ? pkt - kPacketOverhead : 0);
    maxPayload_ = limit > dgHdrLen_ ? limit - dgHdrLen_ : 0;
  }

  // Opens the control, QPACK encoder and QPACK decoder streams in that order. The control stream
  // carries its type and SETTINGS (or the hook's bytes); the QPACK streams carry only their type
  // bytes. streamsOpened_ is set first, so a failure here is never retried.
  bool openStreams() {
    streamsOpened_ = true;
    int64_t ids[3];
    for (auto& id : ids)
      if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
        closeWith(code::kGeneralProtocolError, Error(fmt::format("h3: open stream: {}", ngtcp2_strerror(rv))));
        return false;
      }
    ctrlOut_ = ids[0];
    std::string ctrl;
    appendVarint(ctrl, stream_type::kControl);
    // Hook bytes replace the SETTINGS frame entirely, so hooks_.h3Datagram has no effect when
    // controlStream is set.
    ctrl += hooks_.controlStream ? *hooks_.controlStream : encodeSettingsFrame(hooks_.h3Datagram);
    out_[ids[0]].chunks.push_back(std::move(ctrl));
    out_[ids[0]].fin = hooks_.controlFin;
    std::string enc, dec;
    appendVarint(enc, stream_type::kQpackEncoder);
    appendVarint(dec, stream_type::kQpackDecoder);
    out_[ids[1]].chunks.push_back(std::move(enc));
    out_[ids[2]].chunks.push_back(std::move(dec));
    // A client whose server does not accept QUIC datagrams closes right after queuing its streams.
    if (!server_) {
      const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
      if (!rp || rp->max_datagram_frame_size == 0) {
        closeWith(code::kSettingsError, Error("h3: server does not accept QUIC datagrams"));
        return false;
      }
    }
    return true;
  }

  // A client needs the server's SETTINGS to announce HTTP datagrams, and closes without error
  // otherwise. It opens the request stream and queues HEADERS with the pseudo-headers first, then
  // the configured headers.
  bool sendRequest() {
    if (peerSettings_.h3Datagram != 1) {
      closeWith(code::kNoError, Error("h3: server does not support HTTP datagrams"));
      return false;
    }
    int64_t sid;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr); rv != 0) {
      closeWith(code::kGeneralProtocolError, Error(fmt::format("h3: open request stream: {}", ngtcp2_strerror(rv))));
      return false;
    }
    reqStream_ = sid;
    // Called before established_ is set, so only the prefix is recorded here; onResponseHeaders
    // computes the payload limit after a 2xx.
    setDatagramHeader();
    std::string frameBytes;
    if (hooks_.requestStream) {
      frameBytes = *hooks_.requestStream;
    } else {
      std::vector<std::pair<std::string, std::string>> f{{":method", request_.method},
                                                         {":scheme", request_.scheme},
                                                         {":authority", request_.authority},
                                                         {":path", request_.path}};
      for (const auto& h : request_.headers) f.push_back(h);
      auto block = qpackEncode(f);
      frameBytes = encodeFrameHeader(frame::kHeaders, block.size()) + block;
    }
    out_[sid].chunks.push_back(std::move(frameBytes));
    return true;
  }

  // Returns the first pending stream in ascending stream id order, or null when none has anything
  // to send.
  OutStream* pickStream(int64_t& sid) {
    for (auto& [id, os] : out_)
      if (os.pending()) {
        sid = id;
        return &os;
      }
    return nullptr;
  }

  // The handler's shared_ptr keeps the Conn alive while it waits; finish closes the client socket,
  // which ends the wait with an error.
  void readLoop() {
    sock_->async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished_) return;
      self->drainClient();
      if (!self->finished_) self->readLoop();
    });
  }

  // The client socket is connected, so no source addresses are collected. rxBuf_ is allocated on
  // the first read, and headers are reset each round because recvmmsg writes into them.
  void drainClient() {
    std::array<mmsghdr, kRxBatch> msgs{};
    std::array<iovec, kRxBatch> iov{};
    if (!rxBuf_) rxBuf_.reset(new uint8_t[kRxBatch * kRxBuf]);
    for (size_t round = 0; round < kRxRounds && !finished_; ++round) {
      for (size_t i = 0; i < kRxBatch; ++i) {
        iov[i] = {rxBuf_.get() + i * kRxBuf, kRxBuf};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(sock_->native_handle(), msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;  // EAGAIN, or an ICMP error surfacing: QUIC's timers handle loss
      for (int i = 0; i < n && !finished_; ++i) onPacket(rxBuf_.get() + i * kRxBuf, msgs[i].msg_len);
      // A short batch means the socket's queue is empty.
      if (static_cast<size_t>(n) < kRxBatch) break;
    }
    writeOut();
  }

  bool flushTx();
  void armTimer();

  // Sends one CONNECTION_CLOSE packet directly, outside txBuf_ and flushTx; the client's socket is
  // connected, so it needs no address.
  void sendClose(const ngtcp2_connection_close_error& cc) {
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    uint8_t buf[kPktBuf];
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf, sizeof buf, &cc, nowTs());
    if (n <= 0) return;
    ::sendto(sock_->native_handle(), buf, static_cast<size_t>(n), MSG_DONTWAIT,
             server_ ? reinterpret_cast<sockaddr*>(&remoteSa_) : nullptr, server_ ? remoteLen_ : 0);
  }

  // A failed ngtcp2 call: end with the right cause, telling the peer when
  // the connection is still ours to close.
  void failLib(int rv) {
    // Order matters: our own HTTP/3 error wins, then a request stream ended by the peer, then the
    // library's own states; only errors the connection still owns send a close to the peer.
    if (finished_) return;
    if (pendingErr_) {
      auto [code, text] = *pendingErr_;
      closeWith(code, Error::withCode(fmt::format("h3: {} (0x{:x})", text, code), ErrorKind::ConnectionClosed,
                                      static_cast<uint32_t>(code)));
      return;
    }
    if (pendingEnd_) {
      closeWith(code::kNoError, *pendingEnd_);
      return;
    }
    // The peer closed: no close is sent back, and the peer's code and reason become the cause.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      finish(peerClose());
      return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      finish(Error("h3: idle timeout", ErrorKind::ConnectionClosed));
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finish(Error("h3: handshake timeout", ErrorKind::DeadlineExceeded));
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      finish(Error("h3: connection dropped", ErrorKind::ConnectionClosed));
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    // TLS failures are told apart by the certificate verification status: a time-validity error,
    // another verification error, or an alert with a valid certificate.
    if (rv == NGTCP2_ERR_CRYPTO && tls_) {
      sendClose(cc);
      unsigned st = gnutls_session_get_verify_cert_status(tls_);
      if (st & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) {
        finish(Error("h3: certificate outside its validity period", ErrorKind::CertValidity));
        return;
      }
      if (st != 0) {
        finish(Error(fmt::format("h3: certificate verification failed (status 0x{:x})", st), ErrorKind::CertVerify));
        return;
      }
      finish(Error(fmt::format("h3: TLS handshake failed (alert {})", ngtcp2_conn_get_tls_alert(conn_)),
                   ErrorKind::ConnectionClosed));
      return;
    }
    sendClose(cc);
    finish(Error(fmt::format("h3: {}", ngtcp2_strerror(rv)), ErrorKind::ConnectionClosed));
  }

  // Builds the cause from the peer's CONNECTION_CLOSE, marking whether its code is an application
  // or a transport code and adding its reason text when present.
  Error peerClose() {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    std::string reason;
    if (cc.reason && cc.reasonlen) reason = ": " + std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    const char* kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport";
    return Error::withCode(fmt::format("h3: connection closed by peer ({} code 0x{:x}{})", kind, cc.error_code, reason),
                           ErrorKind::ConnectionClosed, static_cast<uint32_t>(cc.error_code));
  }

  // Cancelling the state timer ends waitState's wait.
  void notifyState() { stateTimer_.cancel(); }

 public:
  // Runs once. The cause is recorded under mu_ so that senders and receivers on other threads see
  // it; then the done context is cancelled, a waiting receiver is woken and the timers stop.
  void finish(Error cause) {
    if (finished_) return;
    finished_ = true;
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      cause_ = cause;
      wake = std::move(waker_);
      waker_ = nullptr;
    }
    // Zeroing the limit makes ordinary sends fail the size check from now on.
    maxPayload_ = 0;
    doneCtl_.second.cancel(cause);
    if (wake) wake();
    timer_.cancel();
    notifyState();
    // Only the client owns its socket; server Conns share the listener's socket, which must stay
    // open.
    if (!server_) {
      boost::system::error_code ec;
      sock_->close(ec);
    }
    // onFinish is moved out before the call, so it runs at most once even if finish is reached
    // again from inside it.
    if (onFinish) {
      auto f = std::move(onFinish);
      onFinish = nullptr;
      f();
    }
  }

 private:
  asio::any_io_executor ex_;
  bool server_;
  std::shared_ptr<udp::socket> sock_;
  detail::Hooks hooks_;
  asio::steady_timer timer_;
  asio::steady_timer stateTimer_;
  // Expiry the timer is set for, with 0 meaning none; armTimer keeps an earlier timer in place.
  ngtcp2_tstamp timerAt_ = 0;
  // Raised on each re-arm so that a completion from a replaced wait is ignored.
  uint64_t timerGen_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<Creds> creds_;
  // Passed to GnuTLS as its session pointer; its get_conn returns conn_.
  ngtcp2_crypto_conn_ref ref_{};
  // path_ points into these, which setPath fills.
  sockaddr_storage localSa_{}, remoteSa_{};
  socklen_t localLen_ = 0, remoteLen_ = 0;
  ngtcp2_path path_{};

  // Context that finish cancels with the cause; done() hands it out.
  std::pair<Context, common::CancelFunc> doneCtl_ = Context::background().withCancel();
  Request request_;
  // Atomic because status() may be read from other threads.
  std::atomic<int> status_{0};
  bool finished_ = false;
  bool handshakeDone_ = false;
  bool streamsOpened_ = false;
  bool settingsSeen_ = false;
  bool headersSeen_ = false;
  bool requestSeen_ = false;
  bool responseFinal_ = false;
  bool established_ = false;
  Settings peerSettings_;
  // First HTTP/3 error code and text raised by a callback, read by failLib.
  std::optional<std::pair<uint64_t, std::string>> pendingErr_;
  // Cause set when the peer ends or resets the request stream, read by failLib.
  std::optional<Error> pendingEnd_;

  // Stream ids, -1 until known; ctrlIn_, encIn_ and decIn_ mark which incoming streams are
  // critical.
  int64_t ctrlOut_ = -1, ctrlIn_ = -1, encIn_ = -1, decIn_ = -1, reqStream_ = -1;
  std::map<int64_t, OutStream> out_;
  std::map<int64_t, InStream> in_;
  // Frame parser for the single request stream.
  FrameReader reqReader_{65536};
  nghttp3_qpack_decoder* qdec_ = nullptr;
  nghttp3_qpack_stream_context* qsctx_ = nullptr;

  // Quarter stream id varint placed before every ordinary datagram payload.
  uint8_t dgHdr_[8] = {};
  size_t dgHdrLen_ = 0;
  std::atomic<size_t> maxPayload_{0};

  // Outgoing packets of the current write, and how many went out.
  std::unique_ptr<uint8_t[]> txBuf_;
  // Length of each packet built in txBuf_.
  std::array<size_t, kTxBatch> txLen_{};
  // txCount_ packets are built and txSent_ of them have gone out; both return to 0 only when the
  // whole batch is sent.
  size_t txCount_ = 0, txSent_ = 0;
  // Set while flushTx waits for the socket to become writable; writeOut does nothing meanwhile.
  bool txBlocked_ = false;
  std::unique_ptr<uint8_t[]> rxBuf_;

  // Send ring: producers fill behind head_+count_, the executor reads from
  // head_; slots keep their capacity so steady sending does not allocate.
  struct Slot {
    std::vector<uint8_t> data;
    bool raw = false;
  };
  // Guards the ring and its indices, rxQueue_, waker_ and cause_, all shared with threads other
  // than the executor.
  mutable std::mutex mu_;
  std::vector<Slot> ring_;
  // head_ is the oldest queued slot and count_ the number of queued datagrams.
  size_t head_ = 0, count_ = 0;
  std::atomic<bool> flushPosted_{false};
  std::deque<std::vector<uint8_t>> rxQueue_;
  // Once set, received datagrams go straight to it instead of rxQueue_.
  DatagramSink sink_;  // the session's thread only
  // Set by a waiting receiveDatagram and taken and called at most once by onDatagram or finish.
  std::function<void()> waker_;
  std::optional<Error> cause_;

  std::atomic<uint64_t> dgSent_{0}, dgReceived_{0}, sendDropped_{0}, receiveDropped_{0}, bytesSent_{0},
      bytesReceived_{0};
  std::atomic<std::chrono::steady_clock::rep> lastPacketAt_{0};

  friend Status detail::sendRawDatagram(Session&, std::span<const uint8_t>);
};

// First finishes setup (ALPN check and streams once the handshake is done, then the client's
// request once SETTINGS arrive), then fills packets until ngtcp2 has nothing more, the quantum is
// used up or sending blocks.
void Conn::writeOut() {
  if (finished_ || txBlocked_ || !conn_) return;
  // Runs once, after handshake_completed set the flag; the client first checks that the server
  // selected h3.
  if (handshakeDone_ && !streamsOpened_) {
    if (!server_) {
      size_t len = 0;
      gnutls_datum_t proto{};
      if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0 || proto.size != 2 ||
          std::memcmp(proto.data, "h3", 2) != 0) {
        (void)len;
        closeWith(code::kGeneralProtocolError, Error("h3: server did not select ALPN h3"));
        return;
      }
    }
    if (!openStreams()) return;
  }
  // The client sends its request on the first writeOut after the server's SETTINGS are parsed.
  if (!server_ && settingsSeen_ && reqStream_ < 0 && streamsOpened_ && !sendRequest()) return;

  const ngtcp2_tstamp ts = nowTs();
  // The packet size never exceeds a txBuf_ slot.
  const size_t maxPkt = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kPktBuf);
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // Packets per call follow the send quantum: a 64 KiB quantum with 1452-byte packets gives 45;
  // the result is clamped to 1..128.
  const size_t maxPkts = std::clamp<size_t>(quantum / maxPkt, 1, 4 * kTxBatch);
  // A snapshot of the queue: datagrams queued after this are left for the next flush, and only
  // this executor moves head_.
  size_t avail, head;
  {
    std::lock_guard lk(mu_);
    avail = count_;
    head = head_;
  }
  size_t dgDone = 0, pkts = 0;
  uint64_t sent = 0, sentBytes = 0, dropped = 0;
  ngtcp2_pkt_info pi{};
  bool ok = true;
  for (;;) {
    // A full batch is flushed before a new packet is built; if the socket blocks, writing stops
    // until it is writable.
    if (txCount_ == kTxBatch && !flushTx()) break;
    uint8_t* buf = txBuf_.get() + txCount_ * kPktBuf;
    ngtcp2_ssize n;
    int64_t sid = -1;
    // Stream data comes before datagrams, so handshake-era streams and the request are never held
    // back by queued datagrams.
    if (OutStream* os = pickStream(sid)) {
      ngtcp2_vec v{};
      size_t cnt = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (os->idx < os->chunks.size()) {
        auto& c = os->chunks[os->idx];
        v.base = reinterpret_cast<uint8_t*>(c.data()) + os->off;
        v.len = c.size() - os->off;
        cnt = 1;
        // FIN rides with the last chunk when the stream is to end.
        if (os->fin && os->idx + 1 == os->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        // All chunks are consumed but the FIN is still unsent, so a bare FIN is written.
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize nd = -1;
      n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf, maxPkt, &nd, flags, sid, &v, cnt, ts);
      if (n < 0) {
        // A stream without credit, shut for writing or gone is marked blocked so pickStream skips
        // it; more credit from extend_max_stream_data clears the mark.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          os->blocked = true;
          continue;
        }
        // WRITE_MORE: ngtcp2 took the data but the packet has room for more, so the loop keeps
        // filling the same slot; txCount_ does not advance.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          os->consume(nd, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
          continue;
        }
        ok = false;
        failLib(static_cast<int>(n));
        break;
      }
      os->consume(nd, flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
    } else if (dgDone < avail && established_) {
      // Datagrams are sent only once established_ is set; raw slots go out without the quarter
      // stream id prefix.
      Slot& s = ring_[(head + dgDone) % ring_.size()];
      ngtcp2_vec v[2];
      size_t cnt = 0;
      if (!s.raw) v[cnt++] = {dgHdr_, dgHdrLen_};
      v[cnt++] = {s.data.data(), s.data.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, buf, maxPkt, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                      v, cnt, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          // Counts a datagram that went into a packet still being filled.
          if (accepted) {
            ++dgDone;
            ++sent;
            sentBytes += s.data.size();
          }
          continue;
        }
        // A datagram too large for the peer's limit is dropped and counted in sendDropped_.
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the peer accepts
          ++dgDone;
          ++dropped;
          continue;
        }
        ok = false;
        failLib(static_cast<int>(n));
        break;
      }
      // A datagram that did not fit in a finished packet stays queued and is tried again in the
      // next packet.
      if (accepted) {
        ++dgDone;
        ++sent;
        sentBytes += s.data.size();
      }
    } else {
      // With nothing from streams or datagrams, this still sends acknowledgements, retransmissions
      // and other transport frames.
      n = ngtcp2_conn_write_pkt(conn_, nullptr, &pi, buf, maxPkt, ts);
      if (n < 0) {
        ok = false;
        failLib(static_cast<int>(n));
        break;
      }
    }
    // Zero means nothing is left to send or congestion control allows no more.
    if (n == 0) break;  // nothing more, or the congestion window is full
    txLen_[txCount_++] = static_cast<size_t>(n);
    if (++pkts >= maxPkts) break;
  }
  // The ring head moves once, under the lock, by the number of slots sent or dropped.
  if (dgDone) {
    std::lock_guard lk(mu_);
    head_ = (head_ + dgDone) % ring_.size();
    count_ -= dgDone;
  }
  dgSent_.fetch_add(sent, std::memory_order_relaxed);
  bytesSent_.fetch_add(sentBytes, std::memory_order_relaxed);
  if (dropped) sendDropped_.fetch_add(dropped, std::memory_order_relaxed);
  if (!ok || finished_) return;
  // Tells ngtcp2 when these packets left, which its pacing uses.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flushTx();
  armTimer();
  // More queued than one quantum: continue after the others had their turn.
  if (!txBlocked_ && dgDone < avail && pkts >= maxPkts && !flushPosted_.exchange(true))
    asio::post(ex_, [self = shared_from_this()] {
      // A continuation is posted only when the quantum ran out with datagrams still queued and the
      // socket not blocked; the flag it shares with postFlush stops a second post.
      self->flushPosted_.store(false);
      self->writeOut();
    });
}

// UDP segmentation offload: runs of equal-sized packets (the last of a run
// may be shorter) leave in one message each. Switched off for the process
// the first time the kernel or the route refuses it.
std::atomic<bool> gsoUsable{true};

// Sends the built packets in as few messages as it can. A run of equal lengths, whose last packet
// may be shorter, becomes one segmented message: lengths 1452, 1452, 1452, 900, 1452 give one
// message of four packets with segment size 1452, then one single packet. A partly accepted
// sendmmsg leaves the rest for the next pass.
bool Conn::flushTx() {
  while (txSent_ < txCount_) {
    std::array<mmsghdr, kTxBatch> msgs{};
    std::array<iovec, kTxBatch> iov{};
    std::array<size_t, kTxBatch> packetsIn{};  // packets per message
    // One UDP_SEGMENT control block per message, aligned for cmsghdr.
    alignas(cmsghdr) std::array<char, kTxBatch * CMSG_SPACE(sizeof(uint16_t))> ctrl{};
    const bool gso = gsoUsable.load(std::memory_order_relaxed);
    const size_t n = txCount_ - txSent_;
    size_t nmsg = 0;
    for (size_t i = 0; i < n;) {
      const size_t seg = txLen_[txSent_ + i];
      size_t j = i;
      do {
        iov[j] = {txBuf_.get() + (txSent_ + j) * kPktBuf, txLen_[txSent_ + j]};
        ++j;
      } while (gso && j < n && txLen_[txSent_ + j - 1] == seg && txLen_[txSent_ + j] <= seg);
      auto& h = msgs[nmsg].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = j - i;
      // The server's shared socket is not connected, so each message carries the peer's address.
      if (server_) {
        h.msg_name = &remoteSa_;
        h.msg_namelen = remoteLen_;
      }
      // Single-packet messages carry no segment control block.
      if (j - i > 1) {
        char* c = ctrl.data() + nmsg * CMSG_SPACE(sizeof(uint16_t));
        h.msg_control = c;
        h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segSize = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &segSize, sizeof segSize);
      }
      packetsIn[nmsg++] = j - i;
      i = j;
    }
    int r = ::sendmmsg(sock_->native_handle(), msgs.data(), static_cast<unsigned>(nmsg), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A full socket: sending pauses, and the writable handler resends the rest and then calls
      // writeOut.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        txBlocked_ = true;
        sock_->async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
          self->txBlocked_ = false;
          if (ec || self->finished_) return;
          if (self->flushTx()) self->writeOut();
        });
        return false;
      }
      // When the kernel refuses segmentation and some message held several packets, offload is
      // switched off for the whole process and the batch is sent again, one packet per message.
      if (gso && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) && nmsg < n) {
        gsoUsable.store(false);
        continue;  // again, one packet per message
      }
      break;  // unreachable and the like: the packets are lost, QUIC recovers or times out
    }
    // Counts the packets of the messages sent, since r counts messages, not packets.
    for (int m = 0; m < r; ++m) txSent_ += packetsIn[static_cast<size_t>(m)];
  }
  // Reached when all packets are sent or after a send error; either way the batch is emptied.
  txCount_ = txSent_ = 0;
  return true;
}

// The expiry moves with nearly every packet sent or acknowledged. Re-arming
// the timer each time costs a cancelled wait and a timerfd update per packet,
// so a timer already set no later than the new expiry stays: when it fires it
// looks at the expiry again and, if that moved on, waits for it.
void Conn::armTimer() {
  // Skipped after finish, when the connection no longer needs timing.
  if (finished_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means nothing is due, so no timer is armed.
  if (exp == UINT64_MAX) return;  // a timer still set finds nothing due
  // A timer set for an earlier or equal time stays; when it fires it looks at the expiry again.
  if (timerAt_ != 0 && timerAt_ <= exp) return;
  timerAt_ = exp;
  uint64_t gen = ++timerGen_;
  // The expiry is in nowTs units, nanoseconds since the steady_clock epoch, so it maps directly
  // onto a steady_timer time point.
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(exp)));
  timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    // A cancelled wait, a replaced wait or a finished connection does nothing.
    if (ec || gen != self->timerGen_ || self->finished_) return;
    self->timerAt_ = 0;
    ngtcp2_tstamp now = nowTs();
    // The expiry moved past now after the timer was set, so the timer is set again for the new
    // time.
    if (ngtcp2_conn_get_expiry(self->conn_) > now) {
      self->armTimer();
      return;
    }
    if (int rv = ngtcp2_conn_handle_expiry(self->conn_, now); rv != 0) {
      self->failLib(rv);
      return;
    }
    self->writeOut();
  });
}

// ---------------------------------------------------------------- client

namespace {

// Addresses come from the configured resolve function, from host itself when it is an IP literal,
// or from an asynchronous DNS lookup that ctx can cancel; an empty result is an error.
asio::awaitable<Result<std::vector<udp::endpoint>>> resolveAll(const ClientConfig& cfg, const std::string& host,
                                                               uint16_t port, Context ctx) {
  std::vector<udp::endpoint> out;
  boost::system::error_code ec;
  if (cfg.resolve) {
    auto addrs = cfg.resolve(host);
    if (!addrs) co_return std::unexpected(addrs.error());
    for (auto a : *addrs) {
      // A bracketed IPv6 address from the resolve function loses its brackets: "[::1]" becomes
      // "::1".
      if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
      auto ip = asio::ip::make_address(a, ec);
      if (ec) co_return common::fail("h3: resolve " + host + ": bad address " + common::quote(a));
      out.emplace_back(ip, port);
    }
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    out.emplace_back(ip, port);
  } else {
    auto ex = co_await asio::this_coro::executor;
    udp::resolver resolver(ex);
    common::CancelBinding cb(ctx, ex);
    auto results = co_await resolver.async_resolve(
        host, std::to_string(port), udp::resolver::numeric_service,
        asio::bind_cancellation_slot(cb.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    // Checked before ec, so a timeout or cancellation reports ctx's cause rather than the
    // resolver's error.
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    if (ec) co_return common::fail("h3: lookup " + host + ": " + ec.message());
    for (const auto& r : results) out.push_back(r.endpoint());
  }
  if (out.empty()) co_return common::fail("h3: lookup " + host + ": no addresses");
  co_return out;
}

// A fresh non-blocking UDP socket for each dial, of the address's family. A non-zero mark is set
// with SO_MARK, and its failure fails the dial; buffer sizes are requested but not checked.
Result<std::shared_ptr<udp::socket>> openClientSocket(asio::any_io_executor ex, const udp::endpoint& remote,
                                                      uint32_t mark) {
  const int family = remote.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(common::systemError("socket", errno));
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->assign(remote.address().is_v6() ? udp::v6() : udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return common::fail("h3: socket: " + ec.message());
  }
  if (mark != 0) {
    int m = static_cast<int>(mark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) != 0)
      return std::unexpected(common::systemError("setsockopt SO_MARK", errno));
  }
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // Connecting fixes the peer, so reads see only its packets and sends need no address.
  if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0)
    return std::unexpected(common::systemError("connect", errno));
  return sock;
}

}  // namespace

// Parses an https URL into the request, resolves the host, connects to the first address, then
// drives the handshake and waits for a final response under the handshake timeout. On success the
// result holds a 2xx session; otherwise it holds an error, and status records whatever response
// status arrived.
asio::awaitable<DialResult> detail::dialWithHooks(Context ctx, ClientConfig cfg, Hooks hooks) {
  DialResult out;
  auto ex = co_await asio::this_coro::executor;
  auto u = boost::urls::parse_uri(cfg.url);
  if (!u || u->scheme() != "https" || u->host().empty()) {
    out.session = common::fail("h3: bad URL " + common::quote(cfg.url));
    co_return out;
  }
  std::string host = u->host_address();
  // IPv6 hosts lose their URL brackets so that make_address and certificate checks see the bare
  // address.
  if (u->host_type() == boost::urls::host_type::ipv6) host = u->host_ipv6_address().to_string();
  uint16_t port = u->has_port() ? u->port_number() : 443;
  Request req;
  req.method = cfg.method;
  req.scheme = "https";
  // :authority is the host and port as written, still percent-encoded, in the URL.
  req.authority = std::string(u->encoded_host_and_port());
  req.path = std::string(u->encoded_path());
  if (req.path.empty()) req.path = "/";
  if (u->has_query()) req.path += "?" + std::string(u->encoded_query());
  req.headers = cfg.headers;

  // The timeout covers resolution, the QUIC handshake and the wait for the response, not just the
  // handshake.
  auto [hctx, cancel] = ctx.withTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(cfg.handshakeTimeout));
  auto addrs = co_await resolveAll(cfg, host, port, hctx);
  if (!addrs) {
    cancel();
    out.session = std::unexpected(addrs.error());
    co_return out;
  }
  // Only the first resolved address is tried.
  auto sock = openClientSocket(ex, addrs->front(), cfg.socketMark);
  if (!sock) {
    cancel();
    out.session = std::unexpected(Error::wrap("h3: dial " + cfg.url, sock.error()));
    co_return out;
  }
  auto creds = clientCreds();
  if (!creds) {
    cancel();
    out.session = std::unexpected(creds.error());
    co_return out;
  }
  auto conn = std::make_shared<Conn>(ex, false, *sock, std::move(hooks));
  if (auto st = conn->initClient(cfg, host, *creds, std::move(req)); !st) {
    cancel();
    out.session = std::unexpected(st.error());
    co_return out;
  }
  conn->startClientReads();
  conn->writeOut();
  // Each state change, expiry or cancellation wakes waitState, and the loop checks the state
  // again.
  while (!conn->finished() && !conn->responseFinal()) {
    if (auto e = hctx.err()) {
      // When the deadline passes or ctx is cancelled, the connection closes with REQUEST_CANCELLED
      // and wraps hctx's cause.
      conn->closeWith(code::kRequestCancelled, Error::wrap("h3: dial " + cfg.url, *hctx.cause()));
      break;
    }
    co_await conn->waitState(hctx);
  }
  cancel();
  out.status = conn->status();
  // The connection ended before a final response, so the recorded cause, or a generic one, is
  // returned.
  if (conn->finished()) {
    auto c = conn->cause();
    out.session = std::unexpected(c ? *c : Error("h3: session ended", ErrorKind::ConnectionClosed));
    co_return out;
  }
  // A refusal closes the connection with no error, and the returned error carries the status.
  if (!is2xx(out.status)) {
    // The server's refusal keeps its status: a 401 reads as Unauthorized.
    conn->closeWith(code::kNoError, Error::withHttpStatus(fmt::format("HTTP {}", out.status), out.status));
    out.session = common::fail(Error::withHttpStatus(fmt::format("HTTP {}", out.status), out.status));
    co_return out;
  }
  out.session = std::shared_ptr<Session>(conn);
  co_return out;
}

asio::awaitable<DialResult> dial(Context ctx, ClientConfig cfg) {
  co_return co_await detail::dialWithHooks(std::move(ctx), std::move(cfg), {});
}

// s must be a session made by this file, since the call casts it straight to Conn.
Status detail::sendRawDatagram(Session& s, std::span<const uint8_t> frame) {
  return static_cast<Conn&>(s).enqueueRaw(frame);
}

// ---------------------------------------------------------------- server

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  // The receive buffer is allocated once and reused by every drain.
  Listener(asio::any_io_executor ex, ServerConfig cfg, RequestHandler onRequest, SessionHandler onSession,
           detail::Hooks hooks)
      : ex_(ex),
        sock_(std::make_shared<udp::socket>(ex)),
        cfg_(std::move(cfg)),
        onRequest_(std::move(onRequest)),
        onSession_(std::move(onSession)),
        hooks_(std::move(hooks)),
        rxBuf_(new uint8_t[kRxBatch * kRxBuf]) {}

  // Loads the certificate and key before opening the socket, so bad credentials fail before
  // anything is bound.
  Status open() {
    auto c = serverCreds(cfg_.certFile, cfg_.keyFile);
    if (!c) return std::unexpected(c.error());
    creds_ = *c;
    const int family = cfg_.listen.address().is_v6() ? AF_INET6 : AF_INET;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) return std::unexpected(common::systemError("socket", errno));
    boost::system::error_code ec;
    sock_->assign(cfg_.listen.address().is_v6() ? udp::v6() : udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return common::fail("h3: socket: " + ec.message());
    }
    int buf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // Bind errors come back to the caller of listen, not later from the read loop.
    sock_->bind(cfg_.listen, ec);
    if (ec) return common::fail("h3: listen " + cfg_.listen.address().to_string() + ": " + ec.message());
    local_ = sock_->local_endpoint(ec);
    return {};
  }

  uint16_t port() const { return local_.port(); }

  void start() { readLoop(); }

  // Runs once: copies the map first because closing a Conn runs its onFinish, which erases from
  // byCid_. A Conn listed under several ids is closed once, later calls doing nothing.
  void closeAll() {
    if (closed_) return;
    closed_ = true;
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [k, c] : byCid_) all.push_back(c);
    for (auto& c : all) c->closeWith(code::kNoError, Error::wrap("h3 server closed", common::canceledError()));
    byCid_.clear();
    boost::system::error_code ec;
    sock_->close(ec);
  }

 private:
  // The handler's shared_ptr keeps the listener alive; closing the socket in closeAll ends the
  // wait.
  void readLoop() {
    sock_->async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      self->drain();
      if (!self->closed_) self->readLoop();
    });
  }

  // Packets are handled one by one, then writeOut runs once for each Conn that got any, so replies
  // to a batch leave together.
  void drain() {
    std::array<mmsghdr, kRxBatch> msgs{};
    std::array<iovec, kRxBatch> iov{};
    // Source address of each packet, used when a new connection starts or for version negotiation.
    std::array<sockaddr_storage, kRxBatch> names{};
    std::vector<std::shared_ptr<Conn>> touched;
    for (size_t round = 0; round < kRxRounds && !closed_; ++round) {
      for (size_t i = 0; i < kRxBatch; ++i) {
        iov[i] = {rxBuf_.get() + i * kRxBuf, kRxBuf};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      }
      int n = ::recvmmsg(sock_->native_handle(), msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i)
        handle(rxBuf_.get() + i * kRxBuf, msgs[i].msg_len, names[i], msgs[i].msg_hdr.msg_namelen, touched);
      if (static_cast<size_t>(n) < kRxBatch) break;
    }
    for (auto& c : touched) c->writeOut();
  }

  // Routes one packet: a version we do not speak gets version negotiation, an undecodable header
  // is dropped, a known destination id goes to its Conn, and only an acceptable Initial starts a
  // new Conn.
  void handle(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen,
              std::vector<std::shared_ptr<Conn>>& touched) {
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      sendVersionNegotiation(vc, from, fromLen);
      return;
    }
    if (rv != 0) return;
    // Lookup by destination id; every id handed out through addCid, plus the two registered below,
    // maps to its Conn.
    if (auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid_.end()) {
      auto conn = it->second;
      conn->onPacket(data, len);
      if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
      return;
    }
    ngtcp2_pkt_hd hd;
    // Packets that ngtcp2_accept refuses, such as an unknown short-header packet, are dropped
    // without reply.
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    // At maxSessions the Initial is dropped with no reply.
    if (conns_ >= cfg_.maxSessions) return;  // full: the client's handshake times out
    auto remote = fromSockaddr(from, fromLen);
    auto conn = std::make_shared<Conn>(ex_, true, sock_, hooks_);
    ngtcp2_cid scid = randomCid();
    if (!conn->initServer(hd, local_, remote, creds_, cfg_, scid)) return;
    // Weak references keep the map's shared_ptr from forming a cycle with the listener; a callback
    // after the listener is gone does nothing.
    std::weak_ptr<Listener> wl = weak_from_this();
    std::weak_ptr<Conn> wc = conn;
    Conn* raw = conn.get();
    conn->addCid = [wl, wc](const std::string& key) {
      auto l = wl.lock();
      auto c = wc.lock();
      if (l && c && !l->closed_) l->byCid_[key] = c;
    };
    conn->removeCid = [wl](const std::string& key) {
      if (auto l = wl.lock()) l->byCid_.erase(key);
    };
    // Called from this Conn's own finish, so raw points at the Conn that is finishing; it lowers
    // the session count and forgets each of its ids.
    conn->onFinish = [wl, raw] {
      auto l = wl.lock();
      if (!l) return;
      --l->conns_;
      for (const auto& k : raw->cids) l->byCid_.erase(k);
    };
    conn->onRequest = onRequest_;
    conn->onSession = onSession_;
    // Registers the client's original destination id, so its later Initial packets route here, and
    // our own chosen id.
    for (const auto& k : {cidKey(hd.dcid.data, hd.dcid.datalen), cidKey(scid.data, scid.datalen)}) {
      conn->cids.push_back(k);
      byCid_[k] = conn;
    }
    ++conns_;
    conn->onPacket(data, len);
    touched.push_back(conn);
  }

  // Swaps the ids (their source id becomes our destination id), puts a random value in the unused
  // bits of the first byte, and lists only QUIC v1.
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_storage& to, socklen_t toLen) {
    uint8_t buf[256];
    uint8_t rnd;
    randomBytes(&rnd, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The buffer of 256 bytes holds the two ids of at most 20 bytes each and one version; if
    // writing fails, nothing is sent.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, rnd, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  versions, 1);
    if (n > 0)
      ::sendto(sock_->native_handle(), buf, static_cast<size_t>(n), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), toLen);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<udp::socket> sock_;
  ServerConfig cfg_;
  RequestHandler onRequest_;
  SessionHandler onSession_;
  detail::Hooks hooks_;
  std::shared_ptr<Creds> creds_;
  udp::endpoint local_;
  std::unique_ptr<uint8_t[]> rxBuf_;
  std::unordered_map<std::string, std::shared_ptr<Conn>> byCid_;
  size_t conns_ = 0;
  bool closed_ = false;
};

namespace {

// Public handle of a listener: close posts closeAll to the executor, where the listener runs, and
// destroying the handle closes it too.
class ServerImpl final : public Server {
 public:
  ServerImpl(asio::any_io_executor ex, std::shared_ptr<Listener> l) : ex_(std::move(ex)), l_(std::move(l)) {
    port_ = l_->port();
  }
  ~ServerImpl() override { close(); }
  uint16_t port() const override { return port_; }
  void close() override {
    // exchange makes only the first close post anything.
    if (closed_.exchange(true)) return;
    asio::post(ex_, [l = l_] { l->closeAll(); });
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Listener> l_;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Opening happens here, so credential, socket and bind errors are returned at once; reading starts
// in a posted task on ex.
Result<std::unique_ptr<Server>> detail::listenWithHooks(asio::any_io_executor ex, ServerConfig cfg,
                                                        RequestHandler onRequest, SessionHandler onSession,
                                                        Hooks hooks) {
  auto l = std::make_shared<Listener>(ex, std::move(cfg), std::move(onRequest), std::move(onSession),
                                      std::move(hooks));
  if (auto st = l->open(); !st) return std::unexpected(st.error());
  // The posted task holds the listener, keeping it alive until its read loop owns a reference.
  asio::post(ex, [l] { l->start(); });
  return std::unique_ptr<Server>(new ServerImpl(ex, l));
}

// Same as listenWithHooks with default hooks.
Result<std::unique_ptr<Server>> listen(asio::any_io_executor ex, ServerConfig cfg, RequestHandler onRequest,
                                       SessionHandler onSession) {
  return detail::listenWithHooks(std::move(ex), std::move(cfg), std::move(onRequest), std::move(onSession), {});
}

}  // namespace h3
