/*
 * Converts between the text configuration protocol and the device's structures. ParseUapiSet walks
 * key=value lines into a ConfigChange. Keys before the first public_key set device fields, and
 * each public_key starts a new peer that the following lines modify. FormatUapiGet writes the
 * device state back as lines ending in errno=0, and the hex helpers encode and decode 32-byte keys
 * as 64 hex characters.
 */
#include "wireguard/uapi.h"

#include <cerrno>
#include <charconv>

namespace wireguard {
namespace {

// The whole string must be a number that fits T: "80x", an empty string and 65536 for uint16_t all
// give nullopt.
template <class T>
std::optional<T> ParseUint(std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return {};
  return out;
}

// Wraps a message as an EINVAL error.
IpcError Invalid(std::string msg) { return IpcError{EINVAL, std::move(msg)}; }

}  // namespace

// Writes lowercase hex, high nibble first, so byte 0xA7 becomes "a7".
std::string HexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    s[2 * i] = d[k[i] >> 4];
    s[2 * i + 1] = d[k[i] & 15];
  }
  return s;
}

std::optional<Key> ParseHexKey(std::string_view v) {
  if (v.size() != 64) return {};
  // Accepts either case and maps any other character to -1.
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k;
  for (size_t i = 0; i < 32; ++i) {
    int hi = nib(v[2 * i]), lo = nib(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    k[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

IpcError ParseUapiSet(std::string_view text, ConfigChange& op) {
  // op is reset first, so fields from an earlier call never leak into this result.
  op = ConfigChange{};
  PeerChange* cur = nullptr;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still processed, and then the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "set=1" is skipped only on the very first line; anywhere else it fails as an unknown key.
    if (first && line == "set=1") {
      first = false;
      continue;
    }
    first = false;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    // A non-blank line without '=' is a protocol error (EPROTO), not EINVAL.
    if (eq == std::string_view::npos)
      return IpcError{EPROTO, "failed to parse line " + std::string(line)};
    // The split is at the first '=', so a value may itself contain '='.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return Invalid("invalid public key");
      op.peers.emplace_back();
      cur = &op.peers.back();
      cur->public_key = *k;
      continue;
    }
    // Device keys count only before any public_key has been seen.
    if (!cur) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return Invalid("invalid private key");
        op.private_key = *k;
      } else if (key == "listen_port") {
        auto v = ParseUint<uint16_t>(value);
        if (!v) return Invalid("invalid listen port");
        op.listen_port = *v;
      } else if (key == "fwmark") {
        // An empty fwmark value is read as 0.
        auto v = value.empty() ? std::optional<uint32_t>(0) : ParseUint<uint32_t>(value);
        if (!v) return Invalid("invalid fwmark");
        op.fwmark = *v;
      } else if (key == "replace_peers") {
        // These flags accept only "true"; "false" is rejected instead of clearing them.
        if (value != "true") return Invalid("invalid replace_peers value");
        op.replace_peers = true;
      } else {
        return Invalid("invalid UAPI device key: " + std::string(key));
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return Invalid("invalid remove value");
      cur->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return Invalid("invalid update_only value");
      cur->update_only = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return Invalid("invalid preshared key");
      cur->preshared_key = *k;
    } else if (key == "endpoint") {
      if (value.empty()) return Invalid("empty endpoint");
      cur->endpoint = std::string(value);
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseUint<uint16_t>(value);
      if (!v) return Invalid("invalid persistent keepalive interval");
      cur->persistent_keepalive = *v;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Invalid("invalid replace_allowed_ips value");
      cur->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      auto p = IpPrefix::Parse(value);
      if (!p) return Invalid("invalid allowed ip " + std::string(value));
      cur->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      // The version is checked but not stored.
      if (value != "1") return Invalid("invalid protocol version");
    } else {
      return Invalid("invalid UAPI peer key: " + std::string(key));
    }
  }
  return {};
}

std::string FormatUapiGet(const DeviceState& st) {
  std::string out;
  // Reserves a rough per-peer estimate to avoid repeated growth of the string.
  out.reserve(128 + st.peers.size() * 320);
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(value).push_back('\n');
  };
  auto num = [&line](std::string_view key, auto v) {
    // 24 characters hold any 64-bit integer, which has at most 20 digits plus a sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    line(key, std::string_view(buf, size_t(r.ptr - buf)));
  };
  constexpr int64_t kSecond = 1'000'000'000;
  if (st.has_private_key) line("private_key=", HexKey(st.private_key));
  if (st.listen_port) num("listen_port=", *st.listen_port);
  // A fwmark of 0 is left out of the output.
  if (st.fwmark) num("fwmark=", st.fwmark);
  for (const auto& p : st.peers) {
    line("public_key=", HexKey(p.public_key));
    // The preshared key is always written, even when it is all zeros.
    line("preshared_key=", HexKey(p.preshared_key));
    out += "protocol_version=1\n";
    if (p.endpoint) line("endpoint=", *p.endpoint);
    // The nanosecond timestamp is split into seconds and remainder; 3'250'000'000 ns gives 3 and
    // 250000000.
    num("last_handshake_time_sec=", p.last_handshake_unix_ns / kSecond);
    num("last_handshake_time_nsec=", p.last_handshake_unix_ns % kSecond);
    num("tx_bytes=", p.tx_bytes);
    num("rx_bytes=", p.rx_bytes);
    num("persistent_keepalive_interval=", p.persistent_keepalive);
    for (const auto& pfx : p.allowed_ips) line("allowed_ip=", pfx.ToString());
  }
  out += "errno=0\n";
  return out;
}

}  // namespace wireguard
