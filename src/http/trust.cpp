#include "http/trust.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"

namespace pictitle::http {
namespace {

// The backend in use: the first name not in parentheses, up to its "/".
std::string_view activeBackend(std::string_view backends) {
  while (!backends.empty()) {
    const std::size_t space = backends.find(' ');
    const std::string_view name = backends.substr(0, space);
    if (!name.empty() && name.front() != '(') {
      return name.substr(0, name.find('/'));
    }
    if (space == std::string_view::npos) break;
    backends.remove_prefix(space + 1);
  }
  return {};
}

// The backends whose CA directory lookup is OpenSSL's by-subject hash
// lookup, done while a chain is verified.
bool looksUpDirectoriesLazily(std::string_view backend) {
  return backend == "OpenSSL" || backend == "LibreSSL" ||
         backend == "BoringSSL" || backend == "AWS-LC";
}

bool isInDirectory(const std::filesystem::path& file,
                   const std::filesystem::path& directory) {
  const std::filesystem::path parent = file.lexically_normal().parent_path();
  std::filesystem::path dir = directory.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing slash
  return !parent.empty() && parent == dir;
}

}  // namespace

TrustStore chooseTrustStore(const TrustFacts& facts) {
  // A store the user names is the whole store: the built-in bundle or
  // directory left beside it would still trust the system's authorities.
  if (facts.certFile || facts.certDir) {
    return TrustStore{facts.certFile.value_or(""), facts.certDir.value_or("")};
  }
  if (looksUpDirectoriesLazily(activeBackend(facts.tlsBackends)) &&
      facts.directoryHashed && facts.defaultDirectory &&
      !facts.defaultDirectory->empty() && facts.defaultBundle &&
      !facts.defaultBundle->empty() &&
      isInDirectory(*facts.defaultBundle, *facts.defaultDirectory)) {
    return TrustStore{std::string(), facts.defaultDirectory};
  }
  return TrustStore{};
}

bool isHashLinkName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  const std::string_view hash = name.substr(0, 8);
  const std::string_view number = name.substr(9);
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) {
                       return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
                     }) &&
         std::all_of(number.begin(), number.end(),
                     [](char c) { return isAsciiDigit(c); });
}

bool isHashedCertificateDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  const std::filesystem::directory_iterator end;
  for (; !error && entries != end; entries.increment(error)) {
    if (isHashLinkName(entries->path().filename().string())) return true;
  }
  return false;
}

}  // namespace pictitle::http
