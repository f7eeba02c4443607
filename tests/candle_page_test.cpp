// The candle page as decoded from the exchange's answer, and the local time
// of a candle's start: what the store reads, without Redis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/candle.h"
#include "okex/candle_data.h"
#include "platform/json_writer.h"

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
    row = page->Data[0].Data;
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
      const okex::CandleRow& row = page->Data[r].Data;
      for (size_t e = 0; e < row.size(); ++e) kinds.push_back(row[e].kind);
      EXPECT_EQ(kinds, tc.rows[r]) << "row " << r;
    }
  }
  auto [page, err] = okex::DecodeCandleData(R"({"data":[[1700000100000,"1"]]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Data[0].Data[0].number, 1700000100000.0);
  std::tie(page, err) = okex::DecodeCandleData(R"({"data":[["1",{"a":[1,-1.8e308]}]]})");
  EXPECT_EQ(err.message(), "json: cannot unmarshal number -1.8e308 into Go value of type float64");
  std::tie(page, err) = okex::DecodeCandleData(R"({"data":[]}])");
  EXPECT_EQ(err.message(), "invalid character ']' after top-level value");
}

// The usual answer is read without a document; anything unusual goes the
// general way. Both must give the same page: here each answer is read once
// as it is and once with a member that only the general way reads.
TEST(CandlePage, TheUsualAndTheGeneralReadAgree) {
  const std::string bodies[] = {
      R"({"code":"0","msg":"","data":[["1700000100000","37000","37100","36900","37050","12.5","462500","462500","1"]]})",
      " {\"CODE\" : \"51000\",\n\"msg\":\"a<b&c>\", \"Data\": [ [ \"x\" , 12.50 , -0 , 1E300 , 1e-400 , true , false , null ] ] } \t",
      R"({"code":"0","data":[[],[-1.5e-7,1e21,0.000001,123456789012345678901234567890]]})",
      R"({"msg":null,"code":"1","code":"2","data":null})",
      R"({})",
      R"({"data":[]})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto [usual, err] = okex::DecodeCandleData(body);
    const std::string general = body.substr(0, body.find('{') + 1) + R"("other":{"k":[1]})" +
                                (body.find(':') != std::string::npos ? "," : "") + body.substr(body.find('{') + 1);
    auto [other, otherErr] = okex::DecodeCandleData(general);
    ASSERT_EQ(usual != nullptr, other != nullptr) << err.message() << " / " << otherErr.message();
    EXPECT_EQ(err.message(), otherErr.message());
    if (!usual) continue;
    EXPECT_EQ(usual->Code, other->Code);
    EXPECT_EQ(usual->Msg, other->Msg);
    ASSERT_EQ(usual->Data.size(), other->Data.size());
    for (size_t r = 0; r < usual->Data.size(); ++r) {
      const okex::CandleRow &a = usual->Data[r].Data, &b = other->Data[r].Data;
      EXPECT_EQ(a.Json(), b.Json());
      ASSERT_EQ(a.size(), b.size());
      for (size_t e = 0; e < a.size(); ++e) {
        EXPECT_EQ(a[e].kind, b[e].kind) << e;
        EXPECT_EQ(a[e].text, b[e].text) << e;
      }
    }
  }
  // Numbers keep the float form the general way writes.
  auto [page, err] = okex::DecodeCandleData(R"({"data":[[12.50,-0,1e-400,1e21,0.0000001]]})");
  ASSERT_TRUE(page) << err.message();
  EXPECT_EQ(page->Data[0].Data.Json(), "[12.5,-0,0,1e+21,1e-7]");
}

// What the store reads of a row: a text that needs no reading is found in
// the row itself, one written with escapes keeps its own value.
TEST(CandlePage, EachCandleCarriesTheFieldsReadFromItsRow) {
  struct Case {
    std::string row;
    bool complete;
    std::string timeText;
    int64_t time;
    std::string timeErr;
    std::optional<bool> confirmed;
  };
  const Case cases[] = {
      {R"(["1700000100000","1","2","3","4","5","6","7","1"])", true, "1700000100000", 1700000100000, "", true},
      {R"(["\u0031700000100000","1","2","3","4","5","6","7","0"])", true, "1700000100000", 1700000100000, "", false},
      {R"(["99999999999999999999","1","2","3","4","5","6"])", true, "99999999999999999999", INT64_MAX,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)", std::nullopt},
      {R"([1700000100000,"1","2","3","4","5","6","7","2"])", false, "", 0,
       R"(strconv.ParseInt: parsing "": invalid syntax)", std::nullopt},
      {R"(["1","2","3","4","5","6"])", false, "1", 1, "", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.row);
    auto [page, err] = okex::DecodeCandleData(R"({"data":[)" + tc.row + "]}");
    ASSERT_TRUE(page) << err.message();
    const core::CandleFields& f = page->Data[0].Fields;
    EXPECT_EQ(f.complete, tc.complete);
    EXPECT_EQ(f.timeText, tc.timeText);
    EXPECT_EQ(f.time.value, tc.time);
    EXPECT_EQ(f.time.err.message(), tc.timeErr);
    EXPECT_EQ(f.confirmed, tc.confirmed);
  }
  auto [page, err] = okex::DecodeCandleData(R"({"data":[["1","37000.5","x",7,"-1","abc","1e999"]]})");
  ASSERT_TRUE(page) << err.message();
  const core::CandleFields& f = page->Data[0].Fields;
  EXPECT_EQ(f.open.value, 37000.5);
  EXPECT_FALSE(f.open.err);
  EXPECT_EQ(f.high.err.message(), R"(strconv.ParseFloat: parsing "x": invalid syntax)");
  EXPECT_EQ(f.low.err.message(), R"(strconv.ParseFloat: parsing "": invalid syntax)");
  EXPECT_EQ(f.close.value, -1);
  EXPECT_EQ(f.volume.err.message(), R"(strconv.ParseFloat: parsing "abc": invalid syntax)");
  EXPECT_TRUE(std::isinf(f.quoteVolume.value));
  EXPECT_EQ(f.quoteVolume.err.message(), R"(strconv.ParseFloat: parsing "1e999": value out of range)");
}

// The record is written straight into one string; the general writer is
// the reference for every member, Data as null or as the row.
TEST(CandleRecord, IsWrittenAsTheJsonWriterWritesIt) {
  auto expected = [](const core::Candle& c) {
    platform::json::Writer w;
    w.BeginObject();
    w.Key("_id");
    w.String(c.Id);
    w.Key("InstId");
    w.String(c.InstId);
    w.Key("Period");
    w.String(c.Period);
    w.Key("Data");
    if (c.Data.empty()) w.Null();
    else w.Raw(c.Data.Json());
    w.Key("From");
    w.String(c.From);
    w.Key("Timestamp");
    w.String(c.Timestamp ? platform::FormatRfc3339(*c.Timestamp) : "0001-01-01T00:00:00Z");
    for (auto [key, v] : {std::pair{"Open", c.Open}, {"High", c.High}, {"Low", c.Low}, {"Close", c.Close}}) {
      w.Key(key);
      w.Float(v);
    }
    w.EndObject();
    return w.str();
  };
  SetZone("CST-8");
  auto [page, err] = okex::DecodeCandleData(R"({"data":[["1700000100123","1","2","3","4","5","6"]]})");
  ASSERT_TRUE(page) << err.message();
  core::Candle kept = page->Data[0];
  kept.Id = "a\"b\\c";
  kept.InstId = "<BTC>&\u2028\x01";
  kept.Period = "15m";
  kept.From = "ws";
  kept.Open = -0.0;
  kept.High = 1e-7;
  kept.Low = 1.5e300;
  kept.Close = 123456789.125;
  core::Candle read = kept;
  read.Data.clear();
  read.Timestamp = core::LocalTimeOfMillis(1700000100123);
  for (const core::Candle& c : {kept, read}) {
    auto [json, jsonErr] = c.Json();
    ASSERT_FALSE(jsonErr) << jsonErr.message();
    EXPECT_EQ(json, expected(c));
  }
  EXPECT_NE(read.Json().first.find(
                R"(,"Timestamp":"2023-11-15T06:15:00.123+08:00","Open":-0,"High":1e-7,"Low":1.5e+300,"Close":123456789.125})"),
            std::string::npos);
  SetZone("UTC");
  // No JSON form: the first price without one is named.
  read.High = std::nan("");
  read.Close = INFINITY;
  EXPECT_EQ(read.Json().second.message(), "json: unsupported value: NaN");
}
