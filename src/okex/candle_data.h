#pragma once
// The candle endpoint's answer, read into candles: each with its row as
// fetched and the fields read from it. A row is
// [ts, open, high, low, close, vol, volCcy, volCcyQuote, confirm], every
// element a text.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/candle.h"
#include "core/candle_row.h"
#include "platform/error.h"
#include "platform/json_reader.h"

namespace okex {

// The row types are the store's; the names stay for the code that reads
// rows here (the live road's pushes).
using CandleRow = core::CandleRow;
using RowValue = core::CandleRow::Element;

struct CandleData {
  std::string Code;
  std::string Msg;
  std::vector<core::Candle> Data;
};

// Decodes a candle answer: "code" and "msg" must be texts (or null/absent),
// "data" a list of lists (or null/absent); numbers must fit a 64-bit float,
// and nothing but white space may follow the answer.
[[nodiscard]] std::pair<std::shared_ptr<CandleData>, platform::Error> DecodeCandleData(std::string_view body);

// One row of a candle answer or push, read from its JSON array: each
// element keeps its kind and its JSON text. Fails only when an element has
// no JSON form to write back.
[[nodiscard]] std::pair<CandleRow, platform::Error> DecodeCandleRow(const platform::json::Value& row);

// The candle of a row: the row, and its time, prices, volumes and confirm
// flag read as the store takes them (an element that is not a text reads
// as ""). Instrument, bar and origin are the store's to fill.
core::Candle CandleOf(CandleRow row);

// A row written back as a JSON array, every element as fetched.
std::string RowJson(const CandleRow& row);

}  // namespace okex
