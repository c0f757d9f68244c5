#pragma once
// Control frames of the egress control session: one JSON object per frame,
// newline-terminated when written, read as a stream of JSON values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/stream_parser.hpp>

#include "common/error.h"

namespace masque {

struct ControlFrame {
  std::string type;
  std::string device_id;
  std::string device_session_id;
  std::string protocol;
  std::string flow_id;
  std::string flow_nonce;
  std::string target_host;
  int64_t target_port = 0;
  std::string status;
  std::string error_code;
  std::string error_category;
  std::string nonce;
  std::string error;
};

// One line: the keys in record order, empty ones left out (type always
// present), "<", ">" and "&" escaped, and a trailing line feed.
std::string encodeControlFrame(const ControlFrame& f);

// A frame from one JSON value: keys match without regard to case, unknown
// keys are ignored, a value of the wrong type is an error.
common::Result<ControlFrame> decodeControlFrame(const boost::json::value& v);

// The largest frame the device accepts; a relay that sends more (or a value
// that never ends) ends the session instead of growing memory without bound.
inline constexpr std::size_t kMaxControlFrameBytes = 64 * 1024;

// Splits a byte stream into JSON values separated by optional white space.
class ControlFrameDecoder {
 public:
  // Consumes bytes from data (advancing it) until one frame is complete or
  // data runs out. A frame, nullopt when more bytes are needed, or an error.
  common::Result<std::optional<ControlFrame>> feed(std::string_view& data);
  // True when no value is partly read.
  bool atBoundary() const { return inValue_ == 0; }

 private:
  boost::json::stream_parser parser_;
  std::size_t inValue_ = 0;  // bytes of the current value so far
};

}  // namespace masque
