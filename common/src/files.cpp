/*
 * Provides file helpers built directly on POSIX calls: a bounded whole-file read, creation of a
 * directory path and atomic file replacement. The replacement writes a randomly named temporary
 * file beside the target, syncs it and renames it over the target. Read and write loops retry on
 * EINTR. Failures come back as Status or Result values holding a systemError whose text names the
 * operation and the path and whose errno is kept.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/fd.h"
#include "common/random.h"

namespace common {

namespace {

// Examples: "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Loops because write may store fewer bytes than asked.
Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Reads until end of file, but stops once the data grows past maxBytes. The result is then cut to
// maxBytes+1 so the caller can detect the overflow by checking size() > maxBytes; e.g. with
// maxBytes 10 and a 4096-byte read, 11 bytes are returned.
Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(systemError("open " + path, errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > maxBytes) {
      data.resize(maxBytes + 1);
      break;
    }
  }
  return data;
}

Status makeDirs(const std::string& dir, unsigned mode) {
  std::string cur;
  size_t pos = 0;
  // Tries mkdir on each prefix that ends at a slash plus the whole path, e.g. "/a/b" gives "",
  // "/a", "/a/b". The <= makes the last component run even without a trailing slash.
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    // EEXIST is accepted so that existing directories pass, but it also hides an existing
    // non-directory, which the stat below catches.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(systemError("mkdir " + cur, errno));
  }
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return fail(systemError("stat " + dir, errno));
  // A path that exists but is not a directory is reported as ENOTDIR.
  if (!S_ISDIR(sb.st_mode)) return fail(Error::wrap("mkdir " + dir, systemError(ENOTDIR)));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool makeParents) {
  const std::string dir = parentOf(path);
  if (makeParents)
    if (auto st = makeDirs(dir, 0755); !st) return st;
  // Eight random bytes become 16 hex characters. Because of O_EXCL, a name collision fails instead
  // of opening someone else's file.
  uint8_t rnd[8];
  if (auto st = randomBytes(rnd); !st) return st;
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix;
  for (uint8_t b : rnd) {
    suffix.push_back(hex[b >> 4]);
    suffix.push_back(hex[b & 15]);
  }
  const std::string tmp = path + ".tmp." + suffix;
  // Each failure names the file being replaced and the step: "write PATH: No
  // space left on device" tells the operator which file is at stake.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A failure here occurs before the temporary file exists, so there is nothing to unlink.
  if (fd < 0) return fail(systemError("create temporary file for " + path, errno));
  Status st;
  // fchmod sets the exact requested mode, which the umask does not alter, unlike the 0600 passed
  // to open.
  if (::fchmod(fd, mode) != 0) st = fail(systemError("chmod " + tmp, errno));
  if (st)
    if (auto w = writeAll(fd, data); !w) st = fail(systemError("write " + path, w.error().sysErrno()));
  if (st && ::fsync(fd) != 0) st = fail(systemError("sync " + path, errno));
  // close runs on every path; its own error is reported only when no earlier step has already
  // failed.
  if (::close(fd) != 0 && st) st = fail(systemError("close " + path, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(systemError("rename " + tmp + " " + path, errno));
  // Any failure removes the temporary file, so the target is either untouched or fully replaced.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Syncing the directory makes the rename durable. Failures at this point are ignored because the
  // replacement has already happened.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace common
