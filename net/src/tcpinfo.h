#pragma once
// Bytes a TCP socket has put on the wire, from the kernel's own count. Kept
// apart because the kernel's tcp_info layout clashes with the C library's.
#include <cstdint>
#include <optional>

namespace net {

// tcpi_bytes_sent (retransmissions included); nullopt when the kernel does not say.
std::optional<uint64_t> tcpBytesSent(int fd);

}  // namespace net
