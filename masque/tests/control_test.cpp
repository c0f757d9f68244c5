/*
 * Tests the control-frame JSON: the encoder's field order, omission of empty fields and escaping;
 * the decoder's case-insensitive keys and type checks; and the streaming decoder's handling of any
 * chunking, its size bound and its error text.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "masque/control.h"

namespace masque {
namespace {

TEST(ControlFrames, EncodingKeepsRecordOrderLeavesOutEmptyAndEscapes) {
  ControlFrame f;
  f.type = "open_result";
  f.device_session_id = "device-1";
  f.flow_id = "<f&1>";
  f.status = "error";
  f.error_category = "target_rejected";
  EXPECT_EQ(encodeControlFrame(f),
            "{\"type\":\"open_result\",\"device_session_id\":\"device-1\",\"flow_id\":\"\\u003cf\\u00261\\u003e\","
            "\"status\":\"error\",\"error_category\":\"target_rejected\"}\n");
  ControlFrame all;
  all.type = "x";
  all.device_id = "d";
  all.device_session_id = "s";
  all.protocol = "h2";
  all.flow_id = "f";
  all.flow_nonce = "n";
  all.target_host = "h";
  all.target_port = 443;
  all.status = "ok";
  all.error_code = "c";
  all.error_category = "g";
  all.nonce = "o";
  all.error = "e";
  EXPECT_EQ(encodeControlFrame(all),
            R"({"type":"x","device_id":"d","device_session_id":"s","protocol":"h2","flow_id":"f","flow_nonce":"n",)"
            R"("target_host":"h","target_port":443,"status":"ok","error_code":"c","error_category":"g","nonce":"o",)"
            "\"error\":\"e\"}\n");
  ControlFrame empty;
  EXPECT_EQ(encodeControlFrame(empty), "{\"type\":\"\"}\n");
}

// Keys match whatever their case, unknown keys are ignored and null reads as absent; a port given
// as a string or a fraction, a non-string type or a non-object refuses the frame.
TEST(ControlFrames, DecodingMatchesKeysInAnyCaseAndRefusesWrongTypes) {
  struct Case {
    const char* json;
    bool ok;
    std::string type, host;
    int64_t port;
  } cases[] = {
      {R"({"Type":"open_tcp","TARGET_HOST":"a.example","target_port":443,"unknown":[1,2]})", true, "open_tcp",
       "a.example", 443},
      {R"({"type":"ping","nonce":null})", true, "ping", "", 0},
      {R"({"type":"open_tcp","target_port":"443"})", false, "", "", 0},
      {R"({"type":"open_tcp","target_port":4.5})", false, "", "", 0},
      {R"({"type":7})", false, "", "", 0},
      {R"(["type","ping"])", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = decodeControlFrame(boost::json::parse(c.json));
    ASSERT_EQ(f.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->target_host, c.host);
    EXPECT_EQ(f->target_port, c.port);
  }
}

TEST(ControlFrames, StreamSplitsValuesAcrossAnyChunkingAndBoundsFrameSize) {
  std::string stream = "{\"type\":\"ping\",\"nonce\":\"1\"}\n  {\"type\":\"pong\"}{\"type\":\"error\",\"error\":\"x\"}\r\n";
  // Chunks of 1 and 3 bytes and the whole stream must give the same three frames, whether values
  // are split by a newline, by spaces and CRLF, or not split at all.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    ControlFrameDecoder d;
    std::vector<std::string> types;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      std::string_view part = std::string_view(stream).substr(i, chunk);
      while (!part.empty()) {
        auto f = d.feed(part);
        ASSERT_TRUE(f) << f.error().message();
        if (!*f) break;
        types.push_back((*f)->type);
      }
    }
    EXPECT_EQ(types, (std::vector<std::string>{"ping", "pong", "error"})) << chunk;
    EXPECT_TRUE(d.atBoundary());
  }
  ControlFrameDecoder d;
  std::string big = "{\"type\":\"" + std::string(kMaxControlFrameBytes, 'a') + "\"}";
  std::string_view v(big);
  common::Result<std::optional<ControlFrame>> r = std::optional<ControlFrame>{};
  while (!v.empty() && r && !*r) r = d.feed(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "control frame exceeds 65536 bytes");
  ControlFrameDecoder bad;
  // Input that opens with a closing brace fails at once, and the message carries the decode
  // prefix.
  std::string_view junk = "}{";
  auto e = bad.feed(junk);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("decode control frame: ", 0), 0u);
}

}  // namespace
}  // namespace masque
