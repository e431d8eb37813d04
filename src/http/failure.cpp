#include "http/failure.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "http/reply_limit.hpp"

namespace pictitle::http {

namespace {

using std::chrono::milliseconds;

// "N seconds" for whole seconds, else "N ms": limits as causes name them.
std::string describe(milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return decimal(limit.count() / 1000) + " seconds";
  }
  return decimal(limit.count()) + " ms";
}

std::string timeoutCause(Timeout timeout, const FailureFacts& facts,
                         const Settings& settings) {
  switch (timeout) {
    case Timeout::kConnect:
      return (facts.viaProxy ? "proxyconnect tcp: " : "") +
             ("dial tcp " + facts.dialAddress) + ": i/o timeout";
    case Timeout::kHandshake:
      return "TLS handshake timeout";
    case Timeout::kProxyAnswer:
      return "proxy gave no answer to CONNECT within " +
             describe(settings.replyLimit);
    case Timeout::kUploadStall:
      return "upload stalled: fewer than " + decimal(settings.uploadMinBytes) +
             " bytes sent in " + describe(settings.uploadWindow);
    case Timeout::kReplyHead:
      return "no reply within " + describe(settings.replyLimit) +
             " of sending the request";
    case Timeout::kReplyBody:
      return "reply body not complete within " + describe(settings.replyLimit) +
             " of sending the request";
  }
  return "timeout";
}

// Whether libcurl failed a head's line past its bound: before 8.6 it says
// out of memory, since then CURLE_TOO_LARGE (100, a number here because a
// build against older headers may run on a newer libcurl). Either means
// that once the reply has begun or is awaited.
bool headLineTooLong(const FailureFacts& facts) {
  constexpr int kCurlTooLarge = 100;
  const int code = static_cast<int>(facts.code);
  return (code == CURLE_OUT_OF_MEMORY || code == kCurlTooLarge) &&
         !facts.headComplete && (facts.headStarted || facts.uploadDone);
}

// GnuTLS's verdict in words: its own text ("server certificate
// verification failed. CAfile: ...") says only that it failed.
std::optional<std::string> gnutlsVerifyReason(long status) {
  struct Bit {
    long bit;
    const char* reason;
  };
  static constexpr Bit kBits[] = {
      {1L << 10, "certificate has expired"},
      {1L << 9, "certificate is not yet valid"},
      {1L << 6, "certificate signed by unknown authority"},
      {1L << 7, "certificate's issuer is not a certificate authority"},
      {1L << 5, "certificate has been revoked"},
      {1L << 8, "certificate uses an insecure algorithm"},
      {1L << 11, "certificate signature is not valid"},
      {1L << 18, "certificate is not for server authentication"},
  };
  for (const Bit& bit : kBits) {
    if ((status & bit.bit) != 0) return bit.reason;
  }
  return std::nullopt;
}

std::string libraryCause(const FailureFacts& facts) {
  if (headLineTooLong(facts)) return headerTooLargeCause();
  const std::string prefix = facts.viaProxy ? "proxyconnect tcp: " : "";
  const std::string dial = prefix + "dial tcp " + facts.dialAddress;
  switch (facts.code) {
    case CURLE_OK:
      // libcurl takes a connection closed inside the head for a reply.
      return "connection closed before the reply head was complete";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return prefix + "dial tcp: lookup " + facts.dialHost + ": no such host";
    case CURLE_COULDNT_CONNECT:
      if (facts.socketErrno != 0) {
        return dial + ": socket: " + systemReason(facts.socketErrno);
      }
      if (facts.connectErrno != 0) {
        return dial + ": connect: " +
               systemReason(static_cast<int>(facts.connectErrno));
      }
      break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      if (facts.gnutls) {
        if (auto reason = gnutlsVerifyReason(facts.verifyResult)) {
          return "tls: failed to verify certificate: " + *reason;
        }
      }
      std::string_view reason = facts.detail;
      for (std::string_view libraryPrefix :
           {"SSL certificate problem: ", "SSL: "}) {
        if (reason.starts_with(libraryPrefix)) {
          reason.remove_prefix(libraryPrefix.size());
        }
      }
      if (reason.empty()) reason = curl_easy_strerror(facts.code);
      return "tls: failed to verify certificate: " + std::string(reason);
    }
    case CURLE_GOT_NOTHING:
      return "server closed the connection without a reply";
    case CURLE_PARTIAL_FILE:
      if (facts.headComplete) return "unexpected EOF";
      break;
    default:
      break;
  }
  // Library text is passed on as written ("OpenSSL/3.0.19: ...").
  return std::string(
      trim(facts.detail.empty() ? curl_easy_strerror(facts.code) : facts.detail,
           " \t\r\n"));
}

}  // namespace

TransportFailure describeFailure(const FailureFacts& facts,
                                 const Settings& settings) {
  TransportFailure failure;
  failure.stage =
      facts.headComplete ? FailureStage::kReading : FailureStage::kSending;
  if (facts.stopped) {
    failure.cause = *facts.stopped;
  } else if (facts.timeout) {
    failure.cause = timeoutCause(*facts.timeout, facts, settings);
  } else {
    failure.cause = libraryCause(facts);
  }
  return failure;
}

}  // namespace pictitle::http
