// A parsed document's values as read, and a value written back.
#include "platform/json_reader.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/json_writer.h"
#include "platform/number_text.h"

namespace platform::json {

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

// doc_ is declared before value_, so it is set first and the test reads the member; the parameter
// doc is already moved from by then and would compare as null.
SharedValue::SharedValue(std::shared_ptr<const Document> doc, const Value& value)
    : doc_(std::move(doc)), value_(value.doc_ == doc_.get() ? value : Value()) {}

// Indices come from the document's own links, which are never negative.
const Node& Value::at(int32_t index) const { return doc_->nodes()[static_cast<size_t>(index)]; }

// An absent value reports Null just as a JSON null does; IsNull() or present() tells the two
// apart.
Kind Value::kind() const { return present() ? node().kind : Kind::Null; }

Value Value::operator[](std::string_view name) const {
  if (!IsObject()) return {};
  Value found;
  // The walk goes on past a match, so {"a":1,"a":2} gives 2 for "a". The cost grows with the
  // number of members, so a caller reading many names pays it each time.
  for (int32_t i = node().first; i >= 0; i = at(i).next)
    if (at(i).key == name) found = Value(doc_, i);
  return found;
}

Value Value::FindFold(std::string_view name) const {
  if (!IsObject()) return {};
  Value found;
  // An exact match gets no preference: in {"Id":1,"ID":2} a search for "Id" finds 2.
  for (int32_t i = node().first; i >= 0; i = at(i).next)
    if (ascii::EqualFold(at(i).key, name)) found = Value(doc_, i);
  return found;
}

std::vector<Value> Value::Items() const {
  std::vector<Value> items;
  if (!IsArray()) return items;
  for (int32_t i = node().first; i >= 0; i = at(i).next) items.push_back(Value(doc_, i));
  return items;
}

std::vector<std::pair<std::string, Value>> Value::Members() const {
  std::vector<std::pair<std::string, Value>> members;
  if (!IsObject()) return members;
  // Duplicates stay in the list, in document order. The names are copies, but the values are still
  // views into the document.
  for (int32_t i = node().first; i >= 0; i = at(i).next) members.emplace_back(at(i).key, Value(doc_, i));
  return members;
}

const std::string& Value::RawText() const {
  // An absent value has no node to refer to, so the returned reference needs a string that
  // outlives the call.
  static const std::string empty;
  return present() ? node().text : empty;
}

Value Value::FirstUnfitNumber() const {
  if (!present()) return {};
  // A subtree fills the consecutive indices from index_ up to its end, so a plain loop covers
  // every depth without recursion, starting with this value itself.
  for (int32_t i = index_; i < node().end; ++i) {
    double d = 0;
    if (at(i).kind == Kind::Number && ParseFloat64(at(i).text, d) != FloatParse::Ok) return Value(doc_, i);
  }
  return {};
}

bool Value::BoolValue() const { return present() && node().boolean; }

std::string Value::AsText() const { return IsString() ? node().text : std::string(); }

int64_t Value::AsInt() const {
  if (!IsNumber()) return 0;
  int64_t v = 0;
  return ParseInt64(node().text, v) ? v : 0;
}

namespace {

// Writes a value and everything under it with an explicit stack: a deeply
// nested value must not recurse.
class TreeWriter {
 public:
  void Write(const Value& root) {
    // A scalar root leaves the stack empty and the loop does not run; an array or object leaves
    // one frame to work off.
    Emit(root);
    while (!stack_.empty()) Step();
  }
  Writer& writer() { return w_; }

 private:
  struct Frame {
    std::vector<std::pair<std::string, Value>> members;  // objects: sorted, last of duplicates
    std::vector<Value> items;
    size_t pos = 0;
    bool object = false;
  };

  void Emit(const Value& v) {
    switch (v.kind()) {
      case Kind::Null: w_.Null(); break;
      case Kind::Bool: w_.Bool(v.BoolValue()); break;
      case Kind::String: w_.String(v.RawText()); break;
      case Kind::Number: {
        double d = 0;
        // The number passes through a double, so its spelling is not kept: 1.50 is written as 1.5.
        ParseFloat64(v.RawText(), d);
        w_.Float(d);
        break;
      }
      case Kind::Array: {
        w_.BeginArray();
        Frame f;
        f.items = v.Items();
        // Only the opening bracket is written here; the items follow in later steps, which is what
        // keeps nesting off the call stack.
        stack_.push_back(std::move(f));
        break;
      }
      case Kind::Object:
        w_.BeginObject();
        stack_.push_back(ObjectFrame(v));
        break;
    }
  }

  static Frame ObjectFrame(const Value& v) {
    Frame f;
    f.object = true;
    auto members = v.Members();
    // The sort must be stable, since the loop below relies on duplicates keeping document order.
    // Members b:1, a:2, b:3 sort to a:2, b:1, b:3, and the second b then replaces the first,
    // leaving a:2, b:3.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& m : members) {
      if (!f.members.empty() && f.members.back().first == m.first) f.members.back() = m;
      else f.members.push_back(m);
    }
    return f;
  }

  // The next member or item of the innermost open value, or its end. What
  // is emitted is a copy: Emit may grow the stack under the frame.
  void Step() {
    Frame& f = stack_.back();
    if (f.object) {
      if (f.pos == f.members.size()) {
        w_.EndObject();
        // This destroys the frame f refers to, so nothing may use f afterwards.
        stack_.pop_back();
        return;
      }
      // pos moves on before Emit, so when a nested value has closed, this frame resumes at the
      // following member.
      auto m = f.members[f.pos++];
      w_.Key(m.first);
      Emit(m.second);
    } else {
      if (f.pos == f.items.size()) {
        w_.EndArray();
        stack_.pop_back();
        return;
      }
      Value item = f.items[f.pos++];
      Emit(item);
    }
  }

  Writer w_;
  std::vector<Frame> stack_;
};

}  // namespace

Error Value::Write(std::string& out) const {
  // A text, what candle rows hold, needs no writer.
  if (IsString()) {
    AppendQuoted(out, node().text);
    return {};
  }
  if (!present()) {
    out.append("null");
    return {};
  }
  TreeWriter tree;
  tree.Write(*this);
  // The tree was written to the writer's own buffer, so on an error out is left exactly as it was.
  if (tree.writer().error()) return tree.writer().error();
  out.append(tree.writer().str());
  return {};
}

}  // namespace platform::json
