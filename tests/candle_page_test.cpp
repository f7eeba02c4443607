// The candle page as decoded from the exchange's answer, and the local time
// of a candle's start: what the store reads, without Redis.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/candle.h"
#include "okex/candle_data.h"

namespace {

void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

}  // namespace

TEST(CandleTime, LocalTimeOverTheWholeRange) {
  struct Case {
    const char* zone;
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 1700000100000, "2023-11-14T22:15:00Z"},
      {"CST-8", 1700000100123, "2023-11-15T06:15:00.123+08:00"},
      {"UTC", -62135596800000, "0001-01-01T00:00:00Z"},
      // Beyond the clock's nanosecond range.
      {"UTC", 253402300799999, "9999-12-31T23:59:59.999Z"},
      {"UTC", 9300000000000, "2264-09-14T21:20:00Z"},
      {"CST-8", 9300000000000, "2264-09-15T05:20:00+08:00"},
  };
  for (const Case& tc : cases) {
    SetZone(tc.zone);
    EXPECT_EQ(platform::FormatRfc3339(core::LocalTimeOfMillis(tc.ms)), tc.text) << tc.zone << " " << tc.ms;
  }
  SetZone("UTC");
  EXPECT_GT(core::LocalTimeOfMillis(std::numeric_limits<int64_t>::max()).year, 9999);
  EXPECT_LT(core::LocalTimeOfMillis(std::numeric_limits<int64_t>::min()).year, 0);
}

// A candle holds its row while it is stored, after the page is gone.
TEST(CandlePage, RowsOutliveTheirPage) {
  okex::CandleRow row;
  {
    auto [page, err] = okex::DecodeCandleData(R"({"data":[["1700000100000",12.50,{"b":1,"a":"<"},null,true]]})");
    ASSERT_TRUE(page) << err.message();
    row = page->Data[0];
  }
  EXPECT_EQ(okex::RowJson(row), R"(["1700000100000",12.5,{"a":"\u003c","b":1},null,true])");
  EXPECT_EQ(row[0].text, "1700000100000");
}

TEST(CandlePage, DecodesLikeATypedDecodeOrRefusesTheWholeAnswer) {
  using K = okex::RowValue::Kind;
  struct Case {
    std::string body;
    bool ok;
    std::string code;
    std::vector<std::vector<K>> rows;  // the kinds of each row's elements
  };
  const Case cases[] = {
      {R"({"code":"0","msg":"","data":[["1","2"],[]]})", true, "0", {{K::String, K::String}, {}}},
      // Elements keep their kind; members match ignoring case; others are ignored.
      {R"({"CODE":"51000","Msg":"x","x":{"n":1.8e308},"Data":[[1700000100000,"1",true,null,{"a":1},[2]],null]})", true,
       "51000", {{K::Number, K::String, K::Bool, K::Null, K::Other, K::Other}, {}}},
      {R"({"code":null,"data":null})", true, "", {}},
      {"null", true, "", {}},
      {R"({"code":0,"data":[]})", false, "", {}},
      {R"({"msg":["x"],"data":[]})", false, "", {}},
      {R"({"data":{"a":[]}})", false, "", {}},
      {R"({"data":["1700000100000"]})", false, "", {}},
      {R"({"data":[["1",1.8e308]]})", false, "", {}},
      // A number too large for a float counts wherever it stands in a row.
      {R"({"data":[["1",{"a":[1,-1.8e308]}]]})", false, "", {}},
      {R"({"data":[["1",[[1.8e308]]]]})", false, "", {}},
      {"", false, "", {}},
      {"[1]", false, "", {}},
      {R"({"code":"0","data":[["1")", false, "", {}},
      // The body is the one answer: white space may follow it, nothing else.
      {"{\"code\":\"0\",\"data\":[[\"}]\"]]} \r\n\t", true, "0", {{K::String}}},
      {R"({"code":"0","data":[["1"]]} x)", false, "", {}},
      {R"({"code":"0","data":[]}{"data":[["2"]]})", false, "", {}},
      {"null x", false, "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto [page, err] = okex::DecodeCandleData(tc.body);
    ASSERT_EQ(!err, tc.ok) << err.message();
    ASSERT_EQ(page != nullptr, tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(page->Code, tc.code);
    ASSERT_EQ(page->Data.size(), tc.rows.size());
    for (size_t r = 0; r < tc.rows.size(); ++r) {
      std::vector<K> kinds;
      for (const okex::RowValue& v : page->Data[r]) kinds.push_back(v.kind);
      EXPECT_EQ(kinds, tc.rows[r]) << "row " << r;
    }
  }
  auto [page, err] = okex::DecodeCandleData(R"({"data":[[1700000100000,"1"]]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Data[0][0].number, 1700000100000.0);
  std::tie(page, err) = okex::DecodeCandleData(R"({"data":[["1",{"a":[1,-1.8e308]}]]})");
  EXPECT_EQ(err.message(), "json: cannot unmarshal number -1.8e308 into Go value of type float64");
  std::tie(page, err) = okex::DecodeCandleData(R"({"data":[]}])");
  EXPECT_EQ(err.message(), "invalid character ']' after top-level value");
}
