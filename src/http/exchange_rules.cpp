#include "http/exchange_rules.hpp"

#include "base/text.hpp"

namespace pictitle::http {

HeadVerdict judgeHead(const HeadFacts& facts, int maxInterimReplies) {
  if (facts.status == 101) {
    return {HeadAction::kStop, "unexpected 101 Switching Protocols reply"};
  }
  if (facts.status >= 100 && facts.status < 200) {
    if (facts.interimBefore >= maxInterimReplies) {
      return {HeadAction::kStop, "too many 1xx informational responses"};
    }
    return {HeadAction::kSkip, {}};
  }
  if (facts.status == 417 && facts.askedToContinue) {
    return {HeadAction::kTakeReply, {}};
  }
  return {HeadAction::kFinal, {}};
}

// A server may answer early and then stop reading the body, or reset the
// stream (HTTP/2's NO_ERROR); its answer is the reply.
bool answeredEarly(const EarlyFacts& facts) {
  if (facts.uploadDone) return false;
  if (facts.status == 204 || facts.status == 304) return true;
  return facts.announced && facts.received >= *facts.announced;
}

bool endedByServerClose(const EndFacts& facts) {
  return facts.headComplete && !facts.bodyFramed &&
         (facts.code == CURLE_RECV_ERROR || facts.code == CURLE_SEND_ERROR);
}

bool goneAwayUnprocessed(std::string_view note) {
  constexpr std::string_view kLastStream = "last_stream=";
  if (note.find("GOAWAY") == std::string_view::npos) return false;
  const std::size_t at = note.find(kLastStream);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = note.substr(at + kLastStream.size());
  return rest.starts_with('0') && (rest.size() == 1 || !isAsciiDigit(rest[1]));
}

// With a fresh connection for every request, libcurl never resends one
// on a connection that the server had closed.
SendAction judgeSend(const SendFacts& facts) {
  if (facts.sendsBefore == 0) return SendAction::kSend;
  return facts.finalHead ? SendAction::kKeepReply : SendAction::kRefused;
}

bool resendsOverHttp11(const FailureFacts& facts, int resendsLeft) {
  if (resendsLeft <= 0) return false;
  // Nothing of a refused stream was processed, however much was sent.
  if (facts.streamRefused) return true;
  if (!facts.http2 || facts.uploadDone || facts.stopped || facts.timeout) {
    return false;
  }
  switch (facts.code) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return !facts.headComplete;
    // The stream ended before the reply's announced body: libcurl 7.88
    // can lose the body of an answer that comes with the stream's end.
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

}  // namespace pictitle::http
