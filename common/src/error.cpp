/*
 * Builds and inspects error values that carry a message plus, optionally, a kind, a protocol code,
 * an HTTP status, an errno, one cause and a list of joined errors. wrap and withCause link an
 * error to a cause, while join bundles several errors into one whose text is their messages
 * separated by newlines. Every query here (is, sysErrno, protocolCode, httpStatus, contains) runs
 * the same depth-first walk over causes and joined errors and stops at the first match, so the
 * outermost matching error wins. The file also provides ready-made canceled, deadline and system
 * errors, and quote, which escapes a string for use inside a message.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace common {

Error Error::wrap(std::string_view phrase, const Error& cause) {
  // The new text is "phrase: cause text", e.g. wrap("open /x", E("no such file")) gives "open /x:
  // no such file". The cause is kept so that queries still reach its kind and codes.
  return withCause(fmt::format("{}: {}", phrase, cause.message()), cause);
}

Error Error::withCode(std::string text, ErrorKind kind, uint32_t code) {
  Error e(std::move(text), kind);
  e.code_ = code;
  return e;
}

Error Error::withHttpStatus(std::string text, int status) {
  Error e(std::move(text));
  e.httpStatus_ = status;
  return e;
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::join(std::vector<Error> errs) {
  // A single error is returned as it is, without wrapping. An empty vector gives an error with
  // empty text and an empty joined list.
  if (errs.size() == 1) return std::move(errs.front());
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  Error out(std::move(text));
  out.joined_ = std::make_shared<const std::vector<Error>>(std::move(errs));
  return out;
}

const std::vector<Error>& Error::joined() const {
  // This static empty vector lets the method return a reference even when nothing was joined.
  static const std::vector<Error> kNone;
  return joined_ ? *joined_ : kNone;
}

namespace {

// Depth first along the cause chain and into every joined error; the first
// error for which f returns true ends the walk.
template <class F>
bool anyError(const Error& top, F&& f) {
  // Each link of the cause chain is tested first, then its joined errors are searched recursively,
  // and only then does the walk move on to the next cause.
  for (const Error* e = &top; e; e = e->cause()) {
    if (f(*e)) return true;
    for (const Error& j : e->joined())
      if (anyError(j, f)) return true;
  }
  return false;
}

// The kind an errno or HTTP status implies, Other when none.
ErrorKind impliedKind(int err, int httpStatus) {
  // ECONNREFUSED maps to Refused, and a connection reset, abort or broken pipe maps to Reset. For
  // any other errno the HTTP status is checked next.
  switch (err) {
    case ECONNREFUSED: return ErrorKind::Refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return ErrorKind::Reset;
    default: break;
  }
  if (httpStatus == 401) return ErrorKind::Unauthorized;
  return ErrorKind::Other;
}

}  // namespace

bool Error::is(ErrorKind k) const {
  return anyError(*this, [k](const Error& e) {
    // Other is kept out of the implied-kind test because impliedKind returns Other for every
    // unmapped errno or status. Without that exclusion, nearly any error would report is(Other).
    return e.kind_ == k || (k != ErrorKind::Other && impliedKind(e.errno_, e.httpStatus_) == k);
  });
}

int Error::sysErrno() const {
  int found = 0;
  // found holds the errno of the last error visited, so it ends as the first nonzero errno in walk
  // order, or 0 when none has one.
  anyError(*this, [&](const Error& e) { return (found = e.errno_) != 0; });
  return found;
}

std::optional<uint32_t> Error::protocolCode() const {
  std::optional<uint32_t> found;
  // The first protocol code in walk order wins, and the result is nullopt when no error has one.
  anyError(*this, [&](const Error& e) { return (found = e.code_).has_value(); });
  return found;
}

std::optional<int> Error::httpStatus() const {
  std::optional<int> found;
  anyError(*this, [&](const Error& e) {
    // A status of 0 means unset, so the walk continues past it.
    if (e.httpStatus_ == 0) return false;
    found = e.httpStatus_;
    return true;
  });
  return found;
}

bool Error::contains(std::string_view text) const {
  // This is an exact match against each error's own stored text, not a substring search.
  return anyError(*this, [text](const Error& e) { return e.text_ == text; });
}

Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error deadlineExceededError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Error systemError(int err) {
  char buf[128];
  // The returned pointer is used rather than buf, because this strerror_r variant may return a
  // static string and leave buf untouched.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text(s);
  // Lower-case first letter, as every error text here is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  // The errno is stored on the error so that sysErrno() and is() can find it later.
  return Error(std::move(text), ErrorKind::Other, err);
}

Error systemError(std::string_view op, int err) {
  Error base = systemError(err);
  // For example, ("open", ENOENT) gives "open: no such file or directory", and the errno stays
  // reachable through the cause.
  Error e = Error::wrap(op, base);
  return e;
}

// Wraps the text in double quotes and escapes quotes, backslashes and C control escapes. Other
// control bytes and DEL become \xNN, and well-formed multi-byte UTF-8 sequences are copied through
// unchanged.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // For example, ESC (0x1b) becomes "\x1b".
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Multi-byte UTF-8: keep valid printable sequences, escape stray bytes.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the string is escaped byte by byte.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      // The step is one less than len because the for loop adds the final 1.
      i += len - 1;
    } else {
      // Only the lead byte is escaped here; any bytes after it are handled on later iterations,
      // e.g. a lone 0xFF becomes "\xff".
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace common
