#pragma once
// JSON text as the agent writes it: keys in insertion order, "<", ">", "&",
// U+2028 and U+2029 escaped as \u003c style sequences, invalid UTF-8 replaced
// by U+FFFD, floats in their shortest form.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace common {

std::string toJSON(const boost::json::value& v);
void appendJSONString(std::string& out, std::string_view s);

// Parses one JSON document; trailing garbage is an error.
Result<boost::json::value> parseJSON(std::string_view text);

}  // namespace common
