#pragma once
// Values written into the program at build time (see cmake/StampBuildInfo.cmake).
namespace agent {

struct BuildStamp {
  const char* version;       // "0.4.15"
  const char* shortCommit;   // 8-character prefix of the source revision, or empty
  const char* toolchain;     // compiler and version
  const char* mainPath;      // the program's package path
  const char* mainVersion;   // the program module's version
  const char* wireguardMod;  // the userspace WireGuard library it was built with
  const char* vcsRevision;   // empty when built outside a checkout
  const char* vcsTime;
  const char* vcsModified;   // "true", "false" or empty
};

extern const BuildStamp kBuildStamp;

}  // namespace agent
