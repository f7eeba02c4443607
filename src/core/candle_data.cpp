/*
 * Decodes a candle answer into typed rows and writes such rows back as JSON. DecodeCandleData
 * walks the root's members and gives each row element a kind, its decoded content and the original
 * JSON value. RowJson uses only that original value, so changing the decoded fields does not
 * change its output. Type mismatches are gathered during the walk and reported after it, while a
 * body that does not parse fails at once.
 */
#include "core/candle_data.h"

#include <cstdio>

namespace core {

using platform::Error;
using platform::json::Kind;
using platform::json::KindName;
using platform::json::Value;

namespace {

Error TypeError(Kind got, const char* field, const char* want) {
  return Error(std::string("json: cannot unmarshal ") + KindName(got) + " into field CandleData." + field +
               " of type " + want);
}

}  // namespace

std::pair<std::shared_ptr<CandleData>, Error> DecodeCandleData(const std::string& body) {
  // The whole body must be the one answer: text after it is no JSON.
  auto [doc, err] = platform::json::Document::ParseWhole(body);
  if (err) return {nullptr, err};
  auto out = std::make_shared<CandleData>();
  // The document is kept with the answer because the rows hold values taken from it, which RowJson
  // writes out later.
  out->doc = doc;
  Value root = doc->Root();
  // A body of just null is no error: it gives an answer with empty code, message and data.
  if (root.IsNull()) return {out, Error()};
  if (!root.IsObject())
    return {nullptr, Error(std::string("json: cannot unmarshal ") + KindName(root.kind()) +
                           " into Go value of type CandleData")};
  // Like a typed decode: the first type mismatch is the error, and the
  // whole answer is refused.
  Error first;
  for (auto& [name, v] : root.Members()) {
    // Names match regardless of case, so "Code" and "code" fill the same field and the later one
    // wins.
    auto is = [&](const char* field) { return platform::json::EqualFold(name, field); };
    if (is("code") || is("msg")) {
      bool code = is("code");
      // Null leaves the field as it was, even if an earlier duplicate filled it; for data, null
      // empties the rows instead.
      if (v.IsString()) (code ? out->Code : out->Msg) = v.RawText();
      else if (!v.IsNull() && !first) first = TypeError(v.kind(), code ? "code" : "msg", "string");
    } else if (is("data")) {
      if (v.IsNull()) {
        out->Data.clear();
        continue;
      }
      if (!v.IsArray()) {
        if (!first) first = TypeError(v.kind(), "data", "[][]interface {}");
        continue;
      }
      // A repeated data member replaces the rows of the earlier one rather than adding to them.
      out->Data.clear();
      for (const Value& rowValue : v.Items()) {
        std::vector<RowValue> row;
        if (!rowValue.IsNull() && !rowValue.IsArray()) {
          if (!first) first = TypeError(rowValue.kind(), "data", "[]interface {}");
          out->Data.push_back(row);
          continue;
        }
        for (const Value& e : rowValue.Items()) {
          RowValue rv;
          rv.value = e;
          switch (e.kind()) {
            case Kind::Null: rv.kind = RowValue::Kind::Null; break;
            case Kind::Bool: rv.kind = RowValue::Kind::Bool; rv.boolean = e.BoolValue(); break;
            case Kind::String: rv.kind = RowValue::Kind::String; rv.text = e.RawText(); break;
            case Kind::Number:
              rv.kind = RowValue::Kind::Number;
              // A number that does not fit a float64 refuses the whole answer, unless an earlier
              // mismatch is already the error.
              if (platform::json::ParseFloat64(e.RawText(), rv.number) != platform::json::FloatParse::Ok &&
                  !first)
                first = Error("json: cannot unmarshal number " + e.RawText() + " into Go value of type float64");
              break;
            default:
              // Numbers inside a nested element are floats too.
              rv.kind = RowValue::Kind::Other;
              if (Value bad = e.FirstUnfitNumber(); bad.present() && !first)
                first = Error("json: cannot unmarshal number " + bad.RawText() + " into Go value of type float64");
              break;
          }
          row.push_back(std::move(rv));
        }
        out->Data.push_back(std::move(row));
      }
    }
  }
  // Checked only after the walk, so rows pushed after a mismatch never reach the caller.
  if (first) return {nullptr, first};
  return {out, Error()};
}

// An empty row gives "[]". The first element that cannot be written ends the work, and the text
// built so far is dropped for an empty one.
std::pair<std::string, Error> RowJson(const std::vector<RowValue>& row) {
  std::string out = "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out.push_back(',');
    if (Error e = row[i].value.Write(out)) return {"", e};
  }
  out.push_back(']');
  return {out, Error()};
}

}  // namespace core
