// tovek-test-egress: the test egress relay as a program, for end-to-end
// scripts. It admits any device that presents a token, pings the newest
// control session every second and prints one JSON line with its origin.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "testegress/testegress.h"

namespace {

// Printed on --help to stdout, and after a flag error to stderr before exiting with status 2.
constexpr const char* kUsage = R"(usage: tovek-test-egress --cert FILE --key FILE [--listen ADDR]

Serves the device control session (/device/session), flow attaches
(/device/flows/ID) and the packet stream (/device/connect-ip/packets) over
HTTPS on ADDR (default 127.0.0.1) and a free port. Prints
{"origin":"https://ADDR:PORT"} once listening. Stops on SIGINT or SIGTERM.

Reads commands, one per line, from standard input (end of input ends only
the commands):
  flows tcp|udp HOST PORT RATE
      from now on asks the device for RATE flows a second of that kind to
      HOST:PORT (0 stops them). Each flow, once attached, carries one
      message to the target (a UDP flow one datagram capsule), waits for
      the target's echo and is ended; one not done within 15 s is reset.
  stats
      prints one JSON line: control sessions, flows opened, refused by the
      device (open_result not ok), echoed, timed out, closed and in flight.
)";

// Written only by the signal handler; the main loop checks it once per pass, so a stop takes
// effect within about one poll interval.
volatile sig_atomic_t gStop = 0;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The deadline applies twice per flow: once to get attached and echoed before a reset, and again
// to see the stream close after ending or resetting it.
constexpr auto kFlowDeadline = 15s;
constexpr std::size_t kTcpMessage = 256;
// With a 32-byte payload the capsule is 35 bytes: type, length and context id bytes, then the
// payload.
constexpr std::size_t kUdpPayload = 32;

// One HTTP datagram capsule (type 0, context id 0) with a short payload.
std::string udpCapsule(const std::string& payload) {
  std::string c;
  c.push_back(0x00);
  // The length counts the context id byte plus the payload; a one-byte varint holds at most 63, so
  // payloads must stay at 62 bytes or fewer.
  c.push_back(static_cast<char>(payload.size() + 1));  // fits a one-byte varint
  c.push_back(0x00);
  return c + payload;
}

// Flows the relay asks for at a steady rate, each echoed once and ended.
class FlowChurn {
 public:
  explicit FlowChurn(testegress::Server& s) : s_(s) {}

  // Replaces any earlier setting for this kind and restarts its schedule now; a rate of 0 stops
  // new flows while flows in flight still finish.
  void set(const std::string& kind, const std::string& host, int64_t port, double rate) {
    auto& k = kinds_[kind];
    k.host = host;
    k.port = port;
    k.rate = rate;
    k.next = Clock::now();
  }

  // An ok result only counts; any other status counts as refused and drops the flow at once.
  // Results for flows no longer tracked, such as ones already timed out, are ignored.
  void onOpenResult(const boost::json::object& f) {
    auto* id = f.if_contains("flow_id");
    auto* st = f.if_contains("status");
    if (!id || !id->is_string()) return;
    auto it = flows_.find(std::string(id->as_string()));
    if (it == flows_.end()) return;
    if (st && st->is_string() && st->as_string() == "ok") {
      ++openOK_;
      return;
    }
    ++refused_;
    finish(it->first);
    flows_.erase(it);
  }

  void tick() {
    auto now = Clock::now();
    for (auto& [kind, k] : kinds_) {
      if (k.rate <= 0) continue;
      // The gap between opens, e.g. rate 4 gives 250 ms.
      auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / k.rate));
      // Catches up on missed slots, but opens at most 100 flows per kind in one tick.
      for (int n = 0; k.next <= now && n < 100; ++n, k.next += every) open(kind, k);
      // When still behind after 100 opens, the schedule jumps ahead instead of carrying the
      // backlog into later ticks.
      if (k.next <= now) k.next = now + every;
    }
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (step(it->first, it->second, now)) {
        // erase returns the following iterator, so the loop can drop finished flows while walking
        // the map.
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::string stats() const {
    auto c = s_.counters();
    // in_flight is the number of flows still tracked, in any state.
    boost::json::object o{{"sessions", c.sessions},   {"opened", opened_},     {"open_ok", openOK_},
                          {"refused", refused_},      {"echoed", echoed_},     {"timed_out", timedOut_},
                          {"closed", closed_},        {"in_flight", flows_.size()}};
    return boost::json::serialize(o);
  }

 private:
  struct Kind {
    std::string host;
    int64_t port = 0;
    double rate = 0;
    Clock::time_point next;
  };
  // Opening waits for the attach and sends the message; Sent waits for the echo; Ending waits for
  // the stream to close after endFlow or resetFlow.
  enum class State { Opening, Sent, Ending };
  struct Flow {
    bool udp = false;
    State state = State::Opening;
    Clock::time_point since;
    std::size_t want = 0;
  };

  void open(const std::string& kind, const Kind& k) {
    // Ids look like soak-tcp-7; the sequence is shared by both kinds, so each id is distinct for
    // the run.
    std::string id = "soak-" + kind + "-" + std::to_string(++seq_);
    boost::json::object f{{"type", kind == "udp" ? "open_udp" : "open_tcp"},
                          {"flow_id", id},
                          {"flow_nonce", "n-" + id},
                          {"target_host", k.host},
                          {"target_port", k.port}};
    // A flow is counted and tracked only if an open frame actually went out.
    if (!s_.sendFrame(f)) return;  // no control session now
    ++opened_;
    flows_[id] = Flow{kind == "udp", State::Opening, Clock::now(), 0};
  }

  // Moves one flow on; true when it is done with.
  bool step(const std::string& id, Flow& f, Clock::time_point now) {
    auto info = s_.flow(id);
    if (f.state == State::Ending) {
      // A flow in Ending is dropped once its stream closed or its second deadline passed; only a
      // seen close counts as closed.
      if ((info && info->closed) || now - f.since > kFlowDeadline) {
        if (info && info->closed) ++closed_;
        s_.forgetFlow(id);
        return true;
      }
      return false;
    }
    // A flow that was neither echoed nor ended in time is reset, counted as timed out and then
    // waits in Ending for the close.
    if (now - f.since > kFlowDeadline) {
      ++timedOut_;
      s_.resetFlow(id);
      f.state = State::Ending;
      f.since = now;
      return false;
    }
    // Until the device attaches, the relay has no stream to write to, so nothing happens.
    if (!info || !info->attached) return false;
    if (info->closed) {
      // Ended by the device before its echo came back.
      ++timedOut_;
      s_.forgetFlow(id);
      return true;
    }
    if (f.state == State::Opening) {
      // UDP flows carry their message as one capsule, so the echo target is the capsule's full
      // size.
      std::string msg(f.udp ? kUdpPayload : kTcpMessage, 'e');
      std::string bytes = f.udp ? udpCapsule(msg) : msg;
      f.want = bytes.size();
      // If the stream is gone, the flow stays in Opening and the send is tried again next tick.
      if (s_.sendFlow(id, bytes)) f.state = State::Sent;
      return false;
    }
    // Echo is judged by byte count only: the relay must have received at least as many bytes as it
    // sent.
    if (info->receivedBytes >= f.want) {
      ++echoed_;
      s_.endFlow(id);
      f.state = State::Ending;
      f.since = now;
    }
    return false;
  }

  void finish(const std::string& id) { s_.forgetFlow(id); }

  testegress::Server& s_;
  std::map<std::string, Kind> kinds_;
  std::map<std::string, Flow> flows_;
  uint64_t seq_ = 0, opened_ = 0, openOK_ = 0, refused_ = 0, echoed_ = 0, timedOut_ = 0, closed_ = 0;
};

}  // namespace

// Parses flags, starts the relay, prints its origin, then loops until SIGINT or SIGTERM: reading
// commands, sending pings, draining device frames and moving the flow churn on.
int main(int argc, char** argv) {
  testegress::ServerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the flag's value; a flag at the end of the command line is a usage error and exits
    // with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tovek-test-egress: %s needs a value\n\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cert") o.certFile = next();
    else if (a == "--key") o.keyFile = next();
    else if (a == "--listen") o.listenAddress = next();
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tovek-test-egress: unknown flag %s\n\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (o.certFile.empty() || o.keyFile.empty()) {
    std::fprintf(stderr, "tovek-test-egress: --cert and --key are required\n\n%s", kUsage);
    return 2;
  }
  auto s = testegress::Server::start(o);
  if (!s) {
    std::fprintf(stderr, "tovek-test-egress: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("{\"origin\":\"%s\"}\n", (*s)->origin().c_str());
  std::fflush(stdout);
  // Both signals only set gStop, so the loop ends and main returns normally, running the Server
  // destructor.
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  FlowChurn churn(**s);
  bool commands = true;
  std::string buf;
  uint64_t n = 0;
  auto nextPing = Clock::now();
  while (!gStop) {
    pollfd pfd{0, POLLIN, 0};
    // The 20 ms poll paces the loop while commands are still read; after end of input a sleep of
    // the same length takes its place.
    if (commands && ::poll(&pfd, 1, 20) > 0) {
      char chunk[512];
      ssize_t got = ::read(0, chunk, sizeof chunk);
      // End of input or a read error stops command reading only; the relay keeps serving.
      if (got <= 0) {
        commands = false;
      } else {
        buf.append(chunk, size_t(got));
      }
    } else if (!commands) {
      std::this_thread::sleep_for(20ms);
    }
    // Runs every complete line; a partial line stays in buf until its newline arrives.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      std::istringstream in(buf.substr(0, nl));
      std::string cmd;
      in >> cmd;
      if (cmd == "flows") {
        std::string kind, host;
        int64_t port = 0;
        double rate = 0;
        in >> kind >> host >> port >> rate;
        // Lines with a bad kind, empty host or non-positive port are rejected with a hint on
        // stderr; a missing rate reads as 0.
        if ((kind == "tcp" || kind == "udp") && !host.empty() && port > 0) churn.set(kind, host, port, rate);
        else std::fprintf(stderr, "tovek-test-egress: flows tcp|udp HOST PORT RATE\n");
      } else if (cmd == "stats") {
        std::printf("stats %s\n", churn.stats().c_str());
        std::fflush(stdout);
      } else if (!cmd.empty()) {
        std::fprintf(stderr, "tovek-test-egress: unknown command %s\n", cmd.c_str());
      }
    }
    // Advancing by 1 s keeps a fixed cadence; after a stall, pings go out on consecutive passes
    // until the schedule catches up.
    if (Clock::now() >= nextPing) {
      nextPing += 1s;
      (*s)->sendFrame({{"type", "ping"}, {"nonce", "p" + std::to_string(++n)}});
    }
    // Keep only what a script may look at.
    while (auto f = (*s)->waitFrame([](const auto&) { return true; }, std::chrono::milliseconds(0))) {
      // A zero timeout drains all frames waiting now; waitFrame removes each one it returns, so
      // frames other than open_result are dropped here.
      if (auto* t = f->if_contains("type"); t && t->is_string() && t->as_string() == "open_result")
        churn.onOpenResult(*f);
    }
    // Runs every pass, so flows move on at roughly the loop's pace.
    churn.tick();
  }
  return 0;
}
