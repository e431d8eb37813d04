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

RequestProgress sent(std::uint64_t uploaded, bool done = false,
                     bool head = false) {
  RequestProgress progress;
  progress.handshakeDone = true;
  progress.uploaded = uploaded;
  progress.uploadDone = done;
  progress.headComplete = head;
  return progress;
}

TEST(RequestDeadlinesTest, NamesTheLimitThatRanOut) {
  const RequestProgress nothing;
  struct Row {
    const char* name;
    bool secure;
    bool handshakeVisible;
    std::optional<int> tlsStartAt;  // ms
    std::optional<int> headSentAt;  // ms
    std::vector<Step> steps;
  } const rows[] = {
      {"connect within its limit", false, true, {}, {}, {{300, nothing, {}}}},
      {"connect past its limit",
       false,
       true,
       {},
       {},
       {{301, nothing, Timeout::kConnect}}},
      {"an unseen handshake shares the connect budget",
       true,
       false,
       {},
       {},
       {{500, nothing, {}}, {501, nothing, Timeout::kConnect}}},
      {"handshake past its limit",
       true,
       true,
       100,
       {},
       {{300, nothing, {}}, {301, nothing, Timeout::kHandshake}}},
      {"a proxy's CONNECT answer",
       true,
       true,
       {},
       50,
       {{1050, nothing, {}}, {1051, nothing, Timeout::kProxyAnswer}}},
      // The body starts at 0; each window must carry 1024 bytes.
      {"exactly the minimum in each window",
       false,
       true,
       {},
       0,
       {{0, sent(0), {}},
        {100, sent(1024), {}},
        {200, sent(2048), {}},
        {300, sent(3072), {}}}},
      {"one byte short of the minimum",
       false,
       true,
       {},
       0,
       {{0, sent(0), {}},
        {100, sent(1024), {}},
        {200, sent(2047), Timeout::kUploadStall}}},
      // The bound is on any span of one window: a stall is seen one window
      // after the last bytes moved, not at the end of a window counted
      // from the body's start.
      {"a stall is seen one window after the last bytes",
       false,
       true,
       {},
       0,
       {{0, sent(0), {}},
        {10, sent(10000), {}},
        {100, sent(10000), {}},
        {109, sent(10000), {}},
        {110, sent(10000), Timeout::kUploadStall}}},
      {"the minimum spread over an earlier span does not count",
       false,
       true,
       {},
       0,
       {{0, sent(0), {}},
        {10, sent(1023), {}},
        {99, sent(1024), {}},
        {100, sent(1024), {}},
        {110, sent(1024), Timeout::kUploadStall}}},
      {"a window counts only its own bytes",
       false,
       true,
       {},
       0,
       {{0, sent(0), {}},
        {50, sent(10000), {}},
        {100, sent(10000), {}},
        {200, sent(10000), Timeout::kUploadStall}}},
      {"no head within the reply limit",
       false,
       true,
       {},
       0,
       {{0, sent(10, true), {}},
        {1000, sent(10, true), {}},
        {1001, sent(10, true), Timeout::kReplyHead}}},
      {"a body not complete within the reply limit",
       false,
       true,
       {},
       0,
       {{0, sent(10, true), {}},
        {500, sent(10, true, true), {}},
        {1001, sent(10, true, true), Timeout::kReplyBody}}},
      {"the reply clock starts at the request's end",
       false,
       true,
       {},
       0,
       {{0, sent(0), {}},
        {90, sent(5000, true), {}},
        {1090, sent(5000, true), {}},
        {1091, sent(5000, true), Timeout::kReplyHead}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Clock::time_point start{};
    const Settings settings = limits();
    RequestDeadlines deadlines(settings, row.secure, row.handshakeVisible,
                               start);
    if (row.tlsStartAt)
      deadlines.tlsStarted(start + milliseconds(*row.tlsStartAt));
    if (row.headSentAt)
      deadlines.headSent(start + milliseconds(*row.headSentAt));
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.at);
      EXPECT_EQ(deadlines.check(step.progress, start + milliseconds(step.at)),
                step.expected);
    }
  }
}

}  // namespace
}  // namespace pictitle::http
