// What the transport takes from the process and its bounds: the proxy and
// trust-store variables, read once where the program starts, and every time
// and size limit of the exchange, so that tests pass their own values
// instead of changing the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/reply_limit.hpp"

namespace pictitle::http {

// Resolving the host and connecting to the first hop (the proxy, when there
// is one).
inline constexpr std::chrono::milliseconds kConnectLimit =
    std::chrono::seconds(30);
// A TLS handshake: the endpoint's, and an https proxy's own.
inline constexpr std::chrono::milliseconds kHandshakeLimit =
    std::chrono::seconds(10);
// From the request's last byte (or, through a proxy, from sending CONNECT)
// to the reply's last byte: a vision model may think for minutes, but a
// reply that drips one byte at a time must not hold the run for ever.
inline constexpr std::chrono::milliseconds kReplyLimit =
    std::chrono::seconds(600);
// The upload fails when fewer than kUploadMinBytes moved within one window.
inline constexpr std::chrono::milliseconds kUploadWindow =
    std::chrono::seconds(60);
inline constexpr std::uint64_t kUploadMinBytes = 1024;
// Requests in one exchange, the first one included.
inline constexpr int kMaxRequests = 10;
// Informational 1xx replies skipped before the final one.
inline constexpr int kMaxInterimReplies = 5;
// Resends of a request in one exchange, whatever their cause: an HTTP/2
// stream refused unprocessed, or cut off by an early answer.
inline constexpr int kMaxResends = 1;

// A proxy variable as found: its name (for messages) and value.
struct ProxyVariable {
  std::string name;
  std::string value;  // empty when neither spelling is set
};

struct Settings {
  ProxyVariable httpProxy{"HTTP_PROXY", ""};
  ProxyVariable httpsProxy{"HTTPS_PROXY", ""};
  std::string noProxy;
  // The trust store in place of the system's: SSL_CERT_FILE, SSL_CERT_DIR.
  std::string caFile;
  std::string caDir;

  std::chrono::milliseconds connectLimit = kConnectLimit;
  std::chrono::milliseconds handshakeLimit = kHandshakeLimit;
  std::chrono::milliseconds replyLimit = kReplyLimit;
  std::chrono::milliseconds uploadWindow = kUploadWindow;
  std::uint64_t uploadMinBytes = kUploadMinBytes;
  std::uint64_t maxReplyBytes = kMaxReplyBytes;
  int maxRequests = kMaxRequests;
  int maxInterimReplies = kMaxInterimReplies;
  int maxResends = kMaxResends;

  // Fixed addresses for host names, "HOST:PORT:ADDRESS" as libcurl's resolve
  // list takes them; empty in the program, where the system resolves.
  std::vector<std::string> resolve;
  // When set, called from inside the transfer with the bytes of the request
  // body sent so far and its total, several times a second while a POST
  // runs (from 0 again when a redirect sends the body anew); for a progress
  // display. It must not throw.
  std::function<void(std::uint64_t sent, std::uint64_t total)> uploadProgress;
};

// Looks a variable up: its value, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

// Settings with the default limits and the variables as `lookup` gives them
// (std::getenv when none is given): HTTPS_PROXY, else https_proxy; HTTP_PROXY,
// else http_proxy; NO_PROXY, else no_proxy (an upper-case name set to the
// empty string counts as not set); SSL_CERT_FILE; SSL_CERT_DIR.
[[nodiscard]] Settings settingsFromEnvironment(
    const EnvironmentLookup& lookup = {});

}  // namespace pictitle::http
