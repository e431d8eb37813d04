// Renaming: a safe name, a free name, and the rename that never replaces.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pictitle {

// Makes `filename` safe as one path component: in its stem each of
// \ / : * ? " < > | becomes "_", then leading bytes that are not letters of
// ISO 8859-1 are dropped, and an empty stem becomes "A_". The extension is
// kept as it is. Works on bytes; never fails.
[[nodiscard]] std::string sanitizeFilename(std::string_view filename);

// Returns `filename` if no entry of that name exists in the working
// directory, else the first of STEM_1EXT, STEM_2EXT, ... that is free.
[[nodiscard]] std::string makeUniqueFilename(std::string_view filename);

// Renames the image at `oldFilename` (as typed) into the working directory
// under sanitizeFilename(newFilename), numbered where that name is taken,
// and returns the final name. Never replaces an existing directory entry.
// Error: "rename OLD NEW: REASON", the image left where it was.
[[nodiscard]] std::expected<std::string, Error> renameFile(
    const std::string& oldFilename, const std::string& newFilename);

}  // namespace pictitle
