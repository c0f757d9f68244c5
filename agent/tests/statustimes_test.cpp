// Every time in the /status document is written in one form: RFC 3339 with
// the local zone's offset. Runs under a zone of +05:30 (a POSIX TZ rule, so
// no zone database is needed), where a time written in UTC ("...Z") and one
// written with the offset differ. Each section is built by its own real
// toJSON from a snapshot with every time set.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

#include "agent/endpoints.h"
#include "agent/punch.h"
#include "agent/status.h"
#include "carrier/carrier.h"
#include "common/timefmt.h"
#include "masque/runner.h"
#include "networkhealth/monitor.h"

namespace {

using namespace std::chrono_literals;

// 2023-11-14T22:13:20.25Z
const auto kAt = std::chrono::system_clock::time_point(1700000000s + 250ms);
const std::string kLocal = "2023-11-15T03:43:20.25+05:30";

class StatusTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) savedTZ = tz;
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTZ)
      ::setenv("TZ", savedTZ->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> savedTZ;
};

agent::StatusInputs everyTimeSet() {
  agent::StatusInputs in;
  in.cfg.DeviceID = "dev-1";
  in.cfg.EnableUserspaceWG = true;
  in.startedAt = kAt;

  agent::endpointReportStatus ep;
  ep.LastAttemptAt = kAt;
  ep.LastSuccessAt = kAt;
  in.endpointReport = agent::toJSON(ep);

  agent::punchState punch;
  punch.MarkOffer(kAt, "peer", "a1", 1);
  punch.MarkAnswer(kAt, "peer", "a1", 1, "", std::nullopt);
  in.punch = agent::toJSON(punch.Snapshot());

  networkhealth::Snapshot nh;
  nh.ProbeIntervalSeconds = 10;
  nh.Targets = {"192.0.2.1"};
  nh.Windows["1m"] = {};
  in.networkHealth = networkhealth::toJSON(nh);

  masque::StatusSnapshot ms;
  ms.connected = true;
  ms.connected_at = ms.token_expires_at = ms.refresh_deadline = kAt;
  ms.connect_ip_packet_session.connected_at = ms.connect_ip_packet_session.last_error_at = kAt;
  ms.connect_ip_packet_session.last_error = "EOF";
  in.masqueSession = masque::toJSON(ms);

  carrier::State cs;
  cs.AddressCIDR = "100.96.0.2/32";
  cs.ExpiresAt = kAt;
  in.carrier = carrier::toJSON(cs);

  wg::DataPlaneStats s;
  s.LastInboundAt = s.LastOutboundAt = s.LastSendErrAt = s.LastTunReadAt = s.LastNonIPAt = s.LastTunWriteOKAt =
      s.LastTunWriteErrAt = kAt;
  in.wireguard = agent::WireguardStatusInputs{"eth0", std::vector<wg::DumpPeer>{}, s};

  dnsproxy::Snapshot d;
  d.ListenAddress = "10.8.0.1:53";
  d.LastSuccessAt = d.LastFailureAt = d.LastProbeSuccess = kAt;
  in.dnsProxy = agent::DNSProxyStatusInputs{d, true};
  return in;
}

// Every string in the document that reads as an RFC 3339 time, by its path.
void collectTimes(const boost::json::value& v, const std::string& path, std::map<std::string, std::string>& out) {
  static const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");
  if (v.is_object()) {
    for (const auto& kv : v.as_object())
      collectTimes(kv.value(), path.empty() ? std::string(kv.key()) : path + "." + std::string(kv.key()), out);
  } else if (v.is_array()) {
    size_t i = 0;
    for (const auto& e : v.as_array()) collectTimes(e, path + "[" + std::to_string(i++) + "]", out);
  } else if (v.is_string()) {
    std::string s(v.as_string());
    if (std::regex_search(s, kTime)) out[path] = s;
  }
}

}  // namespace

// The times each section writes, all in the offset form. The list is the
// whole set: a time added to the document without being listed here fails
// too, so that its form is looked at.
TEST_F(StatusTimes, EverySectionWritesTheLocalOffset) {
  ASSERT_EQ(common::formatTimestampLocal(kAt), kLocal) << "the test zone did not take effect";
  const std::vector<std::string> want = {
      "started_at",
      // data_plane
      "wireguard.data_plane.last_inbound_at",
      "wireguard.data_plane.last_outbound_at",
      "wireguard.data_plane.last_send_err_at",
      "wireguard.data_plane.last_tun_read_at",
      "wireguard.data_plane.last_non_ip_at",
      "wireguard.data_plane.last_tun_write_ok_at",
      "wireguard.data_plane.last_tun_write_err_at",
      // dns_proxy
      "dns_proxy.last_success_at",
      "dns_proxy.last_failure_at",
      "dns_proxy.last_probe_success_at",
      // endpoint_report
      "endpoint_report.last_attempt_at",
      "endpoint_report.last_success_at",
      // punch
      "punch.last_offer_at",
      "punch.last_answer_at",
      // masque_session
      "masque_session.connected_at",
      "masque_session.token_expires_at",
      "masque_session.refresh_deadline",
      "masque_session.connect_ip_packet_session.connected_at",
      "masque_session.connect_ip_packet_session.last_error_at",
      // carrier
      "carrier.expires_at",
  };
  std::map<std::string, std::string> got;
  collectTimes(agent::buildStatusDocument(everyTimeSet()), "", got);
  for (const auto& path : want) {
    SCOPED_TRACE(path);
    auto it = got.find(path);
    ASSERT_NE(it, got.end()) << "time missing from the document";
    EXPECT_EQ(it->second, kLocal);
    got.erase(it);
  }
  for (const auto& [path, text] : got) ADD_FAILURE() << "unlisted time " << path << " = " << text;
}
