// The wording of every transport failure: a pure function of a libcurl
// result code and what the transfer saw before it ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "http/deadline.hpp"
#include "http/settings.hpp"

namespace pictitle::http {

// What is known of a request that did not end with a whole reply.
struct FailureFacts {
  CURLcode code = CURLE_OK;  // libcurl's result
  std::string_view detail;   // libcurl's error buffer; "" when it is empty
  long connectErrno = 0;     // CURLINFO_OS_ERRNO
  int socketErrno = 0;       // the errno of a failed socket(); 0 if none
  // The cause a callback stopped the transfer with, worded already.
  std::optional<std::string> stopped;
  std::optional<Timeout> timeout;  // the limit that stopped it
  bool viaProxy = false;           // the first hop is a proxy
  std::string dialHost;            // the first hop's host
  std::string dialAddress;         // and its "host:port"
  bool http2 = false;              // the request went out over HTTP/2
  bool headStarted = false;        // a line of a reply's head arrived
  bool uploadDone = false;         // the whole request was sent
  bool headComplete = false;       // the final reply's head arrived
  // libcurl was about to send it again: the HTTP/2 server had refused the
  // stream unprocessed.
  bool streamRefused = false;
  // The TLS library is GnuTLS, and its verdict on the server's certificate
  // (CURLINFO_SSL_VERIFYRESULT: gnutls_certificate_status_t bits).
  bool gnutls = false;
  long verifyResult = 0;
};

// Where the exchange was when it failed.
enum class FailureStage {
  kSending,  // before the final reply's head: "error sending HTTP request"
  kReading,  // in the body: "error reading response body"
};

struct TransportFailure {
  FailureStage stage = FailureStage::kSending;
  std::string cause;
};

// The failure as the user reads it. The stage is kReading once the final
// head arrived. Causes: the callback's own; each limit's ("dial tcp
// ADDRESS: i/o timeout", "TLS handshake timeout", "proxy gave no answer to
// CONNECT within T", "upload stalled: fewer than N bytes sent in T", "no
// reply within T of sending the request", "reply body not complete within
// T of sending the request"); "dial tcp: lookup HOST: no such host"; "dial
// tcp ADDRESS: socket: REASON" and "dial tcp ADDRESS: connect: REASON"
// (each prefixed "proxyconnect tcp: " for a proxy); "tls: failed to verify
// certificate: REASON" (with GnuTLS, whose text names no reason, REASON
// from its verdict, such as "certificate has expired" or "certificate
// signed by unknown authority"); "server closed the connection without a
// reply"; "connection closed before the reply head was complete" (libcurl took
// a cut-off head for a reply); headerTooLargeCause() for a head's line past
// libcurl's bound; "unexpected EOF" for a body cut short; else libcurl's
// own text as written.
[[nodiscard]] TransportFailure describeFailure(const FailureFacts& facts,
                                               const Settings& settings);

}  // namespace pictitle::http
