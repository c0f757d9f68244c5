#pragma once
// Knobs for the tests only: a peer that misbehaves on purpose.
#include <optional>
#include <string>

#include "h3/h3.h"

namespace h3::detail {

struct Hooks {
  // Bytes sent on our control stream after its type, in place of SETTINGS.
  std::optional<std::string> controlStream;
  // Client: bytes sent on the request stream in place of the HEADERS frame.
  std::optional<std::string> requestStream;
  // Advertise SETTINGS_H3_DATAGRAM (when controlStream is not replaced).
  bool h3Datagram = true;
  // End our control stream (a critical stream) right after its bytes.
  bool controlFin = false;
};

boost::asio::awaitable<DialResult> dialWithHooks(common::Context ctx, ClientConfig cfg, Hooks hooks);
common::Result<std::unique_ptr<Server>> listenWithHooks(boost::asio::any_io_executor ex, ServerConfig cfg,
                                                        RequestHandler onRequest, SessionHandler onSession,
                                                        Hooks hooks);
// Queues a QUIC DATAGRAM frame exactly as given (no quarter stream id).
common::Status sendRawDatagram(Session& s, std::span<const uint8_t> frame);

}  // namespace h3::detail
