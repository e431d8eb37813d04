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

// How a transfer whose final head arrived ended.
struct EndFacts {
  CURLcode code = CURLE_OK;
  bool headComplete = false;
  // The body's end is told by a Content-Length, a Transfer-Encoding or
  // HTTP/2's stream; without one it runs to the connection's end.
  bool bodyFramed = false;
};

// Whether the reply as received is the answer although the transfer
// failed: its body runs to the connection's end, and a send or a read met
// a reset, which is how a server's close shows while request bytes it
// never read were left on its side (as a proxy does that refuses the
// request at its head and closes).
[[nodiscard]] bool endedByServerClose(const EndFacts& facts);

// Whether libcurl's note of an HTTP/2 GOAWAY ("... GOAWAY, error=E,
// last_stream=N") says that the request's stream, the connection's first
// (1), was never processed: N is 0. Any other text says nothing.
[[nodiscard]] bool goneAwayUnprocessed(std::string_view note);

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

// The cause of a request that a GOAWAY said was never processed, where it
// is not sent again.
inline constexpr std::string_view kGoneAwayCause =
    "server went away without processing the request (GOAWAY)";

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

}  // namespace pictitle::http
