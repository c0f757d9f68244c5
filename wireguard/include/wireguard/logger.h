#pragma once
// Device logging. The device hands each log call to the logger as a format text (with
// Go-style verbs such as %v, %d, %s, %q) plus the already formatted arguments, so that a
// logger can recognise particular messages by their format, e.g. the TUN write failure
// "Failed to write packets to TUN device: %v" whose first argument is the error text.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wireguard {

using LogFunc = std::function<void(std::string_view format, std::span<const std::string> args)>;

struct Logger {
  LogFunc verbosef;  // may be empty
  LogFunc errorf;    // may be empty

  template <class... A>
  void Verbosef(std::string_view format, const A&... args) const {
    if (verbosef) Call(verbosef, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    if (errorf) Call(errorf, format, args...);
  }

 private:
  static std::string Str(const std::string& s) { return s; }
  static std::string Str(std::string_view s) { return std::string(s); }
  static std::string Str(const char* s) { return s; }
  static std::string Str(bool b) { return b ? "true" : "false"; }
  template <class T>
  static std::string Str(const T& v) requires requires { v.message(); } { return v.message(); }
  template <class T>
  static std::string Str(const T& v) requires std::is_arithmetic_v<T> { return std::to_string(v); }
  template <class... A>
  static void Call(const LogFunc& f, std::string_view format, const A&... args) {
    const std::string strs[sizeof...(A) + 1] = {Str(args)..., std::string()};
    f(format, std::span<const std::string>(strs, sizeof...(A)));
  }
};

// Substitutes the arguments for the verbs of format (%v %s %d %q %t %x; %% is a percent).
std::string FormatMessage(std::string_view format, std::span<const std::string> args);

enum class LogLevel { kSilent = 0, kError = 1, kVerbose = 2 };

// Lines "DEBUG: <prefix>YYYY/MM/DD hh:mm:ss message" and "ERROR: ..." on standard output;
// prefix is typically "(ifname) ".
Logger StandardLogger(LogLevel level, std::string prefix);

}  // namespace wireguard
