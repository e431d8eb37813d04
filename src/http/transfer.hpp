// One request of the exchange as libcurl's callbacks see it: what they
// record (the reply, the moments the deadlines need, why they stopped the
// transfer) and how they carry out the exchange's rules while it runs.
// Internal to the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <curl/curl.h>

#include "base/error.hpp"
#include "http/body.hpp"
#include "http/deadline.hpp"
#include "http/gzip.hpp"
#include "http/redirect.hpp"
#include "http/reply_limit.hpp"
#include "http/settings.hpp"

namespace pictitle::http {

// What follows a request once its final head arrived: that reply (the
// default), the redirect's next request, or a redirect that cannot be
// followed, which ends the exchange.
struct KeepReply {};
using NextStep = std::variant<KeepReply, Request, RedirectFailure>;

struct Transfer {
  Transfer(const Request& request, const Body& body, const Settings& settings,
           std::string_view endpointHost)
      : request(request),
        body(body),
        settings(settings),
        endpointHost(endpointHost),
        cap(settings.maxReplyBytes),
        decoder(settings.maxReplyBytes),
        deadlines(settings, RequestDeadlines::Clock::now()) {}

  const Request& request;
  const Body& body;
  const Settings& settings;
  CURL* curl = nullptr;
  std::uint64_t offset = 0;  // where the body's next read starts
  long status = 0;           // the final head's
  std::string_view endpointHost;

  ReplyCap cap;
  std::string received;
  // Why a callback stopped the transfer, and the body's own error,
  // returned as is.
  std::optional<std::string> stopped;
  std::optional<Error> bodyFailure;
  GzipDecoder decoder;
  RequestDeadlines deadlines;
  NextStep next;  // decided by the final head

  int sends = 0;        // times libcurl was about to send the request
  int socketErrno = 0;  // a failed socket()'s errno
  // The sockets opened for the request and not yet closed, and whether one
  // of them has been seen connected to its peer.
  std::vector<curl_socket_t> sockets;
  bool connected = false;
  bool tunnelAsked = false;  // a CONNECT went out to the proxy
  int interimReplies = 0;
  std::optional<Timeout> timeout;  // the limit that stopped the transfer
  bool decodeGzip = false;         // Accept-Encoding: gzip was sent
  bool resend = false;  // the resend over HTTP/1.1, asking to continue
  bool http2 = false;   // the request head went out as HTTP/2
  bool headStarted = false;
  bool headComplete = false;
  // The server refused the stream unprocessed: libcurl was about to send
  // it again, or a GOAWAY said that nothing was processed (goneAway).
  bool streamRefused = false;
  bool goneAway = false;
  bool gzip = false;  // the final reply is gzip-encoded
  // The final reply's body has a Content-Length or a Transfer-Encoding.
  bool bodyFramed = false;
  // The transfer was stopped with the final reply as it stands: it arrived
  // whole while the body was still being sent, or it refused the resend's
  // expectation.
  bool replyTaken = false;
};

// Whether the request's body has been sent whole.
[[nodiscard]] bool uploadDone(const Transfer& t);

// Points every callback of `curl` at `transfer`, the body's reading and
// seeking for a POST included.
void installCallbacks(CURL* curl, Transfer& transfer);

}  // namespace pictitle::http
