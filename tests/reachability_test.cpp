// The exchange's reachability lines: told once when requests stop getting
// an answer, once when one is answered again, in plain words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "okex/reachability.h"
#include "platform/text.h"
#include "support/capture.h"

namespace {

using platform::Error;
using platform::ErrorKind;

TEST(Reachability, PlainReasons) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error(ErrorKind::Connection, "Get \"https://www.okx.com/x\": Could not resolve host: www.okx.com"),
       "could not resolve host"},
      {Error(ErrorKind::Connection, "Get \"http://127.0.0.1:1/x\": Failed to connect to 127.0.0.1 port 1 after 0 ms: "
                                    "Connection refused"),
       "connection refused"},
      {Error(ErrorKind::Timeout, "Get \"https://www.okx.com/x\": Operation timed out after 30001 milliseconds"),
       "no answer in time"},
      {Error(ErrorKind::Connection, "Get \"https://www.okx.com/x\": SSL certificate problem: unable to get local issuer"),
       "TLS handshake failed"},
      {Error(ErrorKind::Protocol, "something else entirely"), "something else entirely"},
  };
  for (const Case& c : cases) EXPECT_EQ(okex::PlainReason(c.err), c.want) << c.err.message();
}

TEST(Reachability, HostOfUrl) {
  EXPECT_EQ(okex::HostOf("https://www.okx.com/api/v5/market/candles?instId=A"), "www.okx.com");
  EXPECT_EQ(okex::HostOf("http://u:secret@10.0.0.1:8080/x"), "10.0.0.1");
  EXPECT_EQ(okex::HostOf("wss://ws.okx.com:8443/ws/v5/business"), "ws.okx.com");
  EXPECT_EQ(okex::HostOf("http://[::1]:9/x"), "[::1]");
}

TEST(Reachability, OneLineEachWay) {
  okex::ResetReachability();
  testsupport::StdoutCapture out;
  const Error down(ErrorKind::Connection, "Get \"https://www.okx.com/x\": Could not resolve host: www.okx.com");
  okex::NoteUnanswered("https://www.okx.com/x", down);
  okex::NoteUnanswered("https://www.okx.com/y", down);
  okex::NoteUnanswered("https://www.okx.com/y", Error(ErrorKind::Cancelled, "cancelled"));
  EXPECT_NE(okex::UnansweredSinceNanos(), 0);
  EXPECT_EQ(okex::LastAnswerNanos(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  okex::NoteAnswered();
  okex::NoteAnswered();
  platform::FlushLines();
  // At least the second slept; a slow machine may make it more.
  std::string text = out.Stop();
  const std::string first = "exchange unreachable: www.okx.com: could not resolve host\n";
  ASSERT_EQ(text.substr(0, first.size()), first) << text;
  EXPECT_TRUE(testing::Matches(testing::MatchesRegex("exchange answering again after [1-9][0-9]*s\n"))(
      text.substr(first.size())))
      << text;
  EXPECT_EQ(okex::UnansweredSinceNanos(), 0);
  EXPECT_NE(okex::LastAnswerNanos(), 0);
}

}  // namespace
