#pragma once
// JSON for this system: an untyped document that keeps numbers as their
// text, and a writer with the escapes and float rule peers expect.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
  Value(const Document* doc, int32_t index) : doc_(doc), index_(index) {}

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
  const Node& node() const;
  const Document* doc_ = nullptr;
  int32_t index_ = -1;
};

class Document {
 public:
  Document();  // an empty document: its root is absent
  // Parses the first JSON value of text; what follows it is not read. end,
  // when given, receives the offset just after that value.
  static std::pair<std::shared_ptr<Document>, Error> Parse(std::string_view text, size_t* end = nullptr);

  // The same, but only white space may follow the value: a body with text
  // after its value is no JSON.
  static std::pair<std::shared_ptr<Document>, Error> ParseWhole(std::string_view text);

  Value Root() const { return Value(this, nodes_.empty() ? -1 : 0); }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  friend class Builder;
  std::vector<Node> nodes_;
};

// The kind's name as decode errors show it ("number", "object", ...).
const char* KindName(Kind k);

// ASCII letter case aside, as member names are matched.
bool EqualFold(std::string_view a, std::string_view b);

// Strict base-10 int64 reading with the clamp rules used across the system.
// Returns false (value 0) unless the text is an optional sign and digits;
// out-of-range digits give the nearest limit and true.
bool ParseInt64(std::string_view text, int64_t& out);
// Go-style integer read: digits beyond range also report failure but give
// the nearest limit; used where an error must be shown.
enum class IntParse { Ok, Syntax, Range };
IntParse ParseInt64Checked(std::string_view text, int64_t& out);
// Decimal floating-point read of the whole text; false when it is not one.
// Out-of-range values give an infinity with Range.
enum class FloatParse { Ok, Syntax, Range };
FloatParse ParseFloat64(std::string_view text, double& out);

// Writer for peers: fields in the caller's order, no white space.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool b);
  void Null();
  // NaN and infinities have no JSON form: the writer records an error.
  void Float(double v);
  void Raw(std::string_view json);  // an already written value

  const Error& error() const { return error_; }
  std::string& str() { return out_; }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
  Error error_;
};

void AppendQuoted(std::string& out, std::string_view s);
std::string FormatFloatForError(double v);
// Shortest round-trip digits; plain for 1e-6 <= |x| < 1e21, else 1e-7 form.
// Returns false for NaN and infinities.
bool AppendJsonFloat(std::string& out, double v);

}  // namespace platform::json
