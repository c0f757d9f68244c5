/*
 * Serializes boost::json values to compact JSON text and parses text back through boost::json.
 * toJSON recurses through append, which switches on the value's kind and writes object members in
 * iteration order. Strings, including object keys, go through appendJSONString, which escapes
 * control and HTML-sensitive characters, replaces malformed UTF-8 with U+FFFD and escapes U+2028
 * and U+2029. Doubles are written in the shortest round-trip form, switching to exponent notation
 * only for very small or very large magnitudes.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>

namespace common {

namespace json = boost::json;

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed becomes U+FFFD.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // This starts the code point with the payload bits of the lead byte. When len is 0 the value
    // is never used.
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t j = 1; ok && j < len; ++j) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      ok = (cc & 0xC0) == 0x80;
      // Worked example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is consumed, so each following stray continuation byte also becomes U+FFFD.
      ++i;
      continue;
    }
    // These two characters are valid in JSON strings but are escaped anyway, while every other
    // valid character is copied raw.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

namespace {

// to_chars without a precision gives the shortest text that reads back to the same double.
// Magnitudes from 1e-6 up to but not including 1e21, and zero, use fixed notation; all other
// values use scientific notation.
void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no such numbers
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as the shortest exponent form.
    auto e = text.find('e');
    // Only a two-digit exponent starting with 0 is shortened, so "1e+21" and three-digit exponents
    // are left as they are.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && text.size() - (e + 2) == 2)
      text.erase(e + 2, 1);
  }
  out += text;
}

void append(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // Integers are written exactly through to_string and never pass through double.
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: appendJSONString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, kv.key());
        out.push_back(':');
        append(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string toJSON(const json::value& v) {
  std::string out;
  append(out, v);
  return out;
}

Result<json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // On failure the error carries boost's own message text.
  if (ec) return fail(Error(ec.message()));
  return v;
}

}  // namespace common
