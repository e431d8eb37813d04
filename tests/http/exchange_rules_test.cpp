#include "http/exchange_rules.hpp"

#include <gtest/gtest.h>

namespace pictitle::http {
namespace {

TEST(ExchangeRulesTest, JudgesEachHead) {
  constexpr int kMaxInterim = 5;
  struct Row {
    const char* name;
    HeadFacts facts;
    HeadAction action;
    const char* cause;
  } const rows[] = {
      {"100", {100, 0}, HeadAction::kSkip, ""},
      {"103, the fifth", {103, 4}, HeadAction::kSkip, ""},
      {"102, the sixth",
       {102, 5},
       HeadAction::kStop,
       "too many 1xx informational responses"},
      {"101",
       {101, 0},
       HeadAction::kStop,
       "unexpected 101 Switching Protocols reply"},
      {"200 after interim replies", {200, 2}, HeadAction::kFinal, ""},
      {"417", {417, 0}, HeadAction::kFinal, ""},
      // libcurl would send the request once more, without Expect.
      {"417 to a request that asked to continue",
       {417, 0, true},
       HeadAction::kTakeReply,
       ""},
      {"413 to a request that asked to continue",
       {413, 0, true},
       HeadAction::kFinal,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HeadVerdict verdict = judgeHead(row.facts, kMaxInterim);
    EXPECT_EQ(verdict.action, row.action);
    EXPECT_EQ(verdict.cause, row.cause);
  }
}

TEST(ExchangeRulesTest, TakesAReplyThatIsWholeWhileTheBodyGoesOut) {
  struct Row {
    const char* name;
    EarlyFacts facts;
    bool taken;
  } const rows[] = {
      {"413 whole", {413, 20, 20, false}, true},
      {"413 whole, more than announced", {413, 20, 21, false}, true},
      {"413 in part", {413, 20, 19, false}, false},
      {"413 of no length yet", {413, {}, 0, false}, false},
      {"empty 200", {200, 0, 0, false}, true},
      {"204 at its head", {204, {}, 0, false}, true},
      {"304 at its head", {304, {}, 0, false}, true},
      {"205 at its head", {205, {}, 0, false}, false},
      {"the body sent whole", {413, 20, 20, true}, false},
      {"204 after the body", {204, {}, 0, true}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answeredEarly(row.facts), row.taken);
  }
}

TEST(ExchangeRulesTest, LetsLibcurlSendARequestOnlyOnce) {
  struct Row {
    const char* name;
    SendFacts facts;
    SendAction action;
  } const rows[] = {
      {"first send", {0, false}, SendAction::kSend},
      {"again, the stream refused", {1, false}, SendAction::kRefused},
      // libcurl's own resend after a 417 to Expect.
      {"again, after a final reply", {1, true}, SendAction::kKeepReply},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(judgeSend(row.facts), row.action);
  }
}

TEST(ExchangeRulesTest, ResendsOverHttp11OnlyAStreamCutWhileSending) {
  auto cut = [](CURLcode code) {
    FailureFacts facts;
    facts.code = code;
    facts.http2 = true;
    return facts;
  };
  auto with = [](FailureFacts base, auto change) {
    change(base);
    return base;
  };
  struct Row {
    const char* name;
    FailureFacts facts;
    int resendsLeft;
    bool resend;
  } const rows[] = {
      {"stream error", cut(CURLE_HTTP2_STREAM), 1, true},
      {"refused stream, the body sent whole",
       with(cut(CURLE_ABORTED_BY_CALLBACK),
            [](FailureFacts& f) {
              f.streamRefused = true;
              f.stopped = std::string(kRefusedStreamCause);
              f.uploadDone = true;
            }),
       1, true},
      {"refused stream, no resend left",
       with(cut(CURLE_ABORTED_BY_CALLBACK),
            [](FailureFacts& f) { f.streamRefused = true; }),
       0, false},
      {"framing error", cut(CURLE_HTTP2), 1, true},
      {"send failure", cut(CURLE_SEND_ERROR), 1, true},
      {"receive failure", cut(CURLE_RECV_ERROR), 1, true},
      {"no resend left", cut(CURLE_HTTP2_STREAM), 0, false},
      {"over HTTP/1.1",
       with(cut(CURLE_SEND_ERROR), [](FailureFacts& f) { f.http2 = false; }), 1,
       false},
      {"the body was sent",
       with(cut(CURLE_HTTP2_STREAM),
            [](FailureFacts& f) { f.uploadDone = true; }),
       1, false},
      {"a final head came",
       with(cut(CURLE_HTTP2_STREAM),
            [](FailureFacts& f) { f.headComplete = true; }),
       1, false},
      {"the stream ended inside the reply's body",
       with(cut(CURLE_PARTIAL_FILE),
            [](FailureFacts& f) { f.headComplete = true; }),
       1, true},
      {"the stream ended inside the reply's body, the body sent",
       with(cut(CURLE_PARTIAL_FILE),
            [](FailureFacts& f) {
              f.headComplete = true;
              f.uploadDone = true;
            }),
       1, false},
      {"the connection ended inside the reply's body over HTTP/1.1",
       with(cut(CURLE_PARTIAL_FILE),
            [](FailureFacts& f) {
              f.headComplete = true;
              f.http2 = false;
            }),
       1, false},
      {"a limit ran out",
       with(cut(CURLE_ABORTED_BY_CALLBACK),
            [](FailureFacts& f) { f.timeout = Timeout::kUploadStall; }),
       1, false},
      {"a callback stopped it",
       with(cut(CURLE_HTTP2_STREAM), [](FailureFacts& f) { f.stopped = "x"; }),
       1, false},
      {"refused connection", cut(CURLE_COULDNT_CONNECT), 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resendsOverHttp11(row.facts, row.resendsLeft), row.resend);
  }
}

TEST(ExchangeRulesTest, ReadsAGoAwayThatProcessedNothing) {
  struct Row {
    const char* note;
    bool unprocessed;
  } const rows[] = {
      {"recveived GOAWAY, error=0, last_stream=0\n", true},
      {"received GOAWAY, error=2, last_stream=0", true},
      {"received GOAWAY, error=0, last_stream=1\n", false},
      {"received GOAWAY, error=0, last_stream=01", false},
      {"received GOAWAY, error=0, last_stream=", false},
      {"Connection state changed (last_stream=0)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    EXPECT_EQ(goneAwayUnprocessed(row.note), row.unprocessed);
  }
}

TEST(ExchangeRulesTest, TakesAReplyThatRunsToTheConnectionsEndAtAReset) {
  struct Row {
    const char* name;
    EndFacts facts;
    bool taken;
  } const rows[] = {
      {"read to the reset", {CURLE_RECV_ERROR, true, false}, true},
      {"a send met the reset", {CURLE_SEND_ERROR, true, false}, true},
      {"a body of known length, cut", {CURLE_RECV_ERROR, true, true}, false},
      {"no head yet", {CURLE_SEND_ERROR, false, false}, false},
      {"ran out of time", {CURLE_OPERATION_TIMEDOUT, true, false}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(endedByServerClose(row.facts), row.taken);
  }
}

}  // namespace
}  // namespace pictitle::http
