/*
 * Turns the compiled-in BuildStamp into a buildInfoStatus, picks the commit string to report, and
 * writes the status as a JSON object. Null stamp fields become empty text. BuildVCSInfo is set
 * when any VCS field is non-empty. toJSON leaves out empty text fields and an unset vcs_modified
 * but always writes build_vcs_info.
 */
#include "agent/buildinfo.h"

#include "common/strings.h"

namespace agent {

buildInfoStatus readBuildInfoStatus(const BuildStamp& s) {
  buildInfoStatus b;
  b.ToolchainVersion = s.toolchain ? s.toolchain : "";
  b.MainPath = s.mainPath ? s.mainPath : "";
  b.MainVersion = s.mainVersion ? s.mainVersion : "";
  b.WireguardMod = s.wireguardMod ? s.wireguardMod : "";
  bool anyVCS = false;
  if (s.vcsRevision && *s.vcsRevision) {
    b.VCSRevision = s.vcsRevision;
    anyVCS = true;
  }
  if (s.vcsTime && *s.vcsTime) {
    b.VCSTime = s.vcsTime;
    anyVCS = true;
  }
  if (s.vcsModified && *s.vcsModified) {
    // Only the exact text "true" gives true; any other non-empty text gives false and still counts
    // as VCS info.
    b.VCSModified = std::string_view(s.vcsModified) == "true";
    anyVCS = true;
  }
  b.BuildVCSInfo = anyVCS;
  return b;
}

std::string deriveCommit(std::string_view stamped, const buildInfoStatus& info) {
  std::string c(common::trimSpace(stamped));
  // Example: a stamp of " none " trims to "none", so a non-blank VCSRevision is returned as
  // stored, untrimmed.
  if ((c.empty() || c == "none" || c == "unknown") && !common::trimSpace(info.VCSRevision).empty())
    return info.VCSRevision;
  return c;
}

boost::json::object toJSON(const buildInfoStatus& b) {
  boost::json::object o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("toolchain_version", b.ToolchainVersion);
  text("main_path", b.MainPath);
  text("main_version", b.MainVersion);
  text("wireguard_mod", b.WireguardMod);
  text("vcs_revision", b.VCSRevision);
  text("vcs_time", b.VCSTime);
  if (b.VCSModified) o["vcs_modified"] = *b.VCSModified;
  o["build_vcs_info"] = b.BuildVCSInfo;
  return o;
}

}  // namespace agent
