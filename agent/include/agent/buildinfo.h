#pragma once
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "agent/buildinfo_stamp.h"

namespace agent {

struct buildInfoStatus {
  std::string ToolchainVersion;
  std::string MainPath;
  std::string MainVersion;
  std::string WireguardMod;
  std::string VCSRevision;
  std::string VCSTime;
  std::optional<bool> VCSModified;
  bool BuildVCSInfo = false;
};

buildInfoStatus readBuildInfoStatus(const BuildStamp& stamp = kBuildStamp);
// The stamped commit, or the build's revision when the stamp is empty,
// "none" or "unknown".
std::string deriveCommit(std::string_view stamped, const buildInfoStatus& info);
// Text fields omitted when empty; build_vcs_info always written.
boost::json::object toJSON(const buildInfoStatus& b);

}  // namespace agent
