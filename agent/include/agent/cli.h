#pragma once
// The program's command line: --help, --version, the `status` command and
// the choice of running the agent (no arguments, or the self-update-runner
// mode, which the agent itself handles).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::cli {

inline constexpr int kExitUsage = 2;
inline constexpr auto kStatusFetchLimit = std::chrono::seconds(5);
// A /status document of a device with many peers stays far below this.
inline constexpr std::size_t kMaxStatusBytes = 16 * 1024 * 1024;

std::string usageText();
// "tovek-device-agent 0.4.15 (commit 5a0769d1)".
std::string versionText();

// Where `status` finds the local API, before any --api override.
struct StatusTarget {
  std::string baseURL;  // "http://127.0.0.1:51822"
  // Set when the env file exists but could not be read; the default
  // address is then used and the caller says so.
  std::optional<common::Error> envFileError;
};

// LISTEN_ADDR as the agent reads it: from the environment, or from envFile
// when the environment holds no DEVICE_ID (DEVICE_ID itself is not needed).
StatusTarget statusTarget(std::string_view envFile);
// The URL to dial for a listen address: wildcard hosts become loopback.
std::string baseURLForListenAddr(std::string_view listenAddr);
// "http://host:port" with an optional path, or a bare "host:port".
common::Result<std::string> normalizeAPIURL(std::string_view url);

// GET <baseURL>/status within limit; the body of a 200 answer.
common::Result<std::string> fetchStatus(std::string_view baseURL, std::chrono::nanoseconds limit);

// Handles the command line. nullopt: run the agent with these arguments;
// otherwise the exit status of the command that ran.
std::optional<int> dispatch(int argc, char** argv);

}  // namespace agent::cli
