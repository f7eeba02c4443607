#include "core/candle_data.h"

#include <cstdio>

namespace core {

using platform::Error;
using platform::json::Kind;
using platform::json::Value;

namespace {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Error TypeError(Kind got, const char* field, const char* want) {
  return Error(std::string("json: cannot unmarshal ") + KindName(got) + " into field CandleData." + field +
               " of type " + want);
}

// The first byte after the top-level value that is not JSON white space, or
// -1. The parser has accepted that value (an object or null here), so
// counting brackets outside strings finds its end.
int TrailingByte(const std::string& body) {
  size_t i = body.find_first_not_of(" \t\n\r");
  if (i == std::string::npos) return -1;
  if (body[i] == 'n') {
    i += 4;
  } else {
    int depth = 0;
    bool inString = false;
    for (; i < body.size(); ++i) {
      char c = body[i];
      if (inString) {
        if (c == '\\') ++i;
        else if (c == '"') inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    ++i;
  }
  size_t rest = i < body.size() ? body.find_first_not_of(" \t\n\r", i) : std::string::npos;
  return rest == std::string::npos ? -1 : static_cast<unsigned char>(body[rest]);
}

}  // namespace

std::pair<std::shared_ptr<CandleData>, Error> DecodeCandleData(const std::string& body) {
  auto [doc, err] = platform::json::Document::Parse(body);
  if (err) return {nullptr, err};
  // The whole body must be the one answer: text after it is no JSON.
  if (Value r = doc->Root(); r.IsObject() || r.IsNull()) {
    if (int c = TrailingByte(body); c >= 0) {
      char shown[8];
      std::snprintf(shown, sizeof shown, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
      return {nullptr, Error(std::string("invalid character '") + shown + "' after top-level value")};
    }
  }
  auto out = std::make_shared<CandleData>();
  out->doc = doc;
  Value root = doc->Root();
  if (root.IsNull()) return {out, Error()};
  if (!root.IsObject())
    return {nullptr, Error(std::string("json: cannot unmarshal ") + KindName(root.kind()) +
                           " into Go value of type CandleData")};
  // Like a typed decode: the first type mismatch is the error, and the
  // whole answer is refused.
  Error first;
  for (auto& [name, v] : root.Members()) {
    auto is = [&](const char* field) { return platform::json::EqualFold(name, field); };
    if (is("code") || is("msg")) {
      bool code = is("code");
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
  if (first) return {nullptr, first};
  return {out, Error()};
}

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
