#include "agent/localapi.h"

#include <arpa/inet.h>

#include <boost/json/object.hpp>

#include "agent/reconciler.h"
#include "common/asio.h"
#include "common/json.h"
#include "common/strings.h"

namespace agent {

using namespace std::chrono_literals;

bool isLoopbackRemote(std::string_view remoteAddr) {
  std::string_view s = common::trimSpace(remoteAddr);
  std::string host(s);
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') host = s.substr(1, close - 1);
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

HttpResponse jsonAnswer(int status, const boost::json::object& o) {
  return HttpResponse{status, "application/json", common::toJSON(o) + "\n"};
}

HttpResponse failure(int status, const std::string& err) {
  boost::json::object o;
  o["error"] = err;
  o["ok"] = false;
  return jsonAnswer(status, o);
}

}  // namespace

HttpHandler reconcileHandler(common::Context root, backend::Client* client, wg::Runner* runner) {
  return [root, client, runner](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
    if (req.method != "POST") co_return HttpResponse{405, "", "method not allowed"};
    if (!isLoopbackRemote(req.remoteAddr)) co_return HttpResponse{403, "", "forbidden"};
    if (!runner) co_return failure(400, "userspace wireguard not enabled");
    auto desired = co_await common::offload([&] {
      auto [ctx, cancel] = root.withTimeout(10s);
      auto r = client->GetDesiredPeers(ctx);
      cancel();
      return r;
    });
    if (!desired) co_return failure(502, desired.error().message());
    std::vector<wg::Peer> peers;
    for (const auto& d : *desired) {
      std::string key(common::trimSpace(d.PeerPublicKey));
      std::string ip(common::trimSpace(d.AssignedIP));
      if (key.empty() || ip.empty()) continue;
      peers.push_back(wg::Peer{key, std::string(common::trimSpace(d.PresharedKey)), ip + "/32"});
    }
    auto st = co_await common::offload([&] { return runner->ApplyPeers(peers); });
    if (!st) co_return failure(502, st.error().message());
    boost::json::object result;
    result["applied_count"] = peers.size();
    boost::json::object o;
    o["ok"] = true;
    o["result"] = result;
    co_return jsonAnswer(200, o);
  };
}

}  // namespace agent
