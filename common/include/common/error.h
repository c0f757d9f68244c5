#pragma once
// Errors are values: a fixed phrase, optionally wrapping a cause that stays
// inspectable (cancellation and deadlines are recognised through any depth).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common {

// StreamReset: the peer reset one stream of a multiplexed connection;
// ConnectionClosed: the connection under a stream ended (peer's GOAWAY,
// I/O or TLS failure), so every stream on it is gone.
//
// Refused and Reset are also derived from an error's errno (ECONNREFUSED;
// ECONNRESET, ECONNABORTED, EPIPE), and Unauthorized from an HTTP status
// 401, so errors built by systemError() or withHttpStatus() have them without
// saying so.
enum class ErrorKind {
  Other,
  Canceled,
  DeadlineExceeded,
  StreamReset,
  ConnectionClosed,
  CertValidity,  // a peer certificate expired or not yet valid: often a wrong local clock
  CertVerify,    // any other failed certificate verification
  ClockSkew,     // a server refused our timestamps: the local clock is off
  EndOfStream,   // the peer ended the stream cleanly (EOF) where more was possible
  Closed,        // our own side closed the connection, pipe or socket first
  Refused,       // the peer refused the connection
  Reset,         // the peer reset or dropped an established connection
  Unauthorized,  // the server refused our credentials (HTTP 401)
  NameResolution,   // a host name gave no address
  InvalidArgument,  // a requested value cannot be used at all (a port out of range)
  Blocked,          // our own policy refuses the requested target
  NotAllowed,       // every address a name gave is refused by our own policy
  AuthUnavailable,  // device authentication gives no token: refresh or renew failed, or it is backing off
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int sysErrno = 0)
      : text_(std::move(text)), kind_(kind), errno_(sysErrno) {}

  // An error carrying a protocol's own code (an HTTP/2 RST_STREAM or GOAWAY code).
  static Error withCode(std::string text, ErrorKind kind, uint32_t code);
  // A server's refusal by HTTP status (any status a caller may act on).
  static Error withHttpStatus(std::string text, int status);

  // "phrase: cause" keeping the cause for inspection.
  static Error wrap(std::string_view phrase, const Error& cause);
  // A full text chosen by the caller that still keeps the cause (for texts
  // where the cause does not simply trail the phrase).
  static Error withCause(std::string text, const Error& cause);

  // Several failures as one error: the texts joined by line feeds, each
  // failure kept whole; is(), sysErrno(), protocolCode(), httpStatus() and
  // contains() look into every one of them. Joining one error returns it unchanged.
  static Error join(std::vector<Error> errs);

  const std::string& message() const { return text_; }
  // The joined failures, empty for an error that is not a join.
  const std::vector<Error>& joined() const;
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any wrapped cause has the kind.
  bool is(ErrorKind k) const;
  bool isCanceled() const { return is(ErrorKind::Canceled); }
  bool isDeadline() const { return is(ErrorKind::DeadlineExceeded); }
  // The first errno found along the chain, 0 when none.
  int sysErrno() const;
  // The first protocol code found along the chain, nullopt when none.
  std::optional<uint32_t> protocolCode() const;
  // The first HTTP status found along the chain, nullopt when none.
  std::optional<int> httpStatus() const;
  // True when this error or any cause has exactly this text. For tests'
  // assertions only: decisions go by kind, errno or code, never by text.
  bool contains(std::string_view text) const;

 private:
  std::string text_;
  ErrorKind kind_;
  int errno_;
  std::optional<uint32_t> code_;
  int httpStatus_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

Error canceledError();         // "context canceled"
Error deadlineExceededError(); // "context deadline exceeded"
// "<op>: <strerror(errno)>" carrying the errno.
Error systemError(std::string_view op, int err);
Error systemError(int err);

// Go-style quoting for %q: double quotes, with escapes for quotes,
// backslashes, control and non-printable bytes.
std::string quote(std::string_view s);

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
