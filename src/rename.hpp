// Renaming: a safe name, a free name, and the rename that never replaces.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pictitle {

// Makes `filename` safe as one path component: in its stem each of
// \ / : * ? " < > | and each NUL byte becomes "_", then leading bytes that
// are not letters of ISO 8859-1 are dropped, and an empty stem becomes "A_".
// The extension is kept as it is. Works on bytes and decodes nothing; never
// fails. The result's stem never contains a slash or NUL, and the result
// never starts with a dot.
[[nodiscard]] std::string sanitizeFilename(std::string_view filename);

// The status query on a bare name, relative to the working directory:
// returns 0 when some directory entry bears `name`, else the errno value of
// the failed query (ENOENT: no such entry). The real query is lstat, so a
// symbolic link is an entry whatever it points to; a name holding a NUL byte
// is answered with EINVAL, never queried cut short.
using StatusQuery = std::function<int(const std::string& name)>;

// The largest counter tried: the search gives up at STEM_1000000EXT.
inline constexpr int kMaxFilenameCounter = 1'000'000;

// Returns `filename` if no entry of that name exists in the working
// directory, else the first of STEM_1EXT, STEM_2EXT, ... that is free.
// The search ends early at the first candidate whose query fails for a
// reason other than "no such entry" (a name too long for the file system,
// a directory that may not be searched) and returns that candidate: the
// rename, which never replaces, then decides and reports. It also ends at
// the candidate numbered kMaxFilenameCounter, taken or not.
[[nodiscard]] std::string makeUniqueFilename(std::string_view filename);

// As above, with `query` in place of lstat.
[[nodiscard]] std::string makeUniqueFilename(std::string_view filename,
                                             const StatusQuery& query);

// Renames the image at `oldFilename` (as typed) into the working directory
// under sanitizeFilename(newFilename), numbered where that name is taken,
// and returns the final name. Never replaces an existing directory entry:
// an entry that appears between the status query and the rename makes the
// rename refuse, and the next numbered candidate is tried as if the query
// had seen it. Where the file system has no such refusing rename, the image
// is hard-linked under the new name and its old name then removed.
// Error: "rename OLD NEW: REASON", with NEW the last name tried and REASON
// the system's reason in lower case ("invalid cross-device link", "permission
// denied", "file name too long", "file exists" after kMaxFilenameCounter,
// "invalid argument" for a name holding a NUL byte); the image keeps its old
// name.
[[nodiscard]] std::expected<std::string, Error> renameFile(
    const std::string& oldFilename, const std::string& newFilename);

// As above, with `query` in place of lstat; the rename itself is the real one.
[[nodiscard]] std::expected<std::string, Error> renameFile(
    const std::string& oldFilename, const std::string& newFilename,
    const StatusQuery& query);

// The fallback move on its own: hard-links `to` to the entry `from` (a
// symbolic link is linked, not followed), then removes `from`. Returns 0, or
// the errno value of the failure with `from` kept and `to` not left behind:
// EEXIST when `to` is taken (it is left alone), EXDEV across file systems,
// EPERM where the file system has no hard links.
[[nodiscard]] int moveByLink(const std::string& from, const std::string& to);

}  // namespace pictitle
