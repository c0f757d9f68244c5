/*
 * Converts control frames to and from newline-terminated JSON objects, and splits an incoming byte
 * stream into frames. encodeControlFrame writes only the fields that are set. decodeControlFrame
 * maps keys back onto the struct, ignoring case. ControlFrameDecoder::feed keeps a partial value
 * in its incremental parser between calls, counts the value's bytes in inValue_ against
 * kMaxControlFrameBytes, and passes each complete object to decodeControlFrame.
 */
#include "masque/control.h"

#include <boost/json.hpp>

#include "common/json.h"
#include "common/strings.h"

namespace masque {

namespace json = boost::json;

std::string encodeControlFrame(const ControlFrame& f) {
  json::object o;
  o["type"] = f.type;
  // Empty strings are left out, so a reader sees them as absent and keeps the field's default
  // empty value.
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("device_id", f.device_id);
  put("device_session_id", f.device_session_id);
  put("protocol", f.protocol);
  put("flow_id", f.flow_id);
  put("flow_nonce", f.flow_nonce);
  put("target_host", f.target_host);
  // A port of 0 means unset and is left out.
  if (f.target_port != 0) o["target_port"] = f.target_port;
  put("status", f.status);
  put("error_code", f.error_code);
  put("error_category", f.error_category);
  put("nonce", f.nonce);
  put("error", f.error);
  std::string s = common::toJSON(o);
  // The newline separates frames on the stream; feed skips it as white space before the next
  // value.
  s.push_back('\n');
  return s;
}

common::Result<ControlFrame> decodeControlFrame(const json::value& v) {
  if (!v.is_object()) return common::fail("decode control frame: not a JSON object");
  ControlFrame f;
  struct Field {
    const char* key;
    std::string ControlFrame::*member;
  };
  // Keys match case-insensitively, so "Flow_ID" fills flow_id. Unknown keys are ignored, a null
  // value leaves its field unchanged, and a repeated key keeps the last value seen.
  static const Field fields[] = {
      {"type", &ControlFrame::type},
      {"device_id", &ControlFrame::device_id},
      {"device_session_id", &ControlFrame::device_session_id},
      {"protocol", &ControlFrame::protocol},
      {"flow_id", &ControlFrame::flow_id},
      {"flow_nonce", &ControlFrame::flow_nonce},
      {"target_host", &ControlFrame::target_host},
      {"status", &ControlFrame::status},
      {"error_code", &ControlFrame::error_code},
      {"error_category", &ControlFrame::error_category},
      {"nonce", &ControlFrame::nonce},
      {"error", &ControlFrame::error},
  };
  for (const auto& kv : v.as_object()) {
    std::string_view key = kv.key();
    if (common::equalFold(key, "target_port")) {
      if (kv.value().is_null()) continue;
      // An unsigned value above INT64_MAX, or a non-integer such as 8080.5, is rejected. The
      // 1..65535 range is not checked here.
      if (kv.value().is_int64()) {
        f.target_port = kv.value().as_int64();
      } else if (kv.value().is_uint64() && kv.value().as_uint64() <= INT64_MAX) {
        f.target_port = static_cast<int64_t>(kv.value().as_uint64());
      } else {
        return common::fail("decode control frame: target_port is not an integer");
      }
      continue;
    }
    for (const auto& fd : fields) {
      if (!common::equalFold(key, fd.key)) continue;
      if (kv.value().is_null()) break;
      if (!kv.value().is_string())
        return common::fail(std::string("decode control frame: ") + fd.key + " is not a string");
      f.*(fd.member) = std::string(kv.value().as_string());
      break;
    }
  }
  return f;
}

common::Result<std::optional<ControlFrame>> ControlFrameDecoder::feed(std::string_view& data) {
  // White space between values is not part of any value.
  if (inValue_ == 0) {
    std::size_t i = 0;
    while (i < data.size() && (data[i] == ' ' || data[i] == '\n' || data[i] == '\r' || data[i] == '\t')) ++i;
    data.remove_prefix(i);
    if (data.empty()) return std::nullopt;
  }
  boost::system::error_code ec;
  // Limiting the parser to room keeps inValue_ at or below the cap. Bytes after a finished value
  // stay in data, so the caller calls again until it gets nullopt with data empty.
  std::size_t room = kMaxControlFrameBytes - inValue_;
  std::size_t n = parser_.write_some(data.data(), std::min(room, data.size()), ec);
  if (ec) return common::fail("decode control frame: " + ec.message());
  data.remove_prefix(n);
  inValue_ += n;
  // An unfinished value that has reached the cap is too long to accept. Otherwise the call returns
  // nullopt and waits for more bytes.
  if (!parser_.done()) {
    if (inValue_ >= kMaxControlFrameBytes)
      return common::fail("control frame exceeds " + std::to_string(kMaxControlFrameBytes) + " bytes");
    return std::nullopt;
  }
  json::value v = parser_.release();
  // Resetting the parser and inValue_ lets the next call start a fresh value and skip leading
  // white space again.
  parser_.reset();
  inValue_ = 0;
  auto f = decodeControlFrame(v);
  if (!f) return std::unexpected(f.error());
  return std::optional<ControlFrame>(std::move(*f));
}

}  // namespace masque
