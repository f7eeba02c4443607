// The typed readings of scan, scored-range, stream and transaction replies,
// against a real server, and replies of the wrong shape.
#include <gtest/gtest.h>

#include <set>

#include "platform/redis_reply.h"
#include "support/redis_server.h"

namespace {

using platform::ErrorKind;
using platform::RedisReply;

class RedisReplies : public ::testing::Test {
 protected:
  platform::RedisReply Reply(const std::vector<std::string>& argv) {
    auto [reply, err] = redis.client().Command(argv);
    EXPECT_FALSE(err) << err.message();
    return reply;
  }
  testsupport::RedisServer redis;
};

TEST_F(RedisReplies, ScanKeysWalksEveryStepWithMatchAndType) {
  std::set<std::string> strings, lists;
  for (int i = 0; i < 150; ++i) {
    strings.insert("job|" + std::to_string(i));
    Reply({"SET", "job|" + std::to_string(i), "x"});
  }
  for (int i = 0; i < 30; ++i) {
    lists.insert("job|list|" + std::to_string(i));
    Reply({"RPUSH", "job|list|" + std::to_string(i), "x"});
  }
  for (int i = 0; i < 20; ++i) Reply({"RPUSH", "other|" + std::to_string(i), "x"});

  // One step of ten does not reach the end.
  auto [first, firstErr] = platform::ReadScanPage(Reply({"SCAN", "0", "COUNT", "10"}));
  ASSERT_FALSE(firstErr) << firstErr.message();
  EXPECT_NE(first.cursor, "0");

  std::set<std::string> all = strings;
  all.insert(lists.begin(), lists.end());
  auto [matched, err] = platform::ScanKeys(redis.client(), "job|*", {}, 10);
  ASSERT_FALSE(err) << err.message();
  // A key may come twice in a walk; every one comes.
  EXPECT_EQ(std::set<std::string>(matched.begin(), matched.end()), all);

  auto [typed, typedErr] = platform::ScanKeys(redis.client(), "job|*", "list", 10);
  ASSERT_FALSE(typedErr) << typedErr.message();
  EXPECT_EQ(std::set<std::string>(typed.begin(), typed.end()), lists);

  std::stop_source stop;
  stop.request_stop();
  auto [none, stopped] = platform::ScanKeys(redis.client(), "job|*", {}, 10, stop.get_token());
  EXPECT_EQ(stopped.kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(none.empty());
}

TEST_F(RedisReplies, ScoredRangeKeepsOrderAndEveryBitOfTheScore) {
  Reply({"ZADD", "z", "1700000100000", "a", "-2.5", "b", platform::RedisScore(0.1), "c"});
  auto [scored, err] = platform::ReadScored(Reply({"ZRANGE", "z", "0", "-1", "WITHSCORES"}));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(scored.size(), 3u);
  EXPECT_EQ(scored[0].member, "b");
  EXPECT_EQ(scored[0].score, -2.5);
  EXPECT_EQ(scored[1].member, "c");
  EXPECT_EQ(scored[1].score, 0.1);
  EXPECT_EQ(scored[2].member, "a");
  EXPECT_EQ(scored[2].score, 1700000100000.0);

  auto [empty, emptyErr] = platform::ReadScored(Reply({"ZRANGE", "none", "0", "-1", "WITHSCORES"}));
  EXPECT_FALSE(emptyErr);
  EXPECT_TRUE(empty.empty());

  // Redis keeps an infinite score; it is no number a reader can use.
  Reply({"ZADD", "inf", "+inf", "x"});
  auto [inf, infErr] = platform::ReadScored(Reply({"ZRANGE", "inf", "0", "-1", "WITHSCORES"}));
  EXPECT_EQ(infErr.kind(), ErrorKind::Protocol);
  EXPECT_TRUE(inf.empty());
}

TEST_F(RedisReplies, StreamRangeGivesIdsAndFieldsInOrder) {
  Reply({"XADD", "s", "1-1", "record", "{\"a\":1}", "tag", "t1"});
  Reply({"XADD", "s", "2-1", "record", ""});
  auto [entries, err] = platform::ReadStreamEntries(Reply({"XRANGE", "s", "-", "+"}));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "1-1");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries[0].fields, (Fields{{"record", "{\"a\":1}"}, {"tag", "t1"}}));
  ASSERT_NE(entries[0].Field("tag"), nullptr);
  EXPECT_EQ(*entries[0].Field("tag"), "t1");
  EXPECT_EQ(entries[1].id, "2-1");
  ASSERT_NE(entries[1].Field("record"), nullptr);
  EXPECT_EQ(*entries[1].Field("record"), "");
  EXPECT_EQ(entries[1].Field("tag"), nullptr);

  auto [none, noneErr] = platform::ReadStreamEntries(Reply({"XRANGE", "nothing", "-", "+"}));
  EXPECT_FALSE(noneErr);
  EXPECT_TRUE(none.empty());
}

TEST_F(RedisReplies, TransactionRepliesComeOnePerQueuedCommand) {
  Reply({"RPUSH", "l", "a", "b"});
  auto round = [&] {
    return redis.client().Pipeline({{"MULTI"}, {"LPOS", "l", "b"}, {"LPOS", "l", "z"}, {"EXEC"}});
  };
  auto [replies, err] = platform::ReadExec(round(), 2);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].type, RedisReply::Type::Integer);
  EXPECT_EQ(replies[0].integer, 1);
  EXPECT_EQ(replies[1].type, RedisReply::Type::Nil);

  EXPECT_EQ(platform::ReadExec(round(), 3).second.kind(), ErrorKind::Protocol) << "a count that does not match";
  EXPECT_EQ(platform::ReadExec({}, 0).second.kind(), ErrorKind::Protocol) << "no replies at all";
  // A command refused while queued fails the whole transaction.
  auto refused = redis.client().Pipeline({{"MULTI"}, {"LPOS", "l"}, {"EXEC"}});
  EXPECT_EQ(platform::ReadExec(refused, 1).second.kind(), ErrorKind::ServerReply);
}

RedisReply Text(std::string s) { return {RedisReply::Type::String, std::move(s), 0, {}}; }
RedisReply Int(long long n) { return {RedisReply::Type::Integer, "", n, {}}; }
RedisReply Array(std::vector<RedisReply> elements) { return {RedisReply::Type::Array, "", 0, std::move(elements)}; }

TEST_F(RedisReplies, RepliesOfTheWrongShapeAreProtocolErrors) {
  Reply({"SET", "str", "x"});
  Reply({"RPUSH", "odd", "a", "b", "c"});
  const RedisReply string = Reply({"GET", "str"});
  const RedisReply odd = Reply({"LRANGE", "odd", "0", "-1"});
  const RedisReply integer = Reply({"INCR", "n"});
  const RedisReply nil = Reply({"GET", "absent"});

  struct Case {
    const char* what;
    RedisReply reply;
  };
  const Case scans[] = {{"a string", string}, {"nil", nil}, {"three elements", odd},
                        {"keys not a list", Array({Text("0"), Text("k")})},
                        {"a cursor that is a number", Array({Int(0), Array({})})},
                        {"a key that is a list", Array({Text("0"), Array({Array({})})})}};
  for (const Case& c : scans) EXPECT_EQ(platform::ReadScanPage(c.reply).second.kind(), ErrorKind::Protocol) << c.what;

  const Case scored[] = {{"a string", string}, {"an odd count", odd}, {"an integer", integer},
                         {"a score that is no number", Array({Text("m"), Text("high")})},
                         {"a member that is a list", Array({Array({}), Text("1")})}};
  for (const Case& c : scored) EXPECT_EQ(platform::ReadScored(c.reply).second.kind(), ErrorKind::Protocol) << c.what;

  const Case streams[] = {{"a string", string}, {"entries that are texts", odd},
                          {"an entry without fields", Array({Array({Text("1-1")})})},
                          {"an odd count of fields", Array({Array({Text("1-1"), Array({Text("f")})})})},
                          {"a field that is a number", Array({Array({Text("1-1"), Array({Text("f"), Int(1)})})})},
                          {"an id that is a list", Array({Array({Array({}), Array({})})})}};
  for (const Case& c : streams)
    EXPECT_EQ(platform::ReadStreamEntries(c.reply).second.kind(), ErrorKind::Protocol) << c.what;
}

}  // namespace
