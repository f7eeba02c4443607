// The real daemon fed malformed queue entries: it stores nothing wrong,
// forges no line, and takes up the well-formed jobs behind them.
#include <gtest/gtest.h>

#include "support/bad_input.h"

using namespace testsupport::badinput;

namespace {

// An entry that decodes to a job, and the query its candle request must
// carry, no more and no less.
struct Decodes {
  std::string entry;
  std::map<std::string, std::string> query;
};

std::vector<Decodes> DecodingEntries() {
  auto q = [](const std::string& instId, const std::string& bar,
              std::map<std::string, std::string> more = {}) {
    more["instId"] = instId;
    more["bar"] = bar;
    return more;
  };
  std::string digits(10000, '9');
  return {
      // Numbers that do not fit their field leave it 0: no bound is sent.
      {R"({"InstId":"HUGE1-USDT","Bar":"15m","After":1e400,"Before":-1e400})", q("HUGE1-USDT", "15m")},
      {R"({"InstId":"HUGE2-USDT","Bar":"15m","After":99999999999999999999999999,"Before":-9223372036854775809})",
       q("HUGE2-USDT", "15m")},
      {R"({"InstId":"HUGE3-USDT","Bar":"15m","After":9223372036854775808})", q("HUGE3-USDT", "15m")},
      {R"({"InstId":"HUGE4-USDT","Bar":"15m","After":)" + digits + "}", q("HUGE4-USDT", "15m")},
      {R"({"InstId":"EDGE-USDT","Bar":"15m","After":9223372036854775807,"Before":1})",
       q("EDGE-USDT", "15m", {{"after", "9223372036854775807"}, {"before", "1"}})},
      {R"({"InstId":"FRAC-USDT","Bar":"15m","After":1700000000000.5,"Before":1.7e12})", q("FRAC-USDT", "15m")},
      // Members of other kinds are left at their zero value.
      {R"({"InstId":"KINDS-USDT","Bar":"15m","After":"1700000000000","Before":[1],"Limit":100,)"
       R"("Duration":"x","WithWs":"true"})",
       q("KINDS-USDT", "15m")},
      {R"({"InstId":"KINDS2-USDT","Bar":"15m","After":true,"Before":{"a":1},"Limit":["5"],)"
       R"("Duration":1e308,"WithWs":1})",
       q("KINDS2-USDT", "15m")},
      {R"({"InstId":"KINDS3-USDT","Bar":"15m","After":null,"Limit":null,"Duration":-1})", q("KINDS3-USDT", "15m")},
      // The last of duplicate members wins; names match in any letter case.
      {R"({"InstId":"BTC-USDT","Bar":"1H","InstId":"DUP-USDT"})", q("DUP-USDT", "1H")},
      {R"({"instid":"FOLD-USDT","BAR":"15m","lImIt":"5"})", q("FOLD-USDT", "15m", {{"limit", "5"}})},
      // JSON's own white space, escapes and a NUL.
      {"{\r\n\t\"InstId\" : \"WS-USDT\" ,\r\n \"Bar\":\"15m\"\r\n}\r\n", q("WS-USDT", "15m")},
      {R"({"InstId":"ESC-USDT\u0041","Bar":"\u0031\u0035m"})", q("ESC-USDTA", "15m")},
      {R"({"InstId":"NUL\u0000-USDT","Bar":"15m"})", q(std::string("NUL\0-USDT", 9), "15m")},
      // A value can never add a parameter or change the path.
      {R"({"InstId":"INJ-USDT&bar=1D&limit=1","Bar":"15m#x","Limit":"1&after=5"})",
       q("INJ-USDT&bar=1D&limit=1", "15m#x", {{"limit", "1&after=5"}})},
      {R"({"InstId":"../../public/time?x=","Bar":"15m"})", q("../../public/time?x=", "15m")},
      // Control bytes inside texts, written as lines the system prints.
      {R"({"InstId":"CRLF-USDT\r\nsetToKey: candle15m|FORGED-1|ts:1 ts:  price:  1 from: rest","Bar":"15m"})",
       q("CRLF-USDT\r\nsetToKey: candle15m|FORGED-1|ts:1 ts:  price:  1 from: rest", "15m")},
      {R"({"InstId":"LF-USDT","Bar":"15m\nstopped: jobs finished: 0 jobs put back: 0 records unposted: 0 FORGED-2"})",
       q("LF-USDT", "15m\nstopped: jobs finished: 0 jobs put back: 0 records unposted: 0 FORGED-2")},
      {R"({"InstId":"CR-USDT","Bar":"15m","Limit":"1\rsortedSet added to redis: 1 candle15m|FORGED-3|ts:1"})",
       q("CR-USDT", "15m", {{"limit", "1\rsortedSet added to redis: 1 candle15m|FORGED-3|ts:1"}})},
      {R"({"InstId":"CTL-USDT\r\n\t\u0000\u001b\u007f|x","Bar":"15m"})",
       q(std::string("CTL-USDT\r\n\t\0\x1b\x7f|x", 16), "15m")},
      {R"({"InstId":"ANSI-USDT\u001b[2K\rrefName exist:  FORGED-5","Bar":"15m"})",
       q("ANSI-USDT\x1b[2K\rrefName exist:  FORGED-5", "15m")},
  };
}

// Entries that are no JSON: decoded, each would ask for a listed instrument.
std::vector<std::pair<std::string, std::string>> NotJsonTraps() {
  return {
      {"\xEF\xBB\xBF" R"({"InstId":"BOM-USDT","Bar":"15m"})", "BOM-USDT"},
      {R"({"InstId":"TRAIL-USDT","Bar":"15m"} and more)", "TRAIL-USDT"},
      {R"({"InstId":"TWICE-USDT","Bar":"15m"}{"InstId":"TWICE-USDT","Bar":"15m"})", "TWICE-USDT"},
      {"{\"InstId\":\"RAWCTL-USDT\",\"Bar\":\"15m\",\"x\":\"a\tb\r\nc\"}", "RAWCTL-USDT"},
      {R"({'InstId':'SQ-USDT','Bar':'15m'})", "SQ-USDT"},
      {R"({"InstId":"COMMA-USDT","Bar":"15m",})", "COMMA-USDT"},
      {R"({"InstId":"NAN-USDT","Bar":"15m","After":NaN})", "NAN-USDT"},
      {R"({"InstId":"INF-USDT","Bar":"15m","After":Infinity})", "INF-USDT"},
      {R"({"InstId":"CMT-USDT",/* note */"Bar":"15m"})", "CMT-USDT"},
      {R"({"InstId":"HEX-USDT","Bar":"15m","After":0x10})", "HEX-USDT"},
      {R"({"InstId":"ZERO-USDT","Bar":"15m","After":0123})", "ZERO-USDT"},
      {R"({"InstId":"PLUS-USDT","Bar":"15m","After":+1})", "PLUS-USDT"},
      {R"({"InstId":"OPEN-USDT","Bar":"15m")", "OPEN-USDT"},
      {R"({"InstId":"BADESC-USDT","Bar":"15m","x":"\q"})", "BADESC-USDT"},
  };
}

// Everything else that cannot make a job the exchange would answer with rows.
std::vector<std::string> Junk(size_t count) {
  std::vector<std::string> out;
  const std::string mb(1 << 20, 'A');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObject;
  for (int i = 0; i < 100000; ++i) deepObject += R"({"InstId":)";
  deepObject += "\"DEEP-USDT\"" + std::string(100000, '}');
  std::vector<std::string> fixed = {
      // Deep nesting, closed and not.
      deep, std::string(100000, '['), deepObject, R"({"InstId":"DEEP2-USDT","Bar":"15m","x":)" + deep + "}",
      // 1 MB texts.
      R"({"InstId":")" + mb + R"(","Bar":"15m"})", R"({"InstId":"MB-USDT","Bar":")" + mb + R"("})",
      R"({"InstId":"MB2-USDT","Bar":"15m","Limit":")" + std::string(1 << 20, '9') + R"("})", mb,
      // Kinds the job cannot use.
      R"({"InstId":5,"Bar":"15m"})", R"({"InstId":1.5e300,"Bar":"15m"})", R"({"InstId":true,"Bar":"15m"})",
      R"({"InstId":null,"Bar":"15m"})", R"({"InstId":["BTC-USDT"],"Bar":"15m"})",
      R"({"InstId":{"InstId":"BTC-USDT"},"Bar":"15m"})", R"({"InstId":"BTC-USDT","Bar":15})",
      R"({"InstId":"BTC-USDT","Bar":["15m"]})", R"(["BTC-USDT","15m",0,0,"",0,false])", R"("BTC-USDT")", "15",
      "null", "true", "{}", "[]", "", " ", "\r\n",
      // Invalid UTF-8, in texts and outside them.
      "{\"InstId\":\"\xff\xfe-USDT\",\"Bar\":\"15m\"}", "{\"InstId\":\"\xc3-USDT\",\"Bar\":\"15m\"}",
      "{\"InstId\":\"\xc0\xaf-USDT\",\"Bar\":\"15m\"}", "{\"InstId\":\"\xed\xa0\x80-USDT\",\"Bar\":\"15m\"}",
      "\xff\xff\xff\xff", "{\xff\"InstId\":\"U8-USDT\"}",
      R"({"InstId":"SUR-USDT\ud800","Bar":"15m\udfff"})",
      // A BOM in the middle, and BOMs alone.
      "{\"InstId\":\"\xEF\xBB\xBF" "BOM2-USDT\",\"Bar\":\"15m\"}", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      // Raw control bytes: lines of their own if printed as they are.
      "x\r\nsetToKey: candle15m|FORGED-4|ts:1 ts:  price:  1 from: rest\r\n",
      std::string("\0\x01\x02\x1b[31m\x7f", 9), "\n\n\n",
      // Special instrument forms with control bytes.
      R"({"InstId":"USDT|position\r\nsortedSet added to redis: 1 FORGED-6","Bar":"15m"})",
      R"({"InstId":"XX|position\nFORGED-7","Bar":"15m"})",
  };
  for (std::string& e : fixed) out.push_back(std::move(e));
  // The rest: random bytes of random lengths, the same every run.
  std::mt19937 rng(20240601);
  while (out.size() < count) {
    std::string s(1 + rng() % (out.size() % 10 == 0 ? 4096 : 64), '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    out.push_back(std::move(s));
  }
  return out;
}

// The first words of every line the daemon prints. The clock probe's line
// holds the request's header text, so it goes on over several lines, the
// last of them starting with the status code.
bool IsSystemLine(const std::string& line) {
  static const char* const kStarts[] = {
      "当前环境: ", "gitBranch: ", "gitCommitID: ", "err2: ", "redis状态不可用: ", "init redis client err: ",
      "setting refused: ", "configuration refused: ", "watch list tickersList|sortedSet is empty: ", "settings: config: ", "ZARVIK_FluentBitUrl not set: ", "serverSystem time: ", "  Secret-Key: ", "  Request(", "\tUrl: ",
      "\tMethod: ", "\tHeaders: ", "\t\t", "\tBody: ", "  PreHash: ", "请求失败！ ", "获取请求结果失败！ ",
      "解析v5返回失败！ ", "restInvoke1 err: ", "start LoopAllCoinsList: ", "allCoins", "instId: ", "inner err: ",
      "curList: ", "zrevrange err: ", "getAllTickerInfo err: ", "restTicker err: ", "itemList length: ",
      "restTicker unmarshal err: ", "ticker not handed out: ", "brpop err: ", "restQueue jobs put back: ",
      "restQueue jobs taken up again: ", "before: ", "after: ", "restQueue: ", "restLink: ", "cr.v5PublicInvoke ",
      "fetch retry in: ", "store retry in: ", "lrem err: ", "setToKey: ", "price有问题 ", "err of convert ts: ",
      "Error parsing timestamp: ", "Error parsing string to float64: ", "notmatch: ", "candle has no JSON form: ",
      "refName exist: ", "sortedSet added to redis: ", "err of ma7|ma30 add to redis: ", "start writelog: ",
      "requested, response: ", "post queue full, records dropped: ", "task failed: ", "task start failed: ",
      "fetch worker start failed: ", "post worker start failed: ", "restQueue put back err: ",
      "stopped: jobs finished: ", "Content-Type:", "Cookie:", "OK-ACCESS-KEY:", "OK-ACCESS-SIGN:",
      "OK-ACCESS-TIMESTAMP:", "OK-ACCESS-PASSPHRASE:", "x-simulated-trading:"};
  if (line == "LoopAllCoinsList1" || line == "LoopAllCoinsList2") return true;
  if (line.size() > 2 && line[0] == ' ' && std::isdigit(static_cast<unsigned char>(line[1]))) {
    const size_t end = line.find_first_not_of("0123456789", 1);
    if (end != std::string::npos && line[end] == ' ') return true;
  }
  for (const char* s : kStarts)
    if (line.rfind(s, 0) == 0) return true;
  return false;
}

// A line as a failure message can show it: control bytes as \xNN.
std::string Visible(const std::string& line) {
  std::string out;
  for (unsigned char c : line.substr(0, 200)) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

// Lines that may hold a queue entry's texts.
bool ShowsEntryText(const std::string& line) {
  for (const char* s : {"before: ", "after: ", "restQueue: ", "restLink: ", "cr.v5PublicInvoke err: ",
                        "fetch retry in: ", "store retry in: "})
    if (line.rfind(s, 0) == 0) return true;
  return false;
}

TEST_F(QueueRoad, MalformedEntriesStoreNothingAndForgeNoLine) {
  Rig& r = *rig_;
  r.redis.Cli({"FLUSHALL"});
  const auto decoding = DecodingEntries();
  const auto traps = NotJsonTraps();

  // A normal run of the job first, for comparison.
  r.redis.Cli({"LPUSH", "restQueue", Job("BTC-USDT", "15m")});
  ASSERT_TRUE(WaitStored("BTC-USDT", "15m")) << r.daemon->Stdout();
  const auto normal = DataKeys(r.redis);
  ExpectSameStore(normal, NormalStore("BTC-USDT", "15m"));
  r.redis.Cli({"FLUSHALL"});
  const size_t before = r.exchange.RequestsTo(kCandles).size();

  // 200 malformed entries in one push, the good job behind them: the
  // consumer meets them back to back.
  std::vector<std::string> push = {"LPUSH", "restQueue"};
  for (const auto& d : decoding) push.push_back(d.entry);
  for (const auto& [entry, id] : traps) push.push_back(entry);
  for (auto& e : Junk(200 - decoding.size() - traps.size())) push.push_back(std::move(e));
  ASSERT_EQ(push.size(), 202u);
  push.push_back(Job("BTC-USDT", "15m"));
  r.redis.Cli(push);

  ASSERT_TRUE(WaitStored("BTC-USDT", "15m", 30s)) << "the queue is stuck at: " << [&] {
    std::string list = r.redis.Cli({"LRANGE", "restQueue|processing|bad-input", "0", "-1"});
    return list.substr(0, 300) + (list.size() > 300 ? "... (" + std::to_string(list.size()) + " bytes)" : "");
  }();
  EXPECT_TRUE(r.daemon->Running());
  // Exactly what the normal run stored, and nothing else anywhere.
  ExpectSameStore(DataKeys(r.redis), normal);

  // What each decodable entry asked for; no trap was decoded.
  auto requests = r.exchange.RequestsTo(kCandles);
  requests.erase(requests.begin(), requests.begin() + static_cast<long>(before));
  for (const auto& d : decoding) {
    size_t asked = 0;
    for (const auto& req : requests) {
      if (req.params.count("instId") == 0 || req.params.at("instId") != d.query.at("instId")) continue;
      ++asked;
      EXPECT_EQ(req.params, d.query) << d.entry;
    }
    EXPECT_EQ(asked, 1u) << d.entry;
  }
  for (const auto& req : requests) {
    for (const auto& [entry, id] : traps)
      EXPECT_NE(req.params.count("instId") ? req.params.at("instId") : "", id) << "not JSON, yet decoded: " << entry;
  }

  // Every line is one the system prints, and control bytes of an entry are
  // shown escaped, never as the line breaks or terminal codes they are.
  std::string out = r.daemon->Stdout();
  for (const std::string& line : testsupport::Lines(out)) {
    const std::string shown = Visible(line);
    EXPECT_TRUE(IsSystemLine(line)) << "not a line of the system: " << shown;
    // The dump's own lines start with tabs; nothing else is a control byte.
    const size_t text = std::min(line.find_first_not_of('\t'), line.size());
    for (size_t i = text; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c == 0x7f) {
        ADD_FAILURE() << "raw control byte " << int(c) << " in: " << shown;
        break;
      }
    }
    if (line.find("FORGED-") != std::string::npos) {
      EXPECT_TRUE(ShowsEntryText(line)) << "an entry's text forged a line: " << shown;
    }
  }
  EXPECT_NE(out.find("before:  CTL-USDT\\r\\n\\t\\x00\\x1b\\x7f|x\n"), std::string::npos);
  EXPECT_NE(out.find("restQueue: CTL-USDT\\r\\n\\t\\x00\\x1b\\x7f|x 15m \n"), std::string::npos);
  EXPECT_NE(out.find("before:  CRLF-USDT\\r\\nsetToKey: candle15m|FORGED-1|ts:1 ts:  price:  1 from: rest\n"),
            std::string::npos);
  EXPECT_NE(out.find("restQueue: LF-USDT 15m\\nstopped: jobs finished: 0 jobs put back: 0 records unposted: 0 FORGED-2 \n"),
            std::string::npos);
}

}  // namespace
