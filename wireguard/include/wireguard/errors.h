#pragma once

#include <system_error>

namespace wireguard {

// Errors of this library that have no errno counterpart.
enum class Errc {
  kClosed = 1,        // "use of closed network connection": the bind or TUN was closed
  kAlreadyOpen,       // "bind is already open"
  kNoAddressFamily,   // "address family not supported"
};

const std::error_category& ErrorCategory();
inline std::error_code make_error_code(Errc e) { return {int(e), ErrorCategory()}; }
inline bool IsClosed(std::error_code ec) { return ec == make_error_code(Errc::kClosed); }

}  // namespace wireguard

template <>
struct std::is_error_code_enum<wireguard::Errc> : std::true_type {};
