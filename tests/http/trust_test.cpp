#include "http/trust.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pictitle {
namespace {

using testing::TempDir;

// libcurl's built-in values on Debian.
TrustFacts debian() {
  TrustFacts facts;
  facts.tlsBackends = "OpenSSL/3.0.19";
  facts.defaultBundle = "/etc/ssl/certs/ca-certificates.crt";
  facts.defaultDirectory = "/etc/ssl/certs";
  facts.directoryHashed = true;
  return facts;
}

std::string show(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "default";
}

TEST(TrustTest, ChoosesTheStore) {
  const TrustStore libraryDefaults{};
  const TrustStore directoryAlone{"", "/etc/ssl/certs"};
  // Each row changes Debian's facts in one way.
  const struct {
    const char* name;
    void (*change)(TrustFacts&);
    TrustStore expected;
  } rows[] = {
      {"Debian: the hashed directory alone", [](TrustFacts&) {},
       directoryAlone},
      {"directory given with a trailing slash",
       [](TrustFacts& f) { f.defaultDirectory = "/etc/ssl/certs/"; },
       {"", "/etc/ssl/certs/"}},
      {"SSL_CERT_FILE replaces the bundle only",
       [](TrustFacts& f) { f.certFile = "/tmp/ca.pem"; },
       {"/tmp/ca.pem", std::nullopt}},
      {"SSL_CERT_DIR replaces the directory only",
       [](TrustFacts& f) { f.certDir = "/tmp/certs"; },
       {std::nullopt, "/tmp/certs"}},
      {"both variables",
       [](TrustFacts& f) {
         f.certFile = "/tmp/ca.pem";
         f.certDir = "/tmp/certs";
       },
       {"/tmp/ca.pem", "/tmp/certs"}},
      {"directory without hash links",
       [](TrustFacts& f) { f.directoryHashed = false; }, libraryDefaults},
      {"bundle outside the directory (another store)",
       [](TrustFacts& f) {
         f.defaultBundle = "/etc/pki/tls/certs/ca-bundle.crt";
       },
       libraryDefaults},
      {"bundle in a subdirectory",
       [](TrustFacts& f) { f.defaultBundle = "/etc/ssl/certs/extra/ca.crt"; },
       libraryDefaults},
      {"no built-in directory",
       [](TrustFacts& f) { f.defaultDirectory.reset(); }, libraryDefaults},
      {"no built-in bundle: the directory is already alone",
       [](TrustFacts& f) { f.defaultBundle.reset(); }, libraryDefaults},
      {"LibreSSL in use beside an unused Secure Transport",
       [](TrustFacts& f) {
         f.tlsBackends = "(SecureTransport) LibreSSL/3.3.6";
       },
       directoryAlone},
      {"Secure Transport in use beside an unused OpenSSL",
       [](TrustFacts& f) { f.tlsBackends = "SecureTransport (OpenSSL/3.0.0)"; },
       libraryDefaults},
      {"GnuTLS", [](TrustFacts& f) { f.tlsBackends = "GnuTLS/3.7.9"; },
       libraryDefaults},
      {"no backend named", [](TrustFacts& f) { f.tlsBackends = ""; },
       libraryDefaults},
      {"macOS with Homebrew's OpenSSL: a bundle and no hashed directory",
       [](TrustFacts& f) {
         f.tlsBackends = "OpenSSL/3.4.0";
         f.defaultBundle = "/opt/homebrew/etc/ca-certificates/cert.pem";
         f.defaultDirectory.reset();
         f.directoryHashed = false;
       },
       libraryDefaults},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TrustFacts facts = debian();
    row.change(facts);
    const TrustStore store = chooseTrustStore(facts);
    EXPECT_EQ(show(store.caInfo), show(row.expected.caInfo));
    EXPECT_EQ(show(store.caPath), show(row.expected.caPath));
  }
}

TEST(TrustTest, RecognisesHashLinkNames) {
  const struct {
    const char* name;
    bool hashLink;
  } rows[] = {
      {"002c0b4f.0", true},   {"9d04f354.12", true},
      {"002C0B4F.0", false},  {"002c0b4f.", false},
      {"002c0b4f.r0", false}, {"02c0b4f.0", false},
      {"002c0b4fx0", false},  {"ca-certificates.crt", false},
      {"002c0b4g.0", false},  {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isHashLinkName(row.name), row.hashLink);
  }
}

TEST(TrustTest, FindsHashLinksInADirectory) {
  const TempDir dir;
  EXPECT_FALSE(isHashedCertificateDirectory(dir.path()));
  EXPECT_FALSE(isHashedCertificateDirectory(dir.path() / "missing"));
  dir.write("ca-certificates.crt", "bundle");
  dir.write("Some_Root_CA.pem", "certificate");
  EXPECT_FALSE(isHashedCertificateDirectory(dir.path()));
  std::filesystem::create_symlink("Some_Root_CA.pem",
                                  dir.path() / "1a2b3c4d.0");
  EXPECT_TRUE(isHashedCertificateDirectory(dir.path()));
  // A file, not a directory.
  EXPECT_FALSE(
      isHashedCertificateDirectory(dir.path() / "ca-certificates.crt"));
}

}  // namespace
}  // namespace pictitle
