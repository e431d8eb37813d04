// Which certificate authorities the TLS library is given: the store the
// usual OpenSSL variables name, alone, when either is set; else the system's
// store, loaded the cheapest way the store allows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pictitle::http {

// What the choice depends on, gathered by the caller.
struct TrustFacts {
  // SSL_CERT_FILE and SSL_CERT_DIR; nullopt when unset or empty.
  std::optional<std::string> certFile;
  std::optional<std::string> certDir;
  // libcurl's TLS backends as curl_version_info() names them, such as
  // "OpenSSL/3.0.19" or "(SecureTransport) LibreSSL/3.3.6" (in a build with
  // several, those not in use are in parentheses).
  std::string tlsBackends;
  // libcurl's built-in CA bundle and CA directory (CURLINFO_CAINFO and
  // CURLINFO_CAPATH); nullopt when it was built without one.
  std::optional<std::string> defaultBundle;
  std::optional<std::string> defaultDirectory;
  // Whether defaultDirectory holds OpenSSL's hash links (see
  // isHashedCertificateDirectory).
  bool directoryHashed = false;
};

// The values for CURLOPT_CAINFO and CURLOPT_CAPATH (and their proxy forms):
// nullopt leaves libcurl's built-in value, an empty text turns the setting
// off, anything else is the path to use.
struct TrustStore {
  std::optional<std::string> caInfo;
  std::optional<std::string> caPath;

  friend bool operator==(const TrustStore&, const TrustStore&) = default;
};

// Decides the trust store:
//  - SSL_CERT_FILE and SSL_CERT_DIR, when either is set, are the whole
//    store: the bundle and the directory respectively, and the one not set
//    is turned off, so that no built-in authority is trusted beside them.
//  - Otherwise, when the backend in use is of the OpenSSL family (which
//    looks certificates up in a hashed directory by subject, on demand),
//    the built-in directory is hashed, and the built-in bundle lies in that
//    same directory (as on Debian, where one tool writes both from the same
//    certificates), the bundle is turned off and the directory used alone:
//    the same trust, without parsing every certificate on each run.
//  - Otherwise libcurl's built-in values stay.
// Never widens the trust beyond what libcurl's defaults or the variables
// name.
[[nodiscard]] TrustStore chooseTrustStore(const TrustFacts& facts);

// Whether `directory` holds at least one of OpenSSL's hash links, a name of
// eight lower-case hexadecimal digits, a dot and a decimal number
// ("002c0b4f.0"). False when it cannot be read.
[[nodiscard]] bool isHashedCertificateDirectory(
    const std::filesystem::path& directory);

// Whether `name` has the form of such a hash link.
[[nodiscard]] bool isHashLinkName(std::string_view name);

}  // namespace pictitle::http
