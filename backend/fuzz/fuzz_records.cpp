// Every decoder that turns a backend answer into records. The first byte
// picks the record, the rest is the response body as the client holds it
// (trimmed). Any body must decode or fail cleanly, and what decodes must keep
// the promises the callers rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The decoders of the two long polls live in the unit's unnamed namespace.
#include "../src/operations.cpp"

namespace {

using namespace backend;

std::optional<boost::json::value> parsedLikeClient(std::string_view body) {
  // requestDeviceAuthJSONInto: a body holding "{" is parsed, failures leave null.
  if (body.empty() || body.find('{') == std::string_view::npos) return boost::json::value();
  auto v = common::parseJSON(body);
  if (!v) return boost::json::value();
  return std::move(*v);
}

bool isTrimmed(const std::string& s) { return common::trimSpace(s) == s; }

void checkTime(std::string_view text) {
  auto t = parseRFC3339(text);
  if (t && text.size() < 20) std::abort();  // the shortest form is "YYYY-MM-DDTHH:MM:SSZ"
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  JSONResponse resp;
  resp.StatusCode = 200;
  resp.Body = std::string(common::trimSpace(raw));
  switch (pick % 9) {
    case 0: {  // desired peers (both the full fetch and the long poll)
      auto body = decodeDesiredPeersBody(resp);
      if (body) {
        if (!isTrimmed(body->hash)) std::abort();
        if (!body->hasPeers && !body->peers.empty()) std::abort();
        for (const auto& p : body->peers)
          if (!isTrimmed(p.PeerPublicKey) || !isTrimmed(p.PresharedKey) || !isTrimmed(p.AssignedIP)) std::abort();
      }
      resp.BodyTruncated = true;
      if (decodeDesiredPeersBody(resp)) std::abort();  // a cut body is never a peer set
      break;
    }
    case 1: {  // punch offers
      const int64_t since = 7;
      auto poll = decodePunchOffersBody(resp, since);
      if (poll) {
        if (poll->cursor <= 0) std::abort();
        for (const auto& o : poll->offers)
          if (!isTrimmed(o.Offer.AttemptID)) std::abort();
      }
      break;
    }
    case 2: {  // device config: the STUN list
      auto v = parsedLikeClient(resp.Body);
      auto c = decodeDeviceConfig(*v);
      (void)c;
      break;
    }
    case 3: {  // heartbeat answer
      auto v = parsedLikeClient(resp.Body);
      auto h = decodeHeartbeatResponse(*v);
      (void)h;
      break;
    }
    case 4: {  // device info
      auto v = parsedLikeClient(resp.Body);
      auto i = decodeDeviceInfo(*v);
      (void)i;
      break;
    }
    case 5: {  // relay token
      auto v = parsedLikeClient(resp.Body);
      auto t = decodeDerpToken(*v);
      (void)t;
      break;
    }
    case 6: {  // egress token
      auto v = parsedLikeClient(resp.Body);
      auto t = decodeMasqueToken(*v);
      (void)t;
      break;
    }
    case 7: {  // access and refresh tokens: the members the client stores and the expiry it reads
      if (auto v = common::parseJSON(resp.Body); v && v->is_object()) resp.JSON.object = std::move(v->as_object());
      std::string access = resp.JSON.GetString("access_token");
      std::string refresh = resp.JSON.GetString("refresh_token");
      if (!isTrimmed(access) || !isTrimmed(refresh)) std::abort();
      (void)parseJWTExpiry(access);
      (void)responseIndicatesTimeSkew(resp.Body);
      (void)resp.Summary();
      break;
    }
    case 8:  // time stamps of offers and update requests
      checkTime(raw);
      break;
  }
  return 0;
}
