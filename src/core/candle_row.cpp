#include "core/candle_row.h"

#include "platform/json_writer.h"
#include "platform/number_text.h"

namespace core {

CandleRow::Element CandleRow::operator[](size_t i) const {
  Element e;
  if (i >= slots_.size()) return e;
  const Slot& s = slots_[i];
  e.kind = s.kind;
  e.json = std::string_view(json_).substr(s.at, s.size);
  switch (s.kind) {
    case Kind::Bool: e.boolean = e.json == "true"; break;
    // Written in the shortest form that reads back to the same value.
    case Kind::Number: (void)platform::ParseFloat64(e.json, e.number); break;
    case Kind::String: e.text = TextAt(i); break;
    default: break;
  }
  return e;
}

std::string_view CandleRow::TextAt(size_t i) const {
  if (i >= slots_.size() || slots_[i].kind != Kind::String) return {};
  const Slot& s = slots_[i];
  if (s.ownText) return std::string_view(texts_).substr(s.textAt, s.textSize);
  return std::string_view(json_).substr(s.at + 1, s.size - 2);
}

void CandleRow::clear() {
  json_.clear();
  texts_.clear();
  slots_.clear();
}

void CandleRow::Reserve(size_t elements, size_t jsonBytes) {
  slots_.reserve(elements);
  json_.reserve(jsonBytes);
}

// The row is kept closed after every element, so it reads whole at any
// time: the element goes in place of the closing bracket.
CandleRow::Slot& CandleRow::Open(Kind kind) {
  if (json_.empty()) json_.push_back('[');
  else json_.back() = ',';
  Slot& s = slots_.emplace_back();
  s.kind = kind;
  s.at = json_.size();
  return s;
}

void CandleRow::Close(Slot& s) {
  s.size = json_.size() - s.at;
  json_.push_back(']');
}

void CandleRow::Append(Kind kind, std::string_view json) {
  Slot& s = Open(kind);
  json_.append(json);
  Close(s);
}

void CandleRow::AppendText(std::string_view text) {
  Slot& s = Open(Kind::String);
  platform::json::AppendQuoted(json_, text);
  Close(s);
  // Most texts are written as they are; only one that quoting changed
  // (an escape, an invalid byte replaced) keeps its value apart.
  if (std::string_view(json_).substr(s.at + 1, s.size - 2) == text) return;
  s.ownText = true;
  s.textAt = texts_.size();
  s.textSize = text.size();
  texts_.append(text);
}

}  // namespace core
