#pragma once
// One row of a candle source as it came: the row written as a JSON array,
// which is what is stored and forwarded, and where each element lies in it.
// The row owns all it holds, so it may outlive the page it came in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class CandleRow {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Other };

  // One element, viewed in its row: the views hold while the row lives
  // unchanged.
  struct Element {
    using Kind = CandleRow::Kind;
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;      // a number's value (64-bit float)
    std::string_view text;  // a text's value; "" for other kinds
    std::string_view json;  // the element as written in the row
  };

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  Element operator[](size_t i) const;
  Kind KindAt(size_t i) const { return i < slots_.size() ? slots_[i].kind : Kind::Null; }
  // The text at i, or "" when that element is no text or there is none.
  std::string_view TextAt(size_t i) const;
  // The row as a JSON array, every element as fetched.
  std::string_view Json() const { return json_.empty() ? std::string_view("[]") : std::string_view(json_); }
  void clear();

  // Builds the row element by element: any element as its JSON text, a
  // text as its value (written as the peers' JSON writes it).
  void Append(Kind kind, std::string_view json);
  void AppendText(std::string_view text);
  void Reserve(size_t elements, size_t jsonBytes);

 private:
  struct Slot {
    Kind kind = Kind::Null;
    bool ownText = false;  // the text lies in texts_, not inside the JSON
    size_t at = 0, size = 0;          // the element's JSON in json_
    size_t textAt = 0, textSize = 0;  // in texts_ when ownText
  };
  Slot& Open(Kind kind);
  void Close(Slot& s);

  std::string json_;   // "[...]"; empty for a row without elements
  std::string texts_;  // the texts that differ from their JSON
  std::vector<Slot> slots_;
};

}  // namespace core
