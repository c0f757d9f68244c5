/*
 * Provides string helpers: ASCII-only case conversion and comparison, and trimming and splitting
 * that treat ASCII and several Unicode white-space characters as separators. Unicode white space
 * is recognized in its UTF-8 form (NEL, NBSP, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
 * U+205F, U+3000). trimSpace, fields and splitCommaList all rely on spaceAt, and trimSpace also
 * uses spaceBefore to scan from the end.
 */
#include "common/strings.h"

#include <cstdint>

namespace common {

namespace {

// Length of the white-space character at s[i..], 0 when none.
size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // '\t' through '\r' covers tab, newline, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // C2 85 is NEL and C2 A0 is NBSP.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    uint32_t cp = 0;
    // Only three-byte lead bytes are decoded, and the continuation bytes are not checked for the
    // 10xxxxxx pattern.
    if ((c & 0xF0) == 0xE0) cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000)
      return 3;
  }
  return 0;
}

// Length of the white-space character ending at s[..end), 0 when none.
size_t spaceBefore(std::string_view s, size_t end) {
  // Tries lengths 1 to 3 ending at end, e.g. "a" followed by U+3000 (4 bytes) matches with length
  // 3.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only ASCII letters fold, so non-ASCII bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && toLower(a) == toLower(b); }

std::vector<std::string> splitCommaList(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = s.find(',', pos);
    // Pieces are trimmed and empty ones dropped, e.g. " a, ,b," gives ["a", "b"].
    std::string_view piece = trimSpace(s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

bool validInterfaceName(std::string_view name) {
  // Accepts 1 to 15 characters from letters, digits and "_.:-".
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty prefix always matches.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace common
