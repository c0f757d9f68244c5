#pragma once
// Whole-file reads and atomic replacement, with errors that name the path.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The whole file, or its first maxBytes + 1 bytes when it is longer (so a
// caller sees that it was too long without reading all of it); "open PATH:
// ..." or "read PATH: ..." on failure.
Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX - 1);

// Every missing directory of dir, each made with mode.
Status makeDirs(const std::string& dir, unsigned mode);

// Writes data to a temporary file beside path ("<name>.tmp.<random>"), sets
// mode, flushes it, renames it over path and flushes the directory: readers
// see the old content or the new, never a part. The temporary file is
// removed on failure. makeParents creates missing directories with 0755.
Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, bool makeParents);

}  // namespace common
