// The business endpoint's messages as values: decode of every shape and of
// broken input, the subscribe requests and their size, the endpoint's URL.
#include <gtest/gtest.h>

#include "okex/ws_message.h"
#include "platform/json.h"

using okex::DecodeWsMessage;
using okex::WsArg;
using okex::WsMessage;
using Kind = WsMessage::Kind;

namespace {

// Of the text that is not JSON, only the exact word pong is pinned here as a message; an object
// with event becomes an Event, and one with arg and data a Push.
TEST(WsMessage, DecodesPongEventsAndPushes) {
  EXPECT_EQ(DecodeWsMessage("pong").kind, Kind::Pong);

  WsMessage sub = DecodeWsMessage(R"({"event":"subscribe","arg":{"channel":"candle1D","instId":"BTC-USDT"},"connId":"a4d3ae55","id":"7"})");
  ASSERT_EQ(sub.kind, Kind::Event);
  EXPECT_EQ(sub.event, "subscribe");
  EXPECT_TRUE(sub.hasArg);
  EXPECT_EQ(sub.arg, (WsArg{"candle1D", "BTC-USDT"}));
  EXPECT_EQ(sub.connId, "a4d3ae55");
  EXPECT_EQ(sub.id, "7");

  // This error has no arg member, so hasArg stays false and the channel is named only inside msg.
  // RefusedArg later depends on that text reaching it unchanged.
  WsMessage err = DecodeWsMessage(R"({"event":"error","code":"60018","msg":"Wrong URL or channel:candle1D,instId:X-Y doesn't exist.","connId":"c"})");
  ASSERT_EQ(err.kind, Kind::Event);
  EXPECT_EQ(err.code, "60018");
  EXPECT_FALSE(err.hasArg);
  EXPECT_NE(err.msg.find("instId:X-Y"), std::string::npos);

  WsMessage push = DecodeWsMessage(
      R"({"arg":{"channel":"candle15m","instId":"BTC-USDT"},"data":[["1597026383085","8533.02","8553.74","8527.17","8548.26","45247","529.5858061","5529.5858061","1"],[1,null,true]]})");
  ASSERT_EQ(push.kind, Kind::Push) << push.reason;
  EXPECT_EQ(push.arg, (WsArg{"candle15m", "BTC-USDT"}));
  // The size checks are ASSERTs because the lines below index into rows; going on after a failure
  // would read past the end.
  ASSERT_EQ(push.rows.size(), 2u);
  ASSERT_EQ(push.rows[0].size(), 9u);
  EXPECT_EQ(push.rows[0][8].text, "1");
  // RowJson gives back the same JSON the row came from: strings keep their quotes and digits, so a
  // price such as 8533.02 never passes through a floating-point form.
  EXPECT_EQ(okex::RowJson(push.rows[0]),
            R"(["1597026383085","8533.02","8553.74","8527.17","8548.26","45247","529.5858061","5529.5858061","1"])");
  // Elements keep their kinds, as in a REST page; the store's row rules judge them.
  EXPECT_EQ(push.rows[1][0].kind, okex::RowValue::Kind::Number);
  EXPECT_EQ(push.rows[1][1].kind, okex::RowValue::Kind::Null);
  EXPECT_EQ(okex::RowJson(push.rows[1]), "[1,null,true]");
}

// The kind depends on more than the event name: a subscribe counts only with an arg, and a notice
// only with code 64008. The rest of the cases here, pong included, fall to Other.
TEST(WsMessage, EventsAreClassifiedAndARefusalNamesItsChannel) {
  using okex::EventKind;
  using okex::WsEventKind;
  auto event = [](const char* text) { return DecodeWsMessage(text); };
  EXPECT_EQ(EventKind(event(R"({"event":"subscribe","arg":{"channel":"candle1D","instId":"A"}})")), WsEventKind::Subscribed);
  EXPECT_EQ(EventKind(event(R"({"event":"subscribe"})")), WsEventKind::Other) << "an answer must name its channel";
  EXPECT_EQ(EventKind(event(R"({"event":"error","code":"60012","msg":"bad"})")), WsEventKind::Error);
  EXPECT_EQ(EventKind(event(R"({"event":"notice","code":"64008","msg":"upgrade"})")), WsEventKind::UpgradeNotice);
  EXPECT_EQ(EventKind(event(R"({"event":"notice","code":"64009"})")), WsEventKind::Other);
  EXPECT_EQ(EventKind(event(R"({"event":"unsubscribe","arg":{"channel":"candle1D","instId":"A"}})")), WsEventKind::Other);
  EXPECT_EQ(EventKind(event("pong")), WsEventKind::Other);

  // The arg when there is one; else the one an unknown-channel text names.
  EXPECT_EQ(okex::RefusedArg(event(R"({"event":"error","code":"60012","arg":{"channel":"candle1D","instId":"A"}})")),
            (WsArg{"candle1D", "A"}));
  // With code 60018 and no arg, the names are cut from msg: the channel runs from "channel:" to
  // the comma, the instId from "instId:" to the next space, comma or end of text. The three cases
  // here end in each of those ways.
  EXPECT_EQ(okex::RefusedArg(event(R"({"event":"error","code":"60018","msg":"Wrong URL or channel:candle15m,instId:SOL-USDT doesn't exist."})")),
            (WsArg{"candle15m", "SOL-USDT"}));
  EXPECT_EQ(okex::RefusedArg(event(R"({"event":"error","code":"60018","msg":"channel:candle1H,instId:X-Y,other"})")),
            (WsArg{"candle1H", "X-Y"}));
  EXPECT_EQ(okex::RefusedArg(event(R"({"event":"error","code":"60018","msg":"channel:candle1H,instId:X-Y"})")),
            (WsArg{"candle1H", "X-Y"}));
  EXPECT_EQ(okex::RefusedArg(event(R"({"event":"error","code":"60012","msg":"channel:candle1H,instId:X-Y"})")),
            std::nullopt) << "only the unknown-channel code names one in its text";
  // The order is part of the pattern: instId before channel yields nothing, just as text without
  // the names does.
  EXPECT_EQ(okex::RefusedArg(event(R"({"event":"error","code":"60018","msg":"instId:X-Y,channel:candle1H"})")),
            std::nullopt);
  EXPECT_EQ(okex::RefusedArg(event(R"({"event":"error","code":"60018","msg":"no names"})")), std::nullopt);
}

TEST(WsMessage, APushedRowReadsItsConfirmFlagTimeAndPrices) {
  using Confirm = okex::PushedRow::Confirm;
  // The row is pasted as raw JSON into a candle push, so a case can hold numbers and nulls as well
  // as strings. If decoding yields no rows, a default PushedRow comes back instead of an
  // out-of-range read.
  auto read = [](const std::string& row) {
    WsMessage m = DecodeWsMessage(R"({"arg":{"channel":"candle15m","instId":"A"},"data":[)" + row + "]}");
    EXPECT_EQ(m.kind, Kind::Push) << row;
    return m.rows.empty() ? okex::PushedRow{} : okex::ReadPushedRow(m.rows[0]);
  };
  struct Case {
    const char* row;
    Confirm confirm;
    int64_t ts;
    bool prices;
  };
  // Confirm comes from the ninth element, which must be the string "1" (Closed) or "0" (Forming);
  // the number 1, another word or a shorter row gives Missing. The time must be a string holding a
  // whole positive number, else ts is 0. Prices holds only if elements two to five are strings
  // that read as finite numbers. The three are judged apart, so a row can be Closed with ts 0 and
  // good prices.
  const Case cases[] = {
      {R"(["1700000000000","1","2","0.5","1.5","9","9","9","1"])", Confirm::Closed, 1700000000000, true},
      {R"(["1700000000000","1","2","0.5","1.5","9","9","9","0"])", Confirm::Forming, 1700000000000, true},
      {R"(["1700000000000","1","2","0.5","1.5","9","9","9","maybe"])", Confirm::Missing, 0, false},
      {R"(["1700000000000","1","2","0.5","1.5","9","9","9",1])", Confirm::Missing, 0, false},
      {R"(["1700000000000","1","2","0.5","1.5","9","9","9"])", Confirm::Missing, 0, false},
      {R"(["1","2"])", Confirm::Missing, 0, false},
      {R"(["1700000000000","NaN","2","0.5","1.5","9","9","9","1"])", Confirm::Closed, 1700000000000, false},
      {R"(["1700000000000","1","2","0.5",null,"9","9","9","1"])", Confirm::Closed, 1700000000000, false},
      {R"(["1700000000000",1,"2","0.5","1.5","9","9","9","1"])", Confirm::Closed, 1700000000000, false},
      {R"(["0","1","2","0.5","1.5","9","9","9","1"])", Confirm::Closed, 0, true},
      {R"(["-5","1","2","0.5","1.5","9","9","9","1"])", Confirm::Closed, 0, true},
      {R"(["12x","1","2","0.5","1.5","9","9","9","1"])", Confirm::Closed, 0, true},
      {R"([1700000000000,"1","2","0.5","1.5","9","9","9","1"])", Confirm::Closed, 0, true},
      // The volumes are the store's to judge.
      {R"(["1700000000000","1","2","0.5","1.5","x","x","x","1"])", Confirm::Closed, 1700000000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    okex::PushedRow r = read(c.row);
    EXPECT_EQ(r.confirm, c.confirm);
    // Without a confirm flag the other fields are not compared, so the 0 and false in those cases
    // promise nothing about ts and prices.
    if (c.confirm == Confirm::Missing) continue;
    EXPECT_EQ(r.ts, c.ts);
    EXPECT_EQ(r.prices, c.prices);
  }
}

TEST(WsMessage, BrokenInputIsBadWithAReason) {
  // The cases go from text that is no JSON, through roots that are not objects, to members that
  // are absent or of the wrong type. A push also needs a candle channel, a string instId and a
  // data array holding only arrays. The last case is well-formed JSON, but 1e400 is beyond the
  // range of a double.
  const char* cases[] = {
      "",
      "ping",
      "PONG",
      "not json",
      R"({"event":"subscribe")",
      R"({"event":"error"} trailing)",
      "[1,2,3]",
      R"("text")",
      R"({})",
      R"({"event":5})",
      R"({"event":"error","code":60018})",
      R"({"event":"subscribe","arg":"candle1D"})",
      R"({"event":"subscribe","arg":{"channel":1}})",
      R"({"arg":{"channel":"candle1D","instId":"BTC-USDT"},"data":{}})",
      R"({"arg":{"channel":"candle1D","instId":"BTC-USDT"},"data":["row"]})",
      R"({"arg":{"channel":"candle1D"},"data":[]})",
      R"({"arg":{"channel":"tickers","instId":"BTC-USDT"},"data":[]})",
      R"({"arg":{"channel":"candle1D","instId":7},"data":[]})",
      R"({"data":[[]]})",
      R"({"arg":{"channel":"candle1D","instId":"BTC-USDT"},"data":[["1",1e400]]})",
  };
  for (const char* text : cases) {
    WsMessage m = DecodeWsMessage(text);
    EXPECT_EQ(m.kind, Kind::Bad) << text;
    EXPECT_FALSE(m.reason.empty()) << text;
  }
  // Deep nesting is read without recursion.
  std::string deep = R"({"arg":{"channel":"candle1D","instId":"A"},"data":[)" + std::string(100000, '[') +
                     std::string(100000, ']') + "]}";
  // The one element of data is an array, so it passes as a row however deep its own content goes.
  // A decoder using a stack frame for each of the 100000 levels could run out of stack.
  EXPECT_EQ(DecodeWsMessage(deep).kind, Kind::Push);
  // The same depth left unclosed has to end as an ordinary Bad message at the end of the text.
  EXPECT_EQ(DecodeWsMessage(std::string(100000, '[')).kind, Kind::Bad);
}

TEST(WsMessage, RequestsCarryEveryArgUnderTheSizeLimit) {
  std::vector<WsArg> args = {{"candle15m", "BTC-USDT"}, {"candle1H", "ETH-USDT"}};
  auto one = okex::WsRequests("subscribe", args);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0],
            R"({"op":"subscribe","args":[{"channel":"candle15m","instId":"BTC-USDT"},{"channel":"candle1H","instId":"ETH-USDT"}]})");
  // The id is written first when one is given and left out altogether otherwise, as the request
  // above shows.
  EXPECT_EQ(okex::WsRequests("unsubscribe", {args[0]}, "42")[0],
            R"({"id":"42","op":"unsubscribe","args":[{"channel":"candle15m","instId":"BTC-USDT"}]})");
  // No args means no request at all, not a request with an empty args list.
  EXPECT_TRUE(okex::WsRequests("subscribe", {}).empty());
  // Outside text is escaped into the JSON, never breaks it.
  auto quoted = okex::WsRequests("subscribe", {{"candle1D", "A\"],\"op\":\"x"}});
  auto [doc, err] = platform::json::Document::ParseWhole(quoted[0]);
  // The document may be used only when the error tests false, hence the ASSERT before doc is
  // dereferenced.
  ASSERT_FALSE(err) << quoted[0];
  EXPECT_EQ(doc->Root()["args"].Items()[0]["instId"].RawText(), "A\"],\"op\":\"x");

  std::vector<WsArg> many;
  for (int i = 0; i < 3000; ++i) many.push_back({"candle15m", "COIN" + std::to_string(i) + "-USDT"});
  many.push_back({"candle15m", std::string(70000, 'x')});  // can never fit
  auto split = okex::WsRequests("subscribe", many, "1");
  ASSERT_GT(split.size(), 1u);
  size_t carried = 0;
  // Joined in order, the requests must give back the input list without gaps or repeats. The
  // counter carried runs on across requests, so the first arg of the second request is compared
  // with the entry right after the last one of the first.
  for (const std::string& text : split) {
    EXPECT_LT(text.size(), okex::kWsRequestBytes);
    auto [d, e] = platform::json::Document::ParseWhole(text);
    ASSERT_FALSE(e) << text.substr(0, 100);
    EXPECT_EQ(d->Root()["op"].RawText(), "subscribe");
    EXPECT_EQ(d->Root()["id"].RawText(), "1");
    for (auto& arg : d->Root()["args"].Items()) {
      // Index 3000 is the oversized entry, so reaching it here would mean that it was sent after
      // all.
      ASSERT_LT(carried, 3000u);
      EXPECT_EQ(arg["instId"].RawText(), many[carried].instId);
      ++carried;
    }
  }
  // All 3000 ordinary args arrive, and the one that cannot fit is dropped without stopping the
  // others.
  EXPECT_EQ(carried, 3000u);
  // A small limit still packs as many as fit.
  for (const std::string& text : okex::WsRequests("subscribe", many, "", 200)) EXPECT_LT(text.size(), 200u);
}

// Only a last path segment that is exactly public, with any query set aside, is replaced, and the
// query is kept. A host called public, an earlier segment, a longer word such as publicx and a
// match inside the query leave the URL as it was, so a business URL passes through unchanged.
TEST(WsMessage, BusinessUrlReplacesTheLastPublicSegment) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"wss://ws.okx.com:8443/ws/v5/public", "wss://ws.okx.com:8443/ws/v5/business"},
      {"wss://wspap.okx.com:8443/ws/v5/public?brokerId=9999", "wss://wspap.okx.com:8443/ws/v5/business?brokerId=9999"},
      {"ws://127.0.0.1:9000/public", "ws://127.0.0.1:9000/business"},
      {"wss://ws.okx.com:8443/ws/v5/business", "wss://ws.okx.com:8443/ws/v5/business"},
      {"wss://ws.okx.com:8443/public/v5", "wss://ws.okx.com:8443/public/v5"},
      {"wss://public", "wss://public"},
      {"wss://h/ws/v5/publicx", "wss://h/ws/v5/publicx"},
      {"wss://h/x?next=/public", "wss://h/x?next=/public"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(okex::BusinessUrl(c.in), c.out) << c.in;
}

}  // namespace
