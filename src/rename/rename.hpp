// Renaming: a safe name, a free name, and the rename that never replaces.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "rename/disk.hpp"

namespace pictitle {

// Makes `filename` safe as one path component: in its stem each of
// \ / : * ? " < > | and each NUL byte becomes "_", then leading bytes that
// are not letters of ISO 8859-1 are dropped, and an empty stem becomes "A_".
// The extension is kept as it is. Works on bytes and decodes nothing; never
// fails. The result's stem never contains a slash or NUL, and the result
// never starts with a dot.
[[nodiscard]] std::string sanitizeFilename(std::string_view filename);

// The largest counter tried: the search gives up at STEM_1000000EXT.
inline constexpr int kMaxFilenameCounter = 1'000'000;

// The bounds of the free-name search.
struct RenameLimits {
  int maxCounter = kMaxFilenameCounter;
};

// Returns `filename` if `disk` shows no entry of that name, else the first of
// STEM_1EXT, STEM_2EXT, ... that is free. The search ends early at the first
// candidate whose query fails for a reason other than "no such entry" (a name
// too long for the file system, a directory that may not be searched) and
// returns that candidate: the rename, which never replaces, then decides and
// reports. It also ends at the candidate numbered limits.maxCounter, taken or
// not.
[[nodiscard]] std::string makeUniqueFilename(std::string_view filename,
                                             const DiskInterface& disk,
                                             RenameLimits limits = {});

// Refuses to move the symbolic link `oldFilename` (as typed) into the working
// directory when its target is relative and the link stands in another
// directory: from there the moved link would point at another file or at
// nothing. Anything else passes: a file, a link with an absolute target, a
// link that stays in its directory, a path that cannot be looked at (the
// rename then reports). Error: "rename OLD: symbolic link with a relative
// target would no longer point at the image from the working directory".
// Looks only; changes nothing.
[[nodiscard]] std::expected<void, Error> checkLinkKeepsItsTarget(
    const std::string& oldFilename, const DiskInterface& disk);

// Renames the image at `oldFilename` (as typed) into the working directory
// of `disk` under sanitizeFilename(newFilename), numbered where that name is
// taken, and returns the final name. Refuses first what
// checkLinkKeepsItsTarget refuses, and checks right before each rename that
// `oldFilename` still names the file read, in the state `read` (a new inode
// number alone is no change where the file system does not keep them). Never
// replaces an entry it did not make itself (the moves it tries: rename.cpp).
// Errors: "rename OLD: the file changed while its name was being asked for,
// so it was not renamed"; "rename OLD NEW: REASON", with NEW the last name
// tried and REASON the system's reason in lower case ("file exists" after
// limits.maxCounter); the image keeps its old name. What a failed step
// leaves is added: "; the image now stands under both names, OLD and NEW",
// "; the empty file made to reserve NEW is left behind", "; NEW was left
// alone, as it could not be shown to be the empty file made to reserve the
// name".
[[nodiscard]] std::expected<std::string, Error> renameFile(
    const std::string& oldFilename, std::string newFilename,
    const FileState& read, DiskInterface& disk, RenameLimits limits = {});

}  // namespace pictitle
