#pragma once
// Untyped JSON documents that keep numbers as their text. A Value is a view
// into its document, valid while the document lives (as a string_view is);
// what a decoded result keeps is a SharedValue or text of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// Nodes live in one flat vector owned by the document, so a deeply nested
// input is neither built nor destroyed by recursion.
struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // string value, or the number as written
  std::string key;   // member name when the parent is an object
  int32_t first = -1;
  int32_t next = -1;
  int32_t end = -1;  // one past the last node of this value's subtree
};

class Document;

// A possibly absent value inside a document; every lookup on an absent value
// is absent too.
class Value {
 public:
  Value() = default;

  bool present() const { return doc_ != nullptr && index_ >= 0; }
  Kind kind() const;
  bool IsString() const { return present() && kind() == Kind::String; }
  bool IsNumber() const { return present() && kind() == Kind::Number; }
  bool IsObject() const { return present() && kind() == Kind::Object; }
  bool IsArray() const { return present() && kind() == Kind::Array; }
  bool IsNull() const { return present() && kind() == Kind::Null; }
  bool IsBool() const { return present() && kind() == Kind::Bool; }

  // Member lookup: absent unless this is an object holding the name; the
  // last of duplicate members wins.
  Value operator[](std::string_view name) const;
  // The last member whose name matches ignoring ASCII letter case.
  Value FindFold(std::string_view name) const;
  std::vector<Value> Items() const;  // array elements, else empty
  std::vector<std::pair<std::string, Value>> Members() const;

  const std::string& RawText() const;  // string value or number text
  bool BoolValue() const;
  // The first number in this value (at any depth) that does not fit a
  // 64-bit float, or absent.
  Value FirstUnfitNumber() const;

  // Settings reads: a JSON text gives its characters, anything else "".
  std::string AsText() const;
  // A base-10 integer number gives its value (clamped to 64 bits); a
  // fraction, an exponent, a text or any other kind gives 0.
  int64_t AsInt() const;

  // The value written back as compact JSON (objects with sorted keys,
  // numbers in the float form).
  Error Write(std::string& out) const;

 private:
  friend class Document;
  friend class SharedValue;
  Value(const Document* doc, int32_t index) : doc_(doc), index_(index) {}
  const Node& node() const { return at(index_); }
  const Node& at(int32_t index) const;

  const Document* doc_ = nullptr;
  int32_t index_ = -1;
};

class Document {
 public:
  Document();  // an empty document: its root is absent
  // Parses the first JSON value of text; what follows it is not read. end,
  // when given, receives the offset just after that value.
  [[nodiscard]] static std::pair<std::shared_ptr<Document>, Error> Parse(std::string_view text, size_t* end = nullptr);

  // The same, but only white space may follow the value: a body with text
  // after its value is no JSON.
  [[nodiscard]] static std::pair<std::shared_ptr<Document>, Error> ParseWhole(std::string_view text);

  Value Root() const { return Value(this, nodes_.empty() ? -1 : 0); }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  friend class Builder;
  std::vector<Node> nodes_;
};

// A value that keeps its document alive, so it may be copied and kept
// beyond the decode that found it.
class SharedValue {
 public:
  SharedValue() = default;
  // value must lie in doc; one from another document is kept as absent.
  SharedValue(std::shared_ptr<const Document> doc, const Value& value);

  const Value& operator*() const { return value_; }
  const Value* operator->() const { return &value_; }

 private:
  std::shared_ptr<const Document> doc_;
  Value value_;
};

// The kind's name as decode errors show it ("number", "object", ...).
const char* KindName(Kind k);

}  // namespace platform::json
