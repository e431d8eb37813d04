#include "http/trust.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "http/http.hpp"
#include "string_body.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

namespace pictitle::http {
namespace {

namespace fs = std::filesystem;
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
      {"SSL_CERT_FILE alone: no built-in directory beside it",
       [](TrustFacts& f) { f.certFile = "/tmp/ca.pem"; },
       {"/tmp/ca.pem", ""}},
      {"SSL_CERT_DIR alone: no built-in bundle beside it",
       [](TrustFacts& f) { f.certDir = "/tmp/certs"; },
       {"", "/tmp/certs"}},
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

// ---------------------------------------------------------------------------
// The system's store, as libcurl's built-in bundle and directory name it

// The directories that hold libcurl's built-in bundle and its built-in
// directory (one on Debian: /etc/ssl/certs), and the bundle's file name.
struct BuiltInStore {
  std::set<fs::path> directories;
  std::string bundleName;
};

std::optional<BuiltInStore> builtInStore() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  BuiltInStore store;
  char* path = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &path) == CURLE_OK &&
      path != nullptr) {
    store.directories.insert(fs::path(path).parent_path());
    store.bundleName = fs::path(path).filename().string();
  }
  path = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &path) == CURLE_OK &&
      path != nullptr) {
    store.directories.insert(fs::path(path));
  }
  curl_easy_cleanup(curl);
  for (const fs::path& dir : store.directories) {
    if (!fs::is_directory(dir)) return std::nullopt;
  }
  if (store.directories.empty()) return std::nullopt;
  return store;
}

bool writeProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The mount that holds `path`, by its id, or nullopt.
std::optional<std::uint64_t> mountId(const fs::path& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &info) != 0 ||
      (info.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return info.stx_mnt_id;
}

// Whether each of the mounts `ids` is in the init process's view of the
// mount table and shares its mount events with no peer (no "shared:" tag).
bool unsharedMounts(const std::set<std::uint64_t>& ids) {
  std::ifstream table("/proc/1/mountinfo");
  std::set<std::uint64_t> unshared;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::uint64_t id = 0;
    if (!(fields >> id) || !ids.contains(id)) continue;
    // The optional fields come after the sixth and end with "-".
    bool shared = false;
    std::string field;
    for (int i = 1; i < 6 && fields >> field; ++i) {
    }
    while (fields >> field && field != "-") {
      if (field.starts_with("shared:")) shared = true;
    }
    if (!shared) unshared.insert(id);
  }
  return unshared == ids;
}

// In the calling (child) process: a mount namespace of its own, in which
// `replacement` is mounted over each of `directories`. Mount events never
// reach the parent's namespace: the namespace is made inside a user
// namespace (whose mounts receive events but send none) or, where that is
// refused (as root in a chroot), its mounts are made private first. In a
// chroot the root is no mount point, so the mount that holds it cannot be
// made private from inside; there the mounts over the store are made only
// when the mounts they land on already share no events.
std::expected<void, std::string> enterStore(
    const fs::path& replacement, const std::set<fs::path>& directories) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map",
                       "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map",
                       "0 " + std::to_string(gid) + " 1")) {
      return std::unexpected("cannot map the user into its namespace");
    }
  } else {
    const int userError = errno;
    // Taken before the namespace is made: its copies get ids of their own.
    std::set<std::uint64_t> landing;
    for (const fs::path& dir : directories) {
      const auto id = mountId(dir);
      if (!id) return std::unexpected("no mount id for " + dir.string());
      landing.insert(*id);
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return std::unexpected(std::string("no mount namespace: ") +
                             std::strerror(userError) + ", " +
                             std::strerror(errno));
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      const int privateError = errno;
      if (privateError != EINVAL) {
        return std::unexpected(std::string("cannot make the mounts private: ") +
                               std::strerror(privateError));
      }
      if (!unsharedMounts(landing)) {
        return std::unexpected(
            "the root is no mount point, and the store lies on a shared "
            "mount");
      }
    }
  }
  for (const fs::path& dir : directories) {
    if (mount(replacement.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      return std::unexpected("cannot mount over " + dir.string() + ": " +
                             std::strerror(errno));
    }
  }
  return {};
}

// Runs `work` in a child process that sees `replacement` in place of the
// system's store, and returns what it returned; or, as the error, why no
// such child could be made. The process must have no other thread.
std::expected<std::string, std::string> runWithSystemStore(
    const fs::path& replacement, const BuiltInStore& store,
    const std::function<std::string()>& work) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("no pipe");
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected("cannot fork");
  if (pid == 0) {
    close(fds[0]);
    const auto entered = enterStore(replacement, store.directories);
    // The first byte tells the parent which of the two follows.
    const std::string out = entered ? "+" + work() : "-" + entered.error();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string in;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (in.empty()) return std::string("the child wrote nothing");
  if (in[0] == '-') return std::unexpected(in.substr(1));
  return in.substr(1);
}

// The variables name a store that lacks the server's authority, which the
// system's store holds: the server is refused, whichever variable is set.
// The system's store is stood in for by a directory mounted over libcurl's
// built-in one in a child's private mount namespace.
TEST(TrustTest, ANamedStoreIsTheWholeStore) {
  const auto store = builtInStore();
  if (!store) GTEST_SKIP() << "libcurl names no built-in store on disk";
  const testing::TestCertificateAuthority systemCa;
  // Another name, as another authority has: one of the same name would
  // already be refused for its key.
  const testing::TestCertificateAuthority otherCa({}, "another test CA");
  const TempDir systemStore;
  for (const auto& entry : fs::directory_iterator(systemCa.caDir())) {
    fs::copy_file(entry.path(), systemStore.path() / entry.path().filename());
  }
  if (!store->bundleName.empty()) {
    fs::copy_file(systemCa.caFile(), systemStore.path() / store->bundleName);
  }
  // So that a user namespace's root, mapped to this user, can read it.
  fs::permissions(systemStore.path(),
                  fs::perms::owner_all | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);

  const struct {
    const char* name;
    std::string caFile;
    std::string caDir;
    bool accepted;
  } rows[] = {
      {"neither: the system's store", "", "", true},
      {"SSL_CERT_FILE", otherCa.caFile().string(), "", false},
      {"SSL_CERT_DIR", "", otherCa.caDir().string(), false},
      {"both", otherCa.caFile().string(), otherCa.caDir().string(), false},
  };
  const std::string verifyFailure = "tls: failed to verify certificate: ";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome =
        runWithSystemStore(systemStore.path(), *store, [&]() -> std::string {
          testing::TlsServer server(systemCa, [](const auto&) {
            return testing::textReply(200, "{}");
          });
          http::Settings settings;
          settings.caFile = row.caFile;
          settings.caDir = row.caDir;
          const auto response =
              http::post(server.hostUrl("localhost", "/v1"), {},
                         testing::StringBody("{}"), settings);
          if (!response) return response.error().message();
          return "status " + std::to_string(response->status);
        });
    if (!outcome) GTEST_SKIP() << outcome.error();
    if (row.accepted) {
      EXPECT_EQ(*outcome, "status 200");
    } else {
      EXPECT_NE(outcome->find(verifyFailure), std::string::npos) << *outcome;
    }
  }
}

}  // namespace
}  // namespace pictitle::http
