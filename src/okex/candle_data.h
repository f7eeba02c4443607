#pragma once
// The decoded answer of the candle endpoint.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json_reader.h"

namespace okex {

// One untyped row element as decoded: its JSON kind is kept; numbers are
// 64-bit floats. It owns all it holds, so a row may outlive its page.
struct RowValue {
  enum class Kind { Null, Bool, Number, String, Other } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;           // the string value
  std::string json = "null";  // the element written back as JSON
};

using CandleRow = std::vector<RowValue>;

struct CandleData {
  std::string Code;
  std::string Msg;
  std::vector<CandleRow> Data;
};

// Decodes a candle answer: "code" and "msg" must be texts (or null/absent),
// "data" a list of lists (or null/absent); numbers must fit a 64-bit float,
// and nothing but white space may follow the answer.
[[nodiscard]] std::pair<std::shared_ptr<CandleData>, platform::Error> DecodeCandleData(const std::string& body);

// One row of a candle answer or push, read from its JSON array: each
// element keeps its kind and its JSON text. Fails only when an element has
// no JSON form to write back.
[[nodiscard]] std::pair<CandleRow, platform::Error> DecodeCandleRow(const platform::json::Value& row);

// A row written back as a JSON array, every element as fetched.
std::string RowJson(const CandleRow& row);

}  // namespace okex
