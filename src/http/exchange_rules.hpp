// The exchange's decisions while a request runs and after it failed: pure
// functions of what the transfer saw. libcurl's callbacks (transfer.cpp) and
// the exchange (http.cpp) record the facts and carry the decisions out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/failure.hpp"

namespace pictitle::http {

// A reply head that libcurl has framed.
struct HeadFacts {
  long status = 0;
  int interimBefore = 0;         // interim heads skipped before this one
  bool askedToContinue = false;  // the request carries Expect: 100-continue
};

enum class HeadAction {
  kSkip,       // an interim reply: wait for the next head
  kStop,       // end the transfer with the verdict's cause
  kTakeReply,  // end the transfer; the reply as it stands is the answer
  kFinal,      // the final head: on to its redirect and its body
};

struct HeadVerdict {
  HeadAction action = HeadAction::kFinal;
  std::string_view cause;  // kStop's
};

// 1xx heads are skipped, up to `maxInterimReplies`; one more stops with
// "too many 1xx informational responses", and a 101 with "unexpected 101
// Switching Protocols reply". A 417 to a request that asked to continue is
// the answer as it stands (libcurl would ignore its body and send the
// request again without Expect). Any other head is final.
[[nodiscard]] HeadVerdict judgeHead(const HeadFacts& facts,
                                    int maxInterimReplies);

// The final reply while the request's body may still be going out.
struct EarlyFacts {
  long status = 0;
  std::optional<std::uint64_t> announced;  // the reply's Content-Length
  std::uint64_t received = 0;              // body bytes received so far
  bool uploadDone = false;                 // the request's body went out whole
};

// Whether the reply is whole while the body is still being sent, so that
// sending stops and the reply is taken: a 204 or 304 at its head, any other
// once its announced length has arrived.
[[nodiscard]] bool answeredEarly(const EarlyFacts& facts);

// libcurl is about to send the request.
struct SendFacts {
  int sendsBefore = 0;     // times it was about to send it before
  bool finalHead = false;  // a final reply's head arrived for it
};

enum class SendAction {
  kSend,       // the request's first send
  kRefused,    // stop with kRefusedStreamCause: the stream was refused
  kKeepReply,  // stop; the final reply that arrived is the answer
};

inline constexpr std::string_view kRefusedStreamCause =
    "server refused the request stream (REFUSED_STREAM)";

// libcurl sends a request again on its own when an HTTP/2 server refused
// the stream unprocessed, or after a final reply it retries on (a 417 to
// Expect); that reply is then the answer. A refused request is left to
// the exchange's resend over HTTP/1.1 (resendsOverHttp11).
[[nodiscard]] SendAction judgeSend(const SendFacts& facts);

// Whether a request that failed so is sent once more over HTTP/1.1, asking
// to continue, while a resend is left: its HTTP/2 stream was refused
// unprocessed (as a server does that refuses a body over its limit this
// way), or failed while the body was still going out, before any final
// head or before the final reply's announced body, which is how libcurl
// reports a server that answered early and reset the stream (the answer
// lost inside libcurl).
[[nodiscard]] bool resendsOverHttp11(const FailureFacts& facts,
                                     int resendsLeft);

// How the resend over HTTP/1.1 ended.
struct ResendFacts {
  bool sent = false;                // libcurl was about to send it
  bool failed = false;              // it ended without a whole reply
  bool closedWithoutReply = false;  // the server closed it without a word
};

enum class ResendOutcome {
  kResends,       // the resend's reply or failure is the exchange's
  kFirstFailure,  // the first request's failure tells what happened
};

// The first failure stands where the resend never reached the server, or
// the server closed it without a reply (one that speaks only HTTP/2).
[[nodiscard]] ResendOutcome outcomeOfResend(const ResendFacts& facts);

}  // namespace pictitle::http
