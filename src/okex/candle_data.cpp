#include "okex/candle_data.h"

#include "okex/envelope.h"
#include "platform/ascii.h"
#include "platform/json_writer.h"
#include "platform/number_text.h"

namespace okex {

using core::CandleRow;
using platform::Error;
using platform::json::Kind;
using platform::json::Value;

namespace {

constexpr EnvelopeType kCandleData = {"CandleData", "field CandleData.", "[][]interface {}", "[]interface {}",
                                      Kind::Array};

// The usual answer, read in one pass and without a document: an object
// whose members are "code" and "msg" (plain texts or null) and one "data"
// (null, or rows of plain texts, numbers, true, false and null), with only
// white space after it. Plain: no escape, no control or non-ASCII byte.
// Anything else, every error included, is left to the general decode,
// which reads such answers the same way.
class PlainAnswer {
  // A candle row is rarely much shorter: enough room for a page at once.
  static constexpr size_t kLeastRowBytes = 64;

 public:
  explicit PlainAnswer(std::string_view body) : s_(body) {}

  bool Read(CandleData& out) {
    if (!Take('{')) return false;
    if (!Take('}')) {
      bool data = false;
      do {
        std::string_view key;
        if (!Text(key) || !Take(':') || !Member(key, data, out)) return false;
      } while (Take(','));
      if (!Take('}')) return false;
    }
    Space();
    return i_ == s_.size();
  }

 private:
  bool Member(std::string_view key, bool& data, CandleData& out) {
    const bool code = platform::ascii::EqualFold(key, "code");
    if (code || platform::ascii::EqualFold(key, "msg")) {
      std::string_view text;
      if (Word("null")) return true;  // leaves the member as it is
      if (!Text(text)) return false;
      (code ? out.Code : out.Msg).assign(text);
      return true;
    }
    // A second "data" and other members have rules of their own.
    if (!platform::ascii::EqualFold(key, "data") || data) return false;
    data = true;
    return Word("null") || Rows(out.Data);
  }

  bool Rows(std::vector<core::Candle>& out) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    out.reserve((s_.size() - i_) / kLeastRowBytes + 1);
    do {
      CandleRow row;
      if (!Row(row)) return false;
      out.push_back(CandleOf(std::move(row)));
    } while (Take(','));
    return Take(']');
  }

  bool Row(CandleRow& row) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    row.Reserve(9, 96);
    do {
      Space();
      if (i_ == s_.size()) return false;
      const char c = s_[i_];
      std::string_view text;
      if (c == '"') {
        if (!Text(text)) return false;
        row.AppendText(text);
      } else if (Word("true")) {
        row.Append(CandleRow::Kind::Bool, "true");
      } else if (Word("false")) {
        row.Append(CandleRow::Kind::Bool, "false");
      } else if (Word("null")) {
        row.Append(CandleRow::Kind::Null, "null");
      } else if (!Number(row)) {
        return false;
      }
    } while (Take(','));
    return Take(']');
  }

  // A JSON number, written back in the float form; one beyond a 64-bit
  // float is the general decode's error to report.
  bool Number(CandleRow& row) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (!Digits()) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    double v = 0;
    if (platform::ParseFloat64(s_.substr(start, i_ - start), v) != platform::FloatParse::Ok) return false;
    json_.clear();
    if (!platform::json::AppendJsonFloat(json_, v)) return false;
    row.Append(CandleRow::Kind::Number, json_);
    return true;
  }

  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool Text(std::string_view& text) {
    if (!Take('"')) return false;
    const size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        text = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }

  bool Word(std::string_view word) {
    Space();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Take(char c) {
    Space();
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string json_;  // the element being written back
};

std::pair<std::shared_ptr<CandleData>, Error> DecodeThroughDocument(std::string_view body) {
  auto [envelope, err] = DecodeEnvelope(body, kCandleData);
  if (err) return {nullptr, err};
  auto out = std::make_shared<CandleData>();
  out->Code = std::move(envelope.Code);
  out->Msg = std::move(envelope.Msg);
  out->Data.reserve(envelope.Data.size());
  for (const platform::json::SharedValue& rowValue : envelope.Data) {
    auto [row, rowErr] = DecodeCandleRow(*rowValue);
    if (rowErr) return {nullptr, rowErr};
    out->Data.push_back(CandleOf(std::move(row)));
  }
  return {out, Error()};
}

CandleRow::Kind RowKind(Kind kind) {
  switch (kind) {
    case Kind::Null: return CandleRow::Kind::Null;
    case Kind::Bool: return CandleRow::Kind::Bool;
    case Kind::Number: return CandleRow::Kind::Number;
    case Kind::String: return CandleRow::Kind::String;
    default: return CandleRow::Kind::Other;
  }
}

}  // namespace

std::pair<std::shared_ptr<CandleData>, Error> DecodeCandleData(std::string_view body) {
  auto page = std::make_shared<CandleData>();
  if (PlainAnswer(body).Read(*page)) return {page, Error()};
  return DecodeThroughDocument(body);
}

std::pair<CandleRow, Error> DecodeCandleRow(const Value& rowValue) {
  std::vector<Value> items = rowValue.Items();
  CandleRow row;
  row.Reserve(items.size(), 96);
  std::string json;
  for (const Value& e : items) {
    // Written once here: the row is stored and forwarded as this text.
    if (e.IsString()) {
      row.AppendText(e.RawText());
      continue;
    }
    json.clear();
    if (Error err = e.Write(json)) return {CandleRow{}, err};
    row.Append(RowKind(e.kind()), json);
  }
  return {std::move(row), Error()};
}

core::Candle CandleOf(CandleRow row) {
  core::Candle candle;
  core::CandleFields& f = candle.Fields;
  f.complete = row.size() >= 7 && row.KindAt(0) == CandleRow::Kind::String;
  f.timeText = row.TextAt(0);
  f.time.err = platform::ParseIntText(f.timeText, f.time.value);
  core::Reading<double>* numbers[] = {&f.open, &f.high, &f.low, &f.close, &f.volume, &f.quoteVolume};
  for (size_t i = 0; i < std::size(numbers); ++i)
    numbers[i]->err = platform::ParseFloatText(row.TextAt(i + 1), numbers[i]->value);
  if (std::string_view confirm = row.TextAt(8); confirm == "1" || confirm == "0") f.confirmed = confirm == "1";
  candle.Data = std::move(row);
  return candle;
}

std::string RowJson(const CandleRow& row) { return std::string(row.Json()); }

}  // namespace okex
