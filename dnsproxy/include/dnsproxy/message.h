#pragma once
// The few header checks the proxy makes on DNS messages it passes through.
// Messages are never parsed beyond the 12-byte header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace dnsproxy {

inline constexpr std::size_t kHeaderSize = 12;
// Largest DNS message: the UDP payload limit and the TCP length prefix.
inline constexpr std::size_t kMaxMessageSize = 65535;

// nullopt for a query the proxy may forward; otherwise why not.
std::optional<common::Error> checkQuery(std::string_view query);
// nullopt for a response that answers the query (header, QR bit, ID).
std::optional<common::Error> checkResponse(std::string_view query, std::string_view response);
// True when the response's TC (truncated) bit is set.
bool truncated(std::string_view response);

}  // namespace dnsproxy
