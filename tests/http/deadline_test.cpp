#include "http/deadline.hpp"

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

using std::chrono::milliseconds;
using Clock = RequestDeadlines::Clock;

Settings limits() {
  Settings settings;
  settings.connectLimit = milliseconds(300);
  settings.handshakeLimit = milliseconds(200);
  settings.replyLimit = milliseconds(1000);
  settings.uploadWindow = milliseconds(100);
  settings.uploadMinBytes = 1024;
  return settings;
}

// One moment of a request: when (ms after its start), what was seen, and
// which limit, if any, the check must report.
struct Step {
  int at;
  RequestProgress progress;
  std::optional<Timeout> expected;
};

// A request over plain HTTP whose connection stands.
RequestProgress sent(std::uint64_t uploaded, bool done = false,
                     bool head = false) {
  RequestProgress progress;
  progress.connected = true;
  progress.ready = true;
  progress.uploaded = uploaded;
  progress.uploadDone = done;
  progress.headComplete = head;
  return progress;
}

// The connection's steps on a route: `tls`, `tunnel`, then how far it got.
RequestProgress connecting(bool tls, bool tunnel, bool connected,
                           bool answered = false) {
  RequestProgress progress;
  progress.tls = tls;
  progress.tunnel = tunnel;
  progress.connected = connected;
  progress.tunnelAnswered = answered;
  return progress;
}

TEST(RequestDeadlinesTest, NamesTheLimitThatRanOut) {
  const RequestProgress nothing;
  const RequestProgress https = connecting(true, false, true);
  const RequestProgress proxied = connecting(true, true, true);
  const RequestProgress tunnelled = connecting(true, true, true, true);
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } const rows[] = {
      {"connect within its limit", {{300, nothing, {}}}},
      {"connect past its limit", {{301, nothing, Timeout::kConnect}}},
      // Each step's limit counts from the check that first sees it.
      {"handshake past its limit",
       {{0, connecting(true, false, false), {}},
        {250, https, {}},
        {450, https, {}},
        {451, https, Timeout::kHandshake}}},
      {"a slow connect leaves the handshake its whole limit",
       {{290, connecting(true, false, false), {}},
        {295, https, {}},
        {495, https, {}},
        {496, https, Timeout::kHandshake}}},
      {"a proxy's CONNECT answer",
       {{50, proxied, {}},
        {1050, proxied, {}},
        {1051, proxied, Timeout::kProxyAnswer}}},
      {"the handshake after the proxy's answer",
       {{50, proxied, {}},
        {900, tunnelled, {}},
        {1100, tunnelled, {}},
        {1101, tunnelled, Timeout::kHandshake}}},
      // The body starts at 0; each window must carry 1024 bytes.
      {"exactly the minimum in each window",
       {{0, sent(0), {}},
        {100, sent(1024), {}},
        {200, sent(2048), {}},
        {300, sent(3072), {}}}},
      {"one byte short of the minimum",
       {{0, sent(0), {}},
        {100, sent(1024), {}},
        {200, sent(2047), Timeout::kUploadStall}}},
      // The bound is on any span of one window: a stall is seen one window
      // after the last bytes moved, not at the end of a window counted
      // from the body's start.
      {"a stall is seen one window after the last bytes",
       {{0, sent(0), {}},
        {10, sent(10000), {}},
        {100, sent(10000), {}},
        {109, sent(10000), {}},
        {110, sent(10000), Timeout::kUploadStall}}},
      {"the minimum spread over an earlier span does not count",
       {{0, sent(0), {}},
        {10, sent(1023), {}},
        {99, sent(1024), {}},
        {100, sent(1024), {}},
        {110, sent(1024), Timeout::kUploadStall}}},
      {"a window counts only its own bytes",
       {{0, sent(0), {}},
        {50, sent(10000), {}},
        {100, sent(10000), {}},
        {200, sent(10000), Timeout::kUploadStall}}},
      {"no head within the reply limit",
       {{0, sent(10, true), {}},
        {1000, sent(10, true), {}},
        {1001, sent(10, true), Timeout::kReplyHead}}},
      {"a body not complete within the reply limit",
       {{0, sent(10, true), {}},
        {500, sent(10, true, true), {}},
        {1001, sent(10, true, true), Timeout::kReplyBody}}},
      {"the reply clock starts at the request's end",
       {{0, sent(0), {}},
        {90, sent(5000, true), {}},
        {1090, sent(5000, true), {}},
        {1091, sent(5000, true), Timeout::kReplyHead}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Clock::time_point start{};
    RequestDeadlines deadlines(limits(), start);
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.at);
      EXPECT_EQ(deadlines.check(step.progress, start + milliseconds(step.at)),
                step.expected);
    }
  }
}

// A step is read from libcurl's facts alone, so that a transfer libcurl
// ended on its own timeout is named by the step it was in.
// Connected to an https proxy; whether the CONNECT has gone out.
RequestProgress httpsProxy(bool asked) {
  RequestProgress progress = connecting(true, true, true);
  progress.proxyTls = true;
  progress.tunnelAsked = asked;
  return progress;
}

TEST(RequestDeadlinesTest, ReadsTheStepFromTheFacts) {
  struct Row {
    const char* name;
    RequestProgress progress;
    Timeout step;
  } const rows[] = {
      {"not connected", connecting(true, true, false), Timeout::kConnect},
      {"awaiting the proxy", connecting(true, true, true),
       Timeout::kProxyAnswer},
      {"handshaking through the tunnel", connecting(true, true, true, true),
       Timeout::kHandshake},
      {"an https proxy's handshake", httpsProxy(false), Timeout::kHandshake},
      {"awaiting an https proxy's answer", httpsProxy(true),
       Timeout::kProxyAnswer},
      {"handshaking", connecting(true, false, true), Timeout::kHandshake},
      // Without TLS the connection stands once it is made.
      {"plain HTTP connected", connecting(false, false, true),
       Timeout::kUploadStall},
      {"sending", sent(10), Timeout::kUploadStall},
      {"awaiting the head", sent(10, true), Timeout::kReplyHead},
      {"reading the body", sent(10, true, true), Timeout::kReplyBody},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RequestDeadlines::stepOf(row.progress), row.step);
  }
}

}  // namespace
}  // namespace pictitle::http
