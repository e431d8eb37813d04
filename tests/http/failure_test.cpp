#include "http/failure.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

FailureFacts facts(CURLcode code) {
  FailureFacts facts;
  facts.code = code;
  facts.dialHost = "api.test";
  facts.dialAddress = "api.test:443";
  return facts;
}

TEST(FailureTest, WordsEveryTransportFailure) {
  Settings settings;
  settings.replyLimit = std::chrono::milliseconds(1500);
  settings.uploadWindow = std::chrono::seconds(60);
  auto with = [](FailureFacts base, auto change) {
    change(base);
    return base;
  };
  struct Row {
    const char* name;
    FailureFacts facts;
    FailureStage stage;
    const char* cause;
  } const rows[] = {
      {"a callback's own cause",
       with(facts(CURLE_WRITE_ERROR),
            [](FailureFacts& f) {
              f.stopped = "too many 1xx informational responses";
            }),
       FailureStage::kSending, "too many 1xx informational responses"},
      {"connect timeout through a proxy",
       with(facts(CURLE_ABORTED_BY_CALLBACK),
            [](FailureFacts& f) {
              f.timeout = Timeout::kConnect;
              f.viaProxy = true;
              f.dialAddress = "proxy.test:3128";
            }),
       FailureStage::kSending,
       "proxyconnect tcp: dial tcp proxy.test:3128: i/o timeout"},
      {"reply timeout in ms",
       with(facts(CURLE_ABORTED_BY_CALLBACK),
            [](FailureFacts& f) { f.timeout = Timeout::kReplyHead; }),
       FailureStage::kSending,
       "no reply within 1500 ms of sending the request"},
      {"body timeout",
       with(facts(CURLE_ABORTED_BY_CALLBACK),
            [](FailureFacts& f) {
              f.timeout = Timeout::kReplyBody;
              f.headComplete = true;
            }),
       FailureStage::kReading,
       "reply body not complete within 1500 ms of sending the request"},
      {"upload stall",
       with(facts(CURLE_ABORTED_BY_CALLBACK),
            [](FailureFacts& f) { f.timeout = Timeout::kUploadStall; }),
       FailureStage::kSending,
       "upload stalled: fewer than 1024 bytes sent in 60 seconds"},
      {"no such host", facts(CURLE_COULDNT_RESOLVE_HOST),
       FailureStage::kSending, "dial tcp: lookup api.test: no such host"},
      {"refused",
       with(facts(CURLE_COULDNT_CONNECT),
            [](FailureFacts& f) { f.connectErrno = ECONNREFUSED; }),
       FailureStage::kSending,
       "dial tcp api.test:443: connect: connection refused"},
      {"no descriptor for a socket",
       with(facts(CURLE_COULDNT_CONNECT),
            [](FailureFacts& f) { f.socketErrno = EMFILE; }),
       FailureStage::kSending,
       "dial tcp api.test:443: socket: too many open files"},
      {"certificate",
       with(facts(CURLE_PEER_FAILED_VERIFICATION),
            [](FailureFacts& f) {
              f.detail =
                  "SSL certificate problem: unable to get local issuer "
                  "certificate";
            }),
       FailureStage::kSending,
       "tls: failed to verify certificate: unable to get local issuer "
       "certificate"},
      // GnuTLS's text names no reason; its verdict's bits do.
      {"GnuTLS: an expired certificate",
       with(facts(CURLE_PEER_FAILED_VERIFICATION),
            [](FailureFacts& f) {
              f.detail =
                  "server certificate verification failed. CAfile: "
                  "/etc/ssl/certs/ca-certificates.crt CRLfile: none";
              f.gnutls = true;
              f.verifyResult = (1L << 1) | (1L << 10);
            }),
       FailureStage::kSending,
       "tls: failed to verify certificate: certificate has expired"},
      {"GnuTLS: an unknown issuer",
       with(facts(CURLE_PEER_FAILED_VERIFICATION),
            [](FailureFacts& f) {
              f.detail = "server certificate verification failed.";
              f.gnutls = true;
              f.verifyResult = (1L << 1) | (1L << 6);
            }),
       FailureStage::kSending,
       "tls: failed to verify certificate: certificate signed by unknown "
       "authority"},
      {"GnuTLS: a host name mismatch in its own words",
       with(facts(CURLE_PEER_FAILED_VERIFICATION),
            [](FailureFacts& f) {
              f.detail =
                  "SSL: certificate subject name (other.test) does not match "
                  "target host name 'localhost'";
              f.gnutls = true;
            }),
       FailureStage::kSending,
       "tls: failed to verify certificate: certificate subject name "
       "(other.test) does not match target host name 'localhost'"},
      {"nothing came back", facts(CURLE_GOT_NOTHING), FailureStage::kSending,
       "server closed the connection without a reply"},
      {"a head cut off and taken for a reply", facts(CURLE_OK),
       FailureStage::kSending,
       "connection closed before the reply head was complete"},
      {"a head's line past the bound",
       with(facts(CURLE_OUT_OF_MEMORY),
            [](FailureFacts& f) { f.headStarted = true; }),
       FailureStage::kSending, "reply header too large (a line over 100 KiB)"},
      {"a head's line past the bound, as libcurl 8.6 and later fail it",
       with(facts(static_cast<CURLcode>(100)),
            [](FailureFacts& f) { f.uploadDone = true; }),
       FailureStage::kSending, "reply header too large (a line over 100 KiB)"},
      {"out of memory before any reply", facts(CURLE_OUT_OF_MEMORY),
       FailureStage::kSending, curl_easy_strerror(CURLE_OUT_OF_MEMORY)},
      {"a body cut short",
       with(facts(CURLE_PARTIAL_FILE),
            [](FailureFacts& f) { f.headComplete = true; }),
       FailureStage::kReading, "unexpected EOF"},
      {"library text as written",
       with(facts(CURLE_HTTP2_STREAM),
            [](FailureFacts& f) {
              f.detail =
                  "HTTP/2 stream 1 was not closed cleanly: CANCEL (err 8)\n";
            }),
       FailureStage::kSending,
       "HTTP/2 stream 1 was not closed cleanly: CANCEL (err 8)"},
      {"library code without text", facts(CURLE_HTTP2_STREAM),
       FailureStage::kSending, curl_easy_strerror(CURLE_HTTP2_STREAM)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TransportFailure failure = describeFailure(row.facts, settings);
    EXPECT_EQ(failure.stage, row.stage);
    EXPECT_EQ(failure.cause, row.cause);
  }
}

}  // namespace
}  // namespace pictitle::http
