// The candle endpoint's answer, {"code","msg","data":[rows]}, and what a row
// becomes before it is stored: the record read from it and its JSON.
#include <cmath>
#include <string>
#include <vector>

#include "core/candle.h"
#include "okex/candle_data.h"
#include "core/hash.h"
#include "fuzz_support.h"
#include "platform/json.h"
#include "platform/number_text.h"

using okex::CandleRow;
using okex::RowValue;
using fuzzsupport::Shown;
using platform::json::Document;
using platform::json::Kind;
using platform::json::Value;

namespace {

// Rows past this many add run time, not coverage.
constexpr size_t kRowsChecked = 16;

std::shared_ptr<Document> ReadWhole(const std::string& text) {
  auto [doc, err] = Document::ParseWhole(text);
  FUZZ_CHECK(!err, err.message() + " in " + Shown(text));
  return doc;
}

// A row element agrees with the JSON text it is stored as.
void CheckElement(const RowValue& rv, bool validText) {
  auto doc = ReadWhole(std::string(rv.json));
  Value v = doc->Root();
  const std::string shown = Shown(std::string(rv.json));
  switch (rv.kind) {
    case RowValue::Kind::Null: FUZZ_CHECK(v.IsNull(), shown); break;
    case RowValue::Kind::Bool: FUZZ_CHECK(v.IsBool() && v.BoolValue() == rv.boolean, shown); break;
    case RowValue::Kind::String:
      FUZZ_CHECK(v.IsString(), shown);
      if (validText) FUZZ_CHECK(v.RawText() == rv.text, shown);
      break;
    case RowValue::Kind::Number: {
      // The answer's numbers all fit a float; the text keeps its value.
      FUZZ_CHECK(v.IsNumber() && std::isfinite(rv.number), shown);
      double back = 0;
      FUZZ_CHECK(platform::ParseFloat64(v.RawText(), back) == platform::FloatParse::Ok && back == rv.number, shown);
      break;
    }
    case RowValue::Kind::Other: FUZZ_CHECK(v.IsArray() || v.IsObject(), shown); break;
  }
}

// A row element read as text, as the store reads it.
std::string TextAt(const CandleRow& row, size_t i) {
  return i < row.size() && row[i].kind == RowValue::Kind::String ? std::string(row[i].text) : std::string();
}

// The record of one row: read from the row, then written for the collector.
void CheckCandle(const core::Candle& read, const std::string& instId, const std::string& period, bool validText) {
  const CandleRow& row = read.Data;
  core::Candle candle = read;
  candle.InstId = instId;
  candle.Period = period;
  candle.From = "rest";
  candle.Id = core::HashString(candle.InstId + candle.Period + TextAt(row, 0));
  FUZZ_CHECK(candle.Id.size() == 23 && candle.Id.find_first_not_of("0123456789abcdef") == std::string::npos,
             candle.Id);

  platform::Error readErr = candle.ToStruct();
  int64_t ms = 0;
  double prices[4] = {};
  bool readable = !platform::ParseIntText(TextAt(row, 0), ms);
  for (size_t i = 0; i < 4 && readable; ++i) readable = !platform::ParseFloatText(TextAt(row, i + 1), prices[i]);
  FUZZ_CHECK(!readErr == readable, readErr.message());
  if (readErr) {
    FUZZ_CHECK(candle.Data.size() == row.size(), "a row that does not read is kept");
  } else {
    FUZZ_CHECK(candle.Data.empty() && candle.Timestamp.has_value(), "a read row is emptied");
    const double got[4] = {candle.Open, candle.High, candle.Low, candle.Close};
    for (size_t i = 0; i < 4; ++i)
      FUZZ_CHECK((std::isnan(got[i]) && std::isnan(prices[i])) || got[i] == prices[i], TextAt(row, i + 1));
    const platform::CivilTime& t = *candle.Timestamp;
    FUZZ_CHECK(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour >= 0 && t.hour < 24 &&
                   t.minute >= 0 && t.minute < 60 && t.second >= 0 && t.second < 60,
               TextAt(row, 0));
    FUZZ_CHECK(t.nanos == (ms % 1000 + 1000) % 1000 * 1000000, TextAt(row, 0));
  }

  // The record has a JSON form unless a price has none or the year lies
  // outside what the timestamp format writes.
  auto [json, jsonErr] = candle.Json();
  bool writable = !candle.Timestamp || (candle.Timestamp->year >= 0 && candle.Timestamp->year <= 9999);
  for (double p : {candle.Open, candle.High, candle.Low, candle.Close}) writable = writable && std::isfinite(p);
  FUZZ_CHECK(!jsonErr == writable, jsonErr.message());
  if (jsonErr) return;

  auto doc = ReadWhole(json);
  Value rec = doc->Root();
  FUZZ_CHECK(rec.IsObject() && rec.Members().size() == 10, Shown(json));
  FUZZ_CHECK(rec["_id"].RawText() == candle.Id && rec["From"].RawText() == "rest", Shown(json));
  if (validText) FUZZ_CHECK(rec["InstId"].RawText() == instId && rec["Period"].RawText() == period, Shown(json));
  const std::string timestamp = candle.Timestamp ? platform::FormatRfc3339(*candle.Timestamp) : "0001-01-01T00:00:00Z";
  FUZZ_CHECK(rec["Timestamp"].RawText() == timestamp, Shown(json));
  if (candle.Data.empty()) {
    FUZZ_CHECK(rec["Data"].IsNull(), Shown(json));
  } else {
    // The row goes in as fetched: it reads back as the same elements.
    std::string data;
    FUZZ_CHECK(!rec["Data"].Write(data), Shown(json));
    if (validText) FUZZ_CHECK(data == okex::RowJson(candle.Data), Shown(json));
  }
  const char* names[4] = {"Open", "High", "Low", "Close"};
  const double want[4] = {candle.Open, candle.High, candle.Low, candle.Close};
  for (size_t i = 0; i < 4; ++i) {
    double back = 0;
    FUZZ_CHECK(rec[names[i]].IsNumber() && platform::ParseFloat64(rec[names[i]].RawText(), back) ==
                                                  platform::FloatParse::Ok && back == want[i],
               Shown(json));
  }
}

// The usual answer is read in one pass, anything else through a document:
// a member only the document's read takes sends the same answer that way,
// and the page must come out the same.
void CheckGeneralRead(const std::string& body, const okex::CandleData& page) {
  size_t open = body.find_first_not_of(" \t\r\n");
  if (open == std::string::npos || body[open] != '{') return;
  size_t next = body.find_first_not_of(" \t\r\n", open + 1);
  if (next == std::string::npos || body[next] == '}') return;
  const std::string general = body.substr(0, open + 1) + R"("~":0,)" + body.substr(open + 1);
  auto [other, err] = okex::DecodeCandleData(general);
  FUZZ_CHECK(!err && other, err.message() + " in " + Shown(general));
  FUZZ_CHECK(other->Code == page.Code && other->Msg == page.Msg && other->Data.size() == page.Data.size(),
             Shown(general));
  for (size_t r = 0; r < page.Data.size(); ++r) {
    const CandleRow &a = page.Data[r].Data, &b = other->Data[r].Data;
    FUZZ_CHECK(a.Json() == b.Json() && a.size() == b.size(), Shown(okex::RowJson(a)));
    for (size_t e = 0; e < a.size(); ++e)
      FUZZ_CHECK(a[e].kind == b[e].kind && a[e].text == b[e].text, Shown(okex::RowJson(a)));
    const core::CandleFields &x = page.Data[r].Fields, &y = other->Data[r].Fields;
    FUZZ_CHECK(x.complete == y.complete && x.timeText == y.timeText && x.time.value == y.time.value &&
                   x.confirmed == y.confirmed,
               Shown(okex::RowJson(a)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto [page, err] = okex::DecodeCandleData(body);
  if (err) {
    // Every refusal is a decode error: a row element that then failed to
    // write would mean a number slipped past the envelope's check.
    FUZZ_CHECK(page == nullptr, err.message());
    FUZZ_CHECK(err.kind() == platform::ErrorKind::Decode, err.message());
    return 0;
  }
  FUZZ_CHECK(page != nullptr, "a decoded page");
  auto source = ReadWhole(body);
  const bool validText = fuzzsupport::AllTextValidUtf8(*source);

  for (const core::Candle& candle : page->Data) {
    const CandleRow& row = candle.Data;
    for (size_t e = 0; e < row.size(); ++e) CheckElement(row[e], validText);
    FUZZ_CHECK(ReadWhole(okex::RowJson(row))->Root().Items().size() == row.size(), Shown(okex::RowJson(row)));
  }
  CheckGeneralRead(body, *page);

  // The page written again as an answer decodes to the same page.
  platform::json::Writer w;
  w.BeginObject();
  w.Key("code");
  w.String(page->Code);
  w.Key("msg");
  w.String(page->Msg);
  w.Key("data");
  w.BeginArray();
  for (const core::Candle& candle : page->Data) w.Raw(okex::RowJson(candle.Data));
  w.EndArray();
  w.EndObject();
  auto [again, againErr] = okex::DecodeCandleData(w.str());
  FUZZ_CHECK(!againErr, againErr.message() + " in " + Shown(w.str()));
  FUZZ_CHECK(again->Data.size() == page->Data.size(), Shown(w.str()));
  if (validText) {
    FUZZ_CHECK(again->Code == page->Code && again->Msg == page->Msg, Shown(w.str()));
    for (size_t i = 0; i < page->Data.size(); ++i)
      FUZZ_CHECK(again->Data[i].Data.Json() == page->Data[i].Data.Json(), Shown(okex::RowJson(page->Data[i].Data)));
  }

  // Each row as the store handles it before Redis; the answer's own texts
  // stand in for the job's instrument and bar.
  for (size_t i = 0; i < page->Data.size() && i < kRowsChecked; ++i)
    CheckCandle(page->Data[i], page->Msg, page->Code, validText);
  return 0;
}
