#pragma once
// The few header checks the proxy makes on DNS messages it passes through.
// Messages are never parsed beyond the 12-byte header.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dnsproxy {

inline constexpr std::size_t kHeaderSize = 12;
// Largest DNS message: the UDP payload limit and the TCP length prefix.
inline constexpr std::size_t kMaxMessageSize = 65535;

// nullptr for a query the proxy may forward; otherwise the reason (a fixed text).
const char* queryProblem(std::string_view query);
// nullptr for a response that answers the query (header, QR bit, ID).
const char* responseProblem(std::string_view query, std::string_view response);
// True when the response's TC (truncated) bit is set.
bool truncated(std::string_view response);

}  // namespace dnsproxy
