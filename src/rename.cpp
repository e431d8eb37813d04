#include "rename.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>  // renameat2, renamex_np
#include <utility>

#include "filename.hpp"

namespace pictitle {

namespace {

// The nine characters that separate paths or that common file systems
// refuse, and NUL, which would cut the name short where the system reads it.
bool isReplaced(unsigned char byte) {
  switch (byte) {
    case '\0':
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The byte read as an ISO 8859-1 code: is that character a letter? Above
// 0xBF only the multiplication and division signs are not.
bool isLatin1Letter(unsigned char byte) {
  return (byte >= 0x41 && byte <= 0x5A) || (byte >= 0x61 && byte <= 0x7A) ||
         byte == 0xAA || byte == 0xB5 || byte == 0xBA ||
         (byte >= 0xC0 && byte != 0xD7 && byte != 0xF7);
}

// A C string ends at the first NUL; such a name would name something else.
bool holdsNul(std::string_view name) {
  return name.find('\0') != std::string_view::npos;
}

int lstatQuery(const std::string& name) {
  if (holdsNul(name)) return EINVAL;
  struct stat status;
  return ::lstat(name.c_str(), &status) == 0 ? 0 : errno;
}

// Renames `from` to `to` unless `to` exists; 0, or the errno value.
int renameNoReplace(const char* from, const char* to) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0
             ? 0
             : errno;
#elif defined(__APPLE__)
  return ::renamex_np(from, to, RENAME_EXCL) == 0 ? 0 : errno;
#else
  (void)from;
  (void)to;
  return ENOSYS;
#endif
}

// The answers of a kernel or file system that lacks the refusing rename.
bool lacksNoReplace(int err) {
#if EOPNOTSUPP != ENOTSUP  // one value on Linux, two on macOS
  if (err == EOPNOTSUPP) return true;
#endif
  return err == EINVAL || err == ENOSYS || err == ENOTSUP;
}

int moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
  const int err = renameNoReplace(from.c_str(), to.c_str());
  if (!lacksNoReplace(err)) return err;
  // A plain rename would replace an entry made since the status query.
  return moveByLink(from, to);
}

// `filename` itself for counter 0, else STEM_COUNTEREXT.
std::string candidateName(std::string_view filename, int counter) {
  if (counter == 0) return std::string(filename);
  char digits[16];
  const auto converted = std::to_chars(digits, digits + sizeof digits, counter);
  std::string name(stemOf(filename));
  name += '_';
  name.append(digits, converted.ptr);
  name += extensionOf(filename);
  return name;
}

struct Candidate {
  std::string Name;
  int Counter;
};

// The first candidate from `counter` on that the query does not show as
// taken. An answer other than "exists" or "no such entry" ends the search
// too: such answers tend to repeat for every later name, and the rename
// never replaces, so it is safe to let the rename decide.
Candidate searchFrom(std::string_view filename, int counter,
                     const StatusQuery& query) {
  for (;; ++counter) {
    std::string name = candidateName(filename, counter);
    if (counter >= kMaxFilenameCounter || query(name) != 0) {
      return {std::move(name), counter};
    }
  }
}

}  // namespace

std::string sanitizeFilename(std::string_view filename) {
  const std::string_view stem = stemOf(filename);
  std::string result;
  result.reserve(filename.size() + 2);
  for (const char c : stem) {
    const auto byte = static_cast<unsigned char>(c);
    // Dropping before replacing is the same: the nine are no letters, and
    // neither is the underscore that replaces them.
    if (result.empty() && !isLatin1Letter(byte)) continue;
    result += isReplaced(byte) ? '_' : c;
  }
  if (result.empty()) result = "A_";
  result += extensionOf(filename);
  return result;
}

std::string makeUniqueFilename(std::string_view filename) {
  return makeUniqueFilename(filename, lstatQuery);
}

std::string makeUniqueFilename(std::string_view filename,
                               const StatusQuery& query) {
  return searchFrom(filename, 0, query).Name;
}

std::expected<std::string, Error> renameFile(const std::string& oldFilename,
                                             const std::string& newFilename) {
  return renameFile(oldFilename, newFilename, lstatQuery);
}

std::expected<std::string, Error> renameFile(const std::string& oldFilename,
                                             const std::string& newFilename,
                                             const StatusQuery& query) {
  const std::string filename = sanitizeFilename(newFilename);
  Candidate candidate = searchFrom(filename, 0, query);
  for (;;) {
    const int err = moveWithoutReplacing(oldFilename, candidate.Name);
    if (err == 0) return candidate.Name;
    if (err != EEXIST || candidate.Counter >= kMaxFilenameCounter) {
      return std::unexpected(
          osError("rename " + oldFilename, candidate.Name, err));
    }
    // Taken since the query answered: go on as if the query had seen it.
    candidate = searchFrom(filename, candidate.Counter + 1, query);
  }
}

int moveByLink(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return EINVAL;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return errno;
  }
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    // Undo the link so that the image stands under its old name only.
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace pictitle
