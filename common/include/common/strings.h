#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// Split at ",", trim each piece, drop empty pieces; order and duplicates kept.
std::vector<std::string> splitCommaList(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> fields(std::string_view s);  // split at runs of white space
// 1 to 15 bytes of A-Z a-z 0-9 _ . : -
bool validInterfaceName(std::string_view name);
bool hasPrefix(std::string_view s, std::string_view prefix);

}  // namespace common
