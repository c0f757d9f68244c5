/*
 * Holds local control API helpers: a loopback check on the caller's address, JSON answer builders,
 * and a POST handler. The handler fetches the desired peers from the backend and applies them to
 * the userspace WireGuard runner. The handler checks method, then caller, then runner, in that
 * order.
 */
#include "agent/localapi.h"

#include <boost/json/object.hpp>

#include "agent/reconciler.h"
#include "common/asio.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/strings.h"

namespace agent {

using namespace std::chrono_literals;

bool isLoopbackRemote(std::string_view remoteAddr) {
  std::string_view s = common::trimSpace(remoteAddr);
  std::string host(s);
  if (auto hp = common::splitHostPort(s)) host = hp->host;
  auto ip = common::parseIP(host);
  return ip && ip->isLoopback();
}

namespace {

HttpResponse jsonAnswer(int status, const boost::json::object& o) {
  // Each JSON body ends with a newline.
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
    // The 10-second limit bounds only the backend fetch; cancel releases it right after, and
    // applying peers has no limit.
    auto [ctx, cancel] = root.withTimeout(10s);
    auto desired = co_await client->GetDesiredPeers(ctx);
    cancel();
    if (!desired) co_return failure(502, desired.error().message());
    auto peers = desiredToWGPeers(*desired);
    // Runs ApplyPeers on the blocking pool; capturing by reference holds because the coroutine
    // frame outlives the awaited call.
    auto st = co_await common::offload([&] { return runner->ApplyPeers(peers); });
    if (!st) co_return failure(502, st.error().message());
    boost::json::object result;
    // Counts the converted peers handed to ApplyPeers.
    result["applied_count"] = peers.size();
    boost::json::object o;
    o["ok"] = true;
    o["result"] = result;
    co_return jsonAnswer(200, o);
  };
}

}  // namespace agent
