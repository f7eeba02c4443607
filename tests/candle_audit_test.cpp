// The audit's reasoning without Redis, on a clock the test steps: the
// window and its grid, the confirm flag, the repair spans and their bounds,
// the lines, "exchange has none" and the document.
#include <gtest/gtest.h>

#include "core/candle_audit.h"
#include "core/candle_store.h"
#include "okex/client.h"
#include "platform/json.h"

namespace {

using core::BarState;

constexpr int64_t k15m = 900000;
constexpr int64_t kHour = 3600000;
constexpr int64_t kT = 1700001000000;  // a 15m bar start
static_assert(kT % k15m == 0);

core::AuditParams Params(bool repair = true, size_t jobs = 40) {
  core::AuditParams p;
  p.intervalMs = 60000;
  p.settleMs = 30000;
  p.repair = repair;
  p.repairJobs = jobs;
  return p;
}

core::SeriesPlan Plan(const std::string& instId, const std::string& bar, int64_t now,
                      std::vector<int64_t> scores = {kT}) {
  core::SeriesPlan p = core::PlanWindow(instId, bar, now, Params());
  core::PlaceOnGrid(p, scores, now);
  return p;
}

TEST(AuditWindow, HoldsEveryBarThatSettledAndCannotHaveExpired) {
  const char* bars[] = {"15m", "30m", "1H", "2H", "4H", "6H", "12H", "1D", "2D", "5D"};
  const int64_t nows[] = {kT, kT + 30000, kT + 660000, kT + 12345678};
  for (const char* bar : bars)
    for (int64_t now : nows) {
      core::SeriesPlan p = Plan("BTC-USDT", bar, now, {});
      const int64_t P = p.periodMs, life = now - p.low + 60000;  // the key lifetime
      ASSERT_GT(P, 0) << bar;
      // Every grid start from two lifetimes back is in the window exactly
      // when it meets both rules (the 5D window holds one bar or none).
      std::vector<int64_t> want;
      int64_t first = now - 2 * life;
      first += ((p.remainder - first) % P + P) % P;
      for (int64_t s = first; s <= now; s += P)
        if (s > now - life + 60000 && s + P <= now - 30000) want.push_back(s);
      EXPECT_EQ(p.starts, want) << bar << " " << now;
      for (int64_t s : p.settling) EXPECT_TRUE(s + P > now - 30000 && s + P <= now) << bar;
    }
  // The edges, for 15m (lifetime 23220 s): a bar closed exactly the settle
  // time ago is in; one starting exactly at now - lifetime + interval is out.
  core::SeriesPlan settled = Plan("BTC-USDT", "15m", kT + 30000);
  EXPECT_EQ(settled.starts.back(), kT - k15m);
  core::SeriesPlan edge = Plan("BTC-USDT", "15m", kT + 660000);
  EXPECT_EQ(edge.low, kT - 25 * k15m);
  EXPECT_EQ(edge.starts.front(), kT - 24 * k15m);
  core::SeriesPlan plain = Plan("BTC-USDT", "15m", kT);
  EXPECT_EQ(plain.starts.size(), 24u);
  EXPECT_EQ(plain.starts.front(), kT - 25 * k15m);
  EXPECT_EQ(plain.settling, std::vector<int64_t>{kT - k15m});
  EXPECT_EQ(plain.KeyOf(kT), "candle15m|BTC-USDT|ts:1700001000000");
  EXPECT_EQ(plain.IndexKey(), "candle15m|BTC-USDT|sortedSet");
  // The index the store adds a key to, also for an instrument whose name
  // holds the text the store cuts the key at.
  for (const char* instId : {"BTC-USDT", "AB-ts:X"}) {
    core::SeriesPlan p = Plan(instId, "15m", kT);
    EXPECT_EQ(p.IndexKey(), core::SaveToSortSet(p.KeyOf(kT), kT)[1]) << instId;
  }
}

TEST(AuditWindow, TheGridComesFromStoredCandlesElseTheExchangesUsualAlignment) {
  struct Case {
    const char* bar;
    int64_t remainderHours;
  } cases[] = {{"15m", 0}, {"1H", 0}, {"4H", 0}, {"6H", 4}, {"12H", 4}, {"1D", 16}, {"2D", 40}, {"5D", 112},
               {"1Dutc", 0}};
  for (const Case& c : cases) {
    core::SeriesPlan p = Plan("BTC-USDT", c.bar, kT, {});
    EXPECT_FALSE(p.gridKnown) << c.bar;
    EXPECT_EQ(p.remainder, c.remainderHours * kHour) << c.bar;
  }
  // Stored 1D candles at midnight UTC move the grid there; the majority
  // wins over a stray member, the newest decides a tie.
  const int64_t day = 24 * kHour, midnight = kT / day * day;
  core::SeriesPlan p = Plan("BTC-USDT", "1D", kT, {midnight, midnight - day, midnight - 2 * day + 5});
  EXPECT_TRUE(p.gridKnown);
  EXPECT_EQ(p.remainder, 0);
  for (int64_t s : p.starts) EXPECT_EQ(s % day, 0);
  std::vector<int64_t> tie = {midnight + 7, midnight};
  EXPECT_EQ(core::GridRemainder(tie, day), 7);
  EXPECT_EQ(core::GridRemainder({}, day), std::nullopt);
  // A negative score (a foreign member) still has a remainder in [0, P).
  std::vector<int64_t> negative = {-1};
  EXPECT_EQ(core::GridRemainder(negative, k15m), k15m - 1);
}

TEST(AuditRows, TheConfirmFlagDecidesFormingAndNothingElseDoes) {
  struct Case {
    const char* json;
    BarState state;
  } cases[] = {
      {R"(["1","2","3","4","5","6","7","8","0"])", BarState::Forming},
      {R"(["1","2","3","4","5","6","7","8","1"])", BarState::Final},
      {R"( [ "1" , "2","3","4","5","6","7","8" , "0" ] )", BarState::Forming},
      {R"(["1",[2,"]",{"a":"\""}],"3","4","5","6","7","8","0"])", BarState::Forming},
      {R"(["1","2","3","4","5","6","7"])", BarState::Final},             // no flag
      {R"(["1","2","3","4","5","6","7","8",0])", BarState::Final},       // a number, not the text
      {R"(["1","2","3","4","5","6","7","8","\u0030"])", BarState::Final},  // escaped: not read
      {R"(["1","2","3","4","5","6","7","8","0)", BarState::Final},       // cut off
      {R"(["1","2","3","4","5","6","7","8"],"0")", BarState::Final},
      {"", BarState::Final},
      {"not json", BarState::Final},
      {R"(["a\"],"0","0","0","0","0","0","0","0"])", BarState::Final},  // inside a string
  };
  for (const Case& c : cases) EXPECT_EQ(core::StateOfRow(c.json), c.state) << c.json;
  EXPECT_EQ(core::ArrayString(R"(["x", "yz"])", 1), "yz");
  EXPECT_EQ(core::ArrayString(R"(["x"])", 1), std::nullopt);
}

TEST(AuditRepair, AJobAsksForItsBarsOnlyWithBothBoundsExclusive) {
  core::RestQueue job = core::RepairJob("BTC-USDT", "15m", kT - 3 * k15m, kT - k15m, k15m, 3);
  EXPECT_EQ(core::RestQueueJson(job),
            R"({"InstId":"BTC-USDT","Bar":"15m","After":1700001000000,"Before":1699997400000,"Limit":"3",)"
            R"("Duration":0,"WithWs":false})");
  EXPECT_EQ(okex::CandlesPath(job),
            "/api/v5/market/candles?instId=BTC-USDT&bar=15m&limit=3&after=1700001000000&before=1699997400000");
}

// A series observed with the given states (others final).
core::SeriesObservation Observe(const std::string& instId, const std::string& bar, int64_t now,
                                const std::map<int64_t, BarState>& states) {
  core::SeriesObservation o{Plan(instId, bar, now), {}, {}};
  for (int64_t s : o.plan.starts) o.states.push_back(states.contains(s) ? states.at(s) : BarState::Final);
  o.settling.assign(o.plan.settling.size(), BarState::Final);
  return o;
}

class Book : public ::testing::Test {
 protected:
  // A round at now with the series given; done: the outstanding entries.
  void RoundAt(int64_t now, std::vector<core::SeriesObservation> obs, bool allDone = false, bool answered = true) {
    std::set<std::string> done;
    if (allDone)
      for (auto& e : book.Outstanding()) done.insert(e);
    book.Round(now, std::move(obs), done, [answered](int64_t) { return answered; },
               [this](const std::string&, const std::string&) { return ws; });
    for (const core::Repair& r : book.repairs()) book.Queued(r, 0);
  }
  core::AuditBook book{Params()};
  std::optional<int64_t> ws;
};

TEST_F(Book, TellsASeriesIncompleteOnItsSecondRoundAndCompleteOnceWhole) {
  const int64_t hole1 = kT - 20 * k15m, hole2 = kT - 19 * k15m, forming = kT - 10 * k15m;
  std::map<int64_t, BarState> states = {{hole1, BarState::Missing}, {hole2, BarState::Missing},
                                        {forming, BarState::Forming}};
  int64_t now = kT;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)});
  EXPECT_TRUE(book.events().empty()) << "one round is no pattern";
  ASSERT_EQ(book.repairs().size(), 2u);
  EXPECT_EQ(book.repairs()[0].starts, (std::vector<int64_t>{hole1, hole2}));
  EXPECT_EQ(book.repairs()[0].job.Before, hole1 - k15m);
  EXPECT_EQ(book.repairs()[0].job.After, hole2 + k15m);
  EXPECT_EQ(book.repairs()[0].job.Limit, "2");
  EXPECT_EQ(book.repairs()[1].starts, (std::vector<int64_t>{forming}));
  const core::SeriesSummary& s = book.summaries()[0];
  EXPECT_EQ(s.missing, 2);
  EXPECT_EQ(s.forming, 1);
  EXPECT_EQ(s.final, 21);
  EXPECT_EQ(s.expected, 24);
  EXPECT_EQ(s.missingTs, (std::vector<int64_t>{hole1, hole2}));
  EXPECT_EQ(s.repair, "queued");

  // Still waiting: not asked again, and the line comes once.
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)});
  ASSERT_EQ(book.events().size(), 1u);
  const core::AuditEvent& e = book.events()[0];
  EXPECT_FALSE(e.complete);
  EXPECT_EQ(e.missing, 2);
  EXPECT_EQ(e.forming, 1);
  EXPECT_EQ(e.expected, book.summaries()[0].expected);
  EXPECT_EQ(e.oldestMs, hole1);
  EXPECT_TRUE(book.repairs().empty());
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)});
  EXPECT_TRUE(book.events().empty()) << "nothing per round";
  EXPECT_EQ(book.summaries()[0].stuck, 3) << "three rounds with repair on";

  // Repaired: one line, then nothing.
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, {})}, true);
  ASSERT_EQ(book.events().size(), 1u);
  EXPECT_TRUE(book.events()[0].complete);
  EXPECT_EQ(book.summaries()[0].repair, "idle");
  EXPECT_EQ(book.summaries()[0].stuck, 0);
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, {})});
  EXPECT_TRUE(book.events().empty());
  EXPECT_TRUE(book.Outstanding().empty());
}

TEST_F(Book, ABarStillMissingOneRoundAfterItSettledIsLatencyNotAFault) {
  // The newest bar of the window is missing in every round, a new one each
  // time as the clock moves a bar a round.
  // Each round 10 s after the newest bar settled.
  for (int i = 0; i < 4; ++i) {
    int64_t now = kT + 40000 + i * k15m;
    core::SeriesObservation o = Observe("BTC-USDT", "15m", now, {});
    o.states.back() = BarState::Missing;
    RoundAt(now, {o}, true);
    EXPECT_TRUE(book.events().empty()) << i;
    EXPECT_EQ(book.summaries()[0].late, 1);
    EXPECT_EQ(book.summaries()[0].missing, 1);
  }
  // One that stays past the next round is counted.
  int64_t now = kT + 40000 + 4 * k15m;
  core::SeriesObservation o = Observe("BTC-USDT", "15m", now, {});
  o.states.back() = BarState::Missing;
  RoundAt(now, {o});
  now += 61000;
  o = Observe("BTC-USDT", "15m", now, {});
  o.states.back() = BarState::Missing;
  RoundAt(now, {o});
  EXPECT_EQ(book.summaries()[0].late, 0);
  now += 60000;
  o = Observe("BTC-USDT", "15m", now, {});
  o.states.back() = BarState::Missing;
  RoundAt(now, {o});
  EXPECT_EQ(book.events().size(), 1u);
}

TEST_F(Book, ASpanAnsweredTwiceWithoutItsBarsIsExchangeHasNoneForADay) {
  const int64_t hole = kT - 15 * k15m;
  std::map<int64_t, BarState> states = {{hole, BarState::Missing}};
  int64_t now = kT;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)});
  ASSERT_EQ(book.repairs().size(), 1u);
  // Done while the exchange answered nothing: no count, asked again.
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)}, true, false);
  ASSERT_EQ(book.repairs().size(), 1u);
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)}, true);  // first answer without it
  ASSERT_EQ(book.repairs().size(), 1u);
  EXPECT_EQ(book.summaries()[0].repair, "queued");
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)}, true);  // second
  EXPECT_TRUE(book.repairs().empty());
  EXPECT_EQ(book.summaries()[0].repair, "exchange has none");
  EXPECT_EQ(book.summaries()[0].stuck, 0) << "what the exchange lacks is not stuck";
  EXPECT_EQ(book.summaries()[0].missing, 1);
  now += 60000;
  RoundAt(now, {Observe("BTC-USDT", "15m", now, states)});
  EXPECT_TRUE(book.repairs().empty());
  EXPECT_EQ(book.summaries()[0].repair, "exchange has none");
  // A day later it is asked again (the bar kept in the window here by
  // holding the plan; a 1D bar would still be in it).
  core::SeriesObservation later = Observe("BTC-USDT", "15m", now, states);
  RoundAt(now + core::kNoneForMs, {later});
  EXPECT_EQ(book.repairs().size(), 1u);
}

TEST_F(Book, AtMostTheRoundsJobsOldestSpanFirstAndAHundredBarsAJob) {
  core::AuditBook small{Params(true, 3)};
  // A long window of 250 missing bars of one series, and one hole of another.
  core::SeriesObservation longOne;
  longOne.plan.instId = "ETH-USDT";
  longOne.plan.bar = "1m";
  longOne.plan.periodMs = 60000;
  for (int i = 0; i < 250; ++i) longOne.plan.starts.push_back(kT - (300 - i) * 60000);
  longOne.states.assign(250, BarState::Missing);
  core::SeriesObservation other = Observe("BTC-USDT", "15m", kT, {{kT - 10 * k15m, BarState::Missing}});
  small.Round(kT, {other, longOne}, {}, [](int64_t) { return true; }, {});
  ASSERT_EQ(small.repairs().size(), 3u);
  EXPECT_EQ(small.repairs()[0].instId, "ETH-USDT");
  EXPECT_EQ(small.repairs()[0].starts.size(), 100u);
  EXPECT_EQ(small.repairs()[0].job.Limit, "100");
  EXPECT_EQ(small.repairs()[0].job.Before, kT - 301 * 60000);
  EXPECT_EQ(small.repairs()[0].job.After, kT - 200 * 60000);
  EXPECT_EQ(small.repairs()[1].starts.front(), kT - 200 * 60000);
  EXPECT_EQ(small.repairs()[2].instId, "BTC-USDT") << "older than the third span of ETH";
  EXPECT_EQ(small.summaries()[1].missingTs.size(), 100u);

  core::AuditBook off{Params(false)};
  off.Round(kT, {other}, {}, [](int64_t) { return true; }, {});
  EXPECT_TRUE(off.repairs().empty());
  EXPECT_EQ(off.summaries()[0].repair, "idle");
}

TEST_F(Book, TheDocumentInItsMembersOrder) {
  const int64_t hole = kT - 2 * k15m;
  core::SeriesObservation o = Observe("BTC-USDT", "15m", kT, {{hole, BarState::Missing}});
  ws = kT - k15m;  // the settling bar came over the live road
  RoundAt(kT, {o, Observe("ETH-USDT", "1H", kT, {})});
  std::string doc = book.Document("c1", kT);
  const core::SeriesSummary& s = book.summaries()[0];
  EXPECT_EQ(s.newestMs, kT - k15m);
  EXPECT_EQ(s.newestAgeS, 0);
  EXPECT_EQ(s.newestFrom, "ws");
  EXPECT_EQ(book.summaries()[1].newestFrom, "rest");
  std::string first = doc.substr(0, doc.find("},{") + 1);
  EXPECT_EQ(first, R"({"instance":"c1","checked_at_ms":1700001000000,"interval_s":60,"repair":"on","series":[)"
                   R"({"instId":"BTC-USDT","bar":"15m","window_from_ms":1699978500000,"window_to_ms":1699999200000,)"
                   R"("expected":24,"final":23,"forming":0,"missing":1,"missing_ts":[1699999200000],)"
                   R"("newest_ms":1700000100000,"newest_age_s":0,"newest_from":"ws","repair":"queued","late":0,)"
                   R"("stuck":0})");
  auto [parsed, err] = platform::json::Document::ParseWhole(doc);
  ASSERT_FALSE(err);
  EXPECT_EQ(parsed->Root()["series"].Items().size(), 2u);
  // Nothing final: no newest.
  core::AuditBook empty{Params()};
  core::SeriesObservation none = Observe("SOL-USDT", "15m", kT, {});
  for (auto& st : none.states) st = BarState::Missing;
  for (auto& st : none.settling) st = BarState::Missing;
  empty.Round(kT, {none}, {}, [](int64_t) { return true; }, {});
  EXPECT_NE(empty.Document("c1", kT).find(R"("newest_ms":0,"newest_age_s":-1,"newest_from":"")"), std::string::npos);
}

}  // namespace
