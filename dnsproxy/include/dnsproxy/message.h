#pragma once
// The few header checks the proxy makes on DNS messages it passes through,
// and their TCP framing. Messages are never parsed beyond the 12-byte header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// The TCP form of a message: a 2-byte big-endian length, then the message;
// nullopt when it is too long for the length.
std::optional<std::string> frameMessage(std::string_view message);

// Splits a TCP byte stream into messages behind 2-byte lengths. The reader
// asks for exactly the bytes the current frame still lacks, so the framer
// never holds more than one message (at most 65535 bytes) and never reads
// into the next one.
class TcpFramer {
 public:
  enum class State { NeedMore, Message, TooShort };
  State state() const;
  // Where the next bytes go: exactly what the frame still lacks; empty
  // unless the state is NeedMore.
  std::span<char> space();
  // n bytes (at most space().size()) were written at space().
  void commit(std::size_t n);
  // The complete message (state Message); the framer then starts the next frame.
  std::string take();

 private:
  char len_[2] = {0, 0};
  std::size_t lenHave_ = 0;
  std::string body_;
  std::size_t bodyHave_ = 0;
  std::size_t length() const { return (std::size_t(uint8_t(len_[0])) << 8) | uint8_t(len_[1]); }
};

}  // namespace dnsproxy
