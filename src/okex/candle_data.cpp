/*
 * Turns a candle answer or one pushed row into typed elements and writes such a row back as JSON.
 * DecodeCandleData has DecodeEnvelope check the whole body, then passes each element of "data" to
 * DecodeCandleRow, which runs ToRowValue on every item. The first error drops the whole page.
 * RowJson joins the JSON texts stored while decoding, so it needs neither the document nor a
 * second formatting.
 */
#include "okex/candle_data.h"

#include "okex/envelope.h"
#include "platform/number_text.h"

namespace okex {

using platform::Error;
using platform::json::Kind;
using platform::json::Value;

namespace {

constexpr EnvelopeType kCandleData = {"CandleData", "field CandleData.", "[][]interface {}", "[]interface {}",
                                            Kind::Array};

std::pair<RowValue, Error> ToRowValue(const Value& e) {
  RowValue rv;
  switch (e.kind()) {
    case Kind::Null: rv.kind = RowValue::Kind::Null; break;
    case Kind::Bool: rv.kind = RowValue::Kind::Bool; rv.boolean = e.BoolValue(); break;
    case Kind::String: rv.kind = RowValue::Kind::String; rv.text = e.RawText(); break;
    case Kind::Number:
      rv.kind = RowValue::Kind::Number;
      // The parse result is not looked at: DecodeEnvelope checks the range for pages and
      // DecodeWsMessage for pushes. A new caller of DecodeCandleRow must check it first too.
      platform::ParseFloat64(e.RawText(), rv.number);  // the envelope checked that it fits
      break;
    default: rv.kind = RowValue::Kind::Other; break;
  }
  // Written once here: the row is stored and forwarded as this text.
  rv.json.clear();
  // On a failed write the half-filled value still goes back with the error; DecodeCandleRow then
  // returns an empty row.
  Error err = e.Write(rv.json);
  return {std::move(rv), err};
}

}  // namespace

std::pair<std::shared_ptr<CandleData>, Error> DecodeCandleData(const std::string& body) {
  auto [envelope, err] = DecodeEnvelope(body, kCandleData);
  if (err) return {nullptr, err};
  auto out = std::make_shared<CandleData>();
  out->Code = std::move(envelope.Code);
  out->Msg = std::move(envelope.Msg);
  out->Data.reserve(envelope.Data.size());
  for (const platform::json::SharedValue& rowValue : envelope.Data) {
    auto [row, rowErr] = DecodeCandleRow(*rowValue);
    if (rowErr) return {nullptr, rowErr};
    out->Data.push_back(std::move(row));
  }
  return {out, Error()};
}

std::pair<CandleRow, Error> DecodeCandleRow(const Value& rowValue) {
  std::vector<Value> items = rowValue.Items();
  CandleRow row;
  row.reserve(items.size());
  for (const Value& e : items) {
    auto [rv, writeErr] = ToRowValue(e);
    if (writeErr) return {CandleRow{}, writeErr};
    row.push_back(std::move(rv));
  }
  return {std::move(row), Error()};
}

std::string RowJson(const CandleRow& row) {
  // Room for one comma per element and two brackets, one byte more than a non-empty row needs: "1"
  // and 2 reserve 2+2+3+1 = 8 for the 7 bytes of ["1",2].
  size_t size = row.size() + 2;
  for (const RowValue& v : row) size += v.json.size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(',');
    out.append(row[i].json);
  }
  out.push_back(']');
  return out;
}

}  // namespace okex
