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
           std::string_view endpointHost, bool handshakeVisible,
           int& resendsLeft)
      : request(request),
        body(body),
        settings(settings),
        endpointHost(endpointHost),
        resendsLeft(resendsLeft),
        deadlines(settings, request.target.scheme == "https", handshakeVisible,
                  RequestDeadlines::Clock::now()),
        cap(settings.maxReplyBytes),
        decoder(settings.maxReplyBytes) {}

  const Request& request;
  const Body& body;
  const Settings& settings;
  std::string_view endpointHost;
  int& resendsLeft;  // the exchange's, shared by its requests
  CURL* curl = nullptr;
  bool decodeGzip = false;  // Accept-Encoding: gzip was sent
  std::uint64_t offset = 0;
  RequestDeadlines deadlines;

  bool resend = false;  // the resend over HTTP/1.1, asking to continue
  int sends = 0;        // times libcurl was about to send the request
  bool http2 = false;   // the request head went out as HTTP/2
  int socketErrno = 0;  // a failed socket()'s errno
  bool headStarted = false;
  int interimReplies = 0;
  bool headComplete = false;
  long status = 0;
  bool gzip = false;
  NextStep next;  // decided by the final head

  ReplyCap cap;
  GzipDecoder decoder;
  std::string received;
  // The transfer was stopped with the final reply as it stands: it arrived
  // whole while the body was still being sent, or it refused the resend's
  // expectation.
  bool replyTaken = false;

  std::optional<std::string> stopped;  // why a callback stopped the transfer
  std::optional<Timeout> timeout;      // the limit that stopped it
  std::optional<Error> bodyFailure;    // the body's own error, returned as is
};

// Whether the request's body has been sent whole.
[[nodiscard]] bool uploadDone(const Transfer& t);

// Points every callback of `curl` at `transfer`, the body's reading and
// seeking for a POST included.
void installCallbacks(CURL* curl, Transfer& transfer);

// Whether the TLS library lets libcurl report the handshake's start.
[[nodiscard]] bool tlsStartVisible(CURL* curl);

}  // namespace pictitle::http
