/*
 * Turns JSON text into a flat vector of nodes linked by index, reads it through light Value
 * handles, and writes values back out as text. Parsing feeds rapidjson's events to Builder, which
 * appends nodes in document order, so a value and all it contains fill one unbroken index range.
 * Numbers stay as written until a reader converts them with ParseInt64 or ParseFloat64. Writing
 * walks the handles and drives Writer, which places the commas, and a failed write leaves the
 * caller's string untouched.
 */
#include "platform/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace platform::json {

// ---- reading --------------------------------------------------------------

class Builder {
 public:
  // numbers, when given, holds the written text of each number in document
  // order; rapidjson then sees a stand-in.
  Builder(Document& doc, const std::vector<std::string>* numbers) : nodes_(doc.nodes_), numbers_(numbers) {}

  // The reader calls these handlers by name; returning false from one would stop the parse with an
  // error.
  bool Null() { return Add(Kind::Null); }
  bool Bool(bool b) {
    Add(Kind::Bool);
    nodes_.back().boolean = b;
    return true;
  }
  bool Int(int) { return false; }  // numbers arrive as RawNumber only
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Add(Kind::Number);
    // The n-th number event takes the n-th saved text, so this order must match the order in which
    // ShrinkNumbers collects them.
    if (numbers_ != nullptr && numberIndex_ < numbers_->size()) nodes_.back().text = (*numbers_)[numberIndex_++];
    else nodes_.back().text.assign(s, n);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Add(Kind::String);
    nodes_.back().text.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(Kind::Object); }
  // The key comes before its value has a node, so it waits in key_ until Add moves it there.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // A container still being filled: its own node index and that of its latest direct child, -1
  // while it has none.
  struct Open_ {
    int32_t index;
    int32_t last;
  };

  // Appends a node and links it to the innermost open container. Links are indexes because
  // push_back may move the nodes. For [1,[2]] the nodes are 0 to 3: node 0 has first 1, node 1 has
  // next 2, and node 2 has first 3.
  bool Add(Kind kind) {
    auto idx = static_cast<int32_t>(nodes_.size());
    nodes_.push_back(Node{});
    nodes_.back().kind = kind;
    // Right for a scalar, whose range is just itself; Close widens it for containers.
    nodes_.back().end = idx + 1;
    if (!open_.empty()) {
      Open_& parent = open_.back();
      if (nodes_[parent.index].kind == Kind::Object) nodes_.back().key = std::move(key_);
      // A moved-from string has no promised content, so it is emptied explicitly.
      key_.clear();
      if (parent.last < 0) nodes_[parent.index].first = idx; else nodes_[parent.last].next = idx;
      parent.last = idx;
    }
    return true;
  }
  bool Open(Kind kind) {
    Add(kind);
    open_.push_back({static_cast<int32_t>(nodes_.size() - 1), -1});
    return true;
  }
  // By now every descendant has been appended, so the vector's size is one past the subtree.
  // FirstUnfitNumber relies on this range.
  bool Close() {
    nodes_[open_.back().index].end = static_cast<int32_t>(nodes_.size());
    open_.pop_back();
    return true;
  }

  std::vector<Node>& nodes_;
  const std::vector<std::string>* numbers_;
  size_t numberIndex_ = 0;
  std::vector<Open_> open_;
  std::string key_;
};

namespace {

// Iterative parsing keeps deep nesting off the call stack. Stopping when done leaves text after
// the first value unread, so Parse can report where it ended and ParseWhole can judge the rest.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

// number = [ "-" ] ( "0" / 1-9 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero is the whole integer part: for "01" the scan stops at index 1 and the final
  // length test fails.
  if (i < t.size() && t[i] == '0') ++i;
  else if (!digits()) return false;
  // The comma expression steps over the point before asking for digits, so "1." is refused.
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The text with every well-formed number outside strings replaced by "0";
// the numbers as written go to numbers, in order. shifts maps positions of
// the result back: (position after a stand-in, characters removed so far).
std::string ShrinkNumbers(std::string_view text, std::vector<std::string>& numbers,
                          std::vector<std::pair<size_t, size_t>>& shifts) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t removed = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (inString) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      size_t n = c == '\\' && i + 1 < text.size() ? 2 : 1;
      if (c == '"') inString = false;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '-' || text[j] == '+' ||
                                 text[j] == '.' || text[j] == 'e' || text[j] == 'E'))
        ++j;
      std::string_view token = text.substr(i, j - i);
      if (IsJsonNumber(token)) {
        numbers.emplace_back(token);
        out.push_back('0');
        removed += token.size() - 1;
        shifts.emplace_back(out.size(), removed);
      } else {
        out.append(token);  // left for the parser to refuse
      }
      i = j;
      continue;
    }
    if (c == '"') inString = true;
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

Document::Document() = default;

std::pair<std::shared_ptr<Document>, Error> Document::Parse(std::string_view text, size_t* end) {
  auto doc = std::make_shared<Document>();
  rapidjson::ParseResult ok;
  size_t stop = 0;
  {
    Builder builder(*doc, nullptr);
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::Reader reader;
    ok = reader.Parse<kParseFlags>(ms, builder);
    // Just past the value on success; whatever follows has not been looked at.
    stop = ms.Tell();
  }
  size_t offset = ok.Offset();
  if (!ok && ok.Code() == rapidjson::kParseErrorNumberTooBig) {
    // rapidjson refuses numbers beyond the double range even when it hands
    // them over as text; numbers are kept as written here, so parse again
    // with stand-ins and put the written digits back.
    std::vector<std::string> numbers;
    std::vector<std::pair<size_t, size_t>> shifts;
    std::string shrunk = ShrinkNumbers(text, numbers, shifts);
    // The first pass left the nodes it had built before failing, so the second starts with an
    // empty document.
    doc = std::make_shared<Document>();
    Builder builder(*doc, &numbers);
    rapidjson::MemoryStream ms(shrunk.data(), shrunk.size());
    rapidjson::Reader reader;
    ok = reader.Parse<kParseFlags>(ms, builder);
    auto original = [&](size_t at) {
      auto after = std::upper_bound(shifts.begin(), shifts.end(), std::pair<size_t, size_t>(at, SIZE_MAX));
      return after == shifts.begin() ? at : at + std::prev(after)->second;
    };
    offset = original(ok.Offset());
    stop = original(ms.Tell());
  }
  // On failure the document is dropped and *end keeps the caller's value. The offset in the
  // message refers to the text as given, after either pass.
  if (!ok) {
    std::string msg = std::string(rapidjson::GetParseError_En(ok.Code())) + " (at offset " +
                      std::to_string(offset) + ")";
    return {nullptr, Error(std::move(msg))};
  }
  if (end != nullptr) *end = stop;
  return {doc, Error()};
}

std::pair<std::shared_ptr<Document>, Error> Document::ParseWhole(std::string_view text) {
  size_t end = 0;
  auto [doc, err] = Parse(text, &end);
  if (err) return {nullptr, err};
  // Only JSON white space may follow the value: "{} x" fails and names 'x'. Bytes outside
  // printable ASCII are shown in hex, such as \x80.
  if (size_t at = text.find_first_not_of(" \t\n\r", end); at != std::string_view::npos) {
    auto c = static_cast<unsigned char>(text[at]);
    char shown[8];
    std::snprintf(shown, sizeof shown, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    return {nullptr, Error(std::string("invalid character '") + shown + "' after top-level value")};
  }
  return {doc, Error()};
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only if k holds a number outside the enumerators.
  return "value";
}

// Does no check of its own: the value must be present, so callers test that or the kind first.
const Node& Value::node() const { return doc_->nodes()[static_cast<size_t>(index_)]; }

// An absent value reports Null as well; only present() tells it from a written null.
Kind Value::kind() const { return present() ? node().kind : Kind::Null; }

// The scan runs to the end so that the last of duplicate keys wins: "a" in {"a":1,"a":2} gives 2.
// A missing name or a non-object gives an absent value.
Value Value::operator[](std::string_view name) const {
  if (!IsObject()) return {};
  Value found;
  for (int32_t i = node().first; i >= 0; i = doc_->nodes()[static_cast<size_t>(i)].next)
    if (doc_->nodes()[static_cast<size_t>(i)].key == name) found = Value(doc_, i);
  return found;
}

// Folds ASCII letters only; bytes from 0x80 up must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// An exact match has no priority over a folded one: looking up "id" in {"id":1,"ID":2} gives 2,
// the later member.
Value Value::FindFold(std::string_view name) const {
  if (!IsObject()) return {};
  Value found;
  for (int32_t i = node().first; i >= 0; i = doc_->nodes()[static_cast<size_t>(i)].next)
    if (EqualFold(doc_->nodes()[static_cast<size_t>(i)].key, name)) found = Value(doc_, i);
  return found;
}

// Following next skips over whatever a child contains, so only direct elements are returned, in
// document order. Anything but an array gives an empty list.
std::vector<Value> Value::Items() const {
  std::vector<Value> items;
  if (!IsArray()) return items;
  for (int32_t i = node().first; i >= 0; i = doc_->nodes()[static_cast<size_t>(i)].next)
    items.emplace_back(doc_, i);
  return items;
}

// Keeps document order and duplicate keys; a caller that wants one value per key must reduce them,
// as Write does.
std::vector<std::pair<std::string, Value>> Value::Members() const {
  std::vector<std::pair<std::string, Value>> members;
  if (!IsObject()) return members;
  for (int32_t i = node().first; i >= 0; i = doc_->nodes()[static_cast<size_t>(i)].next)
    members.emplace_back(doc_->nodes()[static_cast<size_t>(i)].key, Value(doc_, i));
  return members;
}

const std::string& Value::RawText() const {
  // Returning a reference needs an object that outlives the call, even when the value is absent.
  static const std::string empty;
  return present() ? node().text : empty;
}

// Scans the subtree's index range in document order, nested values included, without recursion. It
// returns the first number ParseFloat64 does not accept, such as 1e999, or an absent value when
// all fit.
Value Value::FirstUnfitNumber() const {
  if (!present()) return {};
  const auto& nodes = doc_->nodes();
  for (int32_t i = index_; i < node().end; ++i) {
    double d = 0;
    if (nodes[static_cast<size_t>(i)].kind == Kind::Number &&
        ParseFloat64(nodes[static_cast<size_t>(i)].text, d) != FloatParse::Ok)
      return Value(doc_, i);
  }
  return {};
}

bool Value::BoolValue() const { return present() && node().boolean; }

std::string Value::AsText() const { return IsString() ? node().text : std::string(); }

// A number with a fraction or exponent, such as 1.5 or 1e3, gives 0, while one too large for 64
// bits gives the nearest limit.
int64_t Value::AsInt() const {
  if (!IsNumber()) return 0;
  int64_t v = 0;
  return ParseInt64(node().text, v) ? v : 0;
}

IntParse ParseInt64Checked(std::string_view text, int64_t& out) {
  out = 0;
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return IntParse::Syntax;
  // The negative side reaches one further: 9223372036854775808 against 9223372036854775807.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t acc = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return IntParse::Syntax;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests acc * 10 + d > limit without overflowing. With acc 922337203685477580 and the positive
    // limit, d = 7 passes, but d = 8 lowers the quotient to 922337203685477579 and is out of
    // range.
    if (acc > (limit - d) / 10) {
      // Overflow is decided where it happens, whatever follows.
      out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return IntParse::Range;
    }
    acc = acc * 10 + d;
  }
  // Negating while unsigned lets the lowest int64_t through, whose magnitude has no signed
  // counterpart.
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return IntParse::Ok;
}

// Out of range counts as success, with out set to the limit; callers that must notice use
// ParseInt64Checked.
bool ParseInt64(std::string_view text, int64_t& out) {
  return ParseInt64Checked(text, out) != IntParse::Syntax;
}

// On Syntax out is 0; on Range it is an infinity with the sign of the text.
FloatParse ParseFloat64(std::string_view text, double& out) {
  out = 0;
  if (text.empty()) return FloatParse::Syntax;
  std::string_view body = text;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // The infinity words are matched here because the character filter below would refuse them.
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return FloatParse::Ok;
  }
  // Equal sizes mean no sign was removed, so "-nan" goes on to the filter and is refused.
  if (lower == "nan" && body.size() == text.size()) {
    out = std::numeric_limits<double>::quiet_NaN();
    return FloatParse::Ok;
  }
  // Only digits, sign, point, exponent and hex forms go on to strtod, so
  // white space and its other special forms are refused.
  for (char c : lower)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'x' || c == 'p' || c == '+' ||
          c == '-' || (c >= 'a' && c <= 'f')))
      return FloatParse::Syntax;
  // A hex form needs its binary exponent.
  if (lower.find('x') != std::string::npos && lower.find('p') == std::string::npos) return FloatParse::Syntax;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // Catches text that passes the filter but is only partly a number: for "1e" strtod stops after
  // the 1.
  if (end != copy.c_str() + copy.size()) return FloatParse::Syntax;
  out = v;
  // Underflow also sets ERANGE but is accepted: 1e-999 gives Ok with a value at or near zero.
  if (errno == ERANGE && std::isinf(v)) return FloatParse::Range;
  return FloatParse::Ok;
}

// ---- writing --------------------------------------------------------------

static const char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence at s[i], or 0 when it is not one.
static size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte's high bits give the length; a continuation byte (0x80 to 0xBF) cannot start a
  // sequence and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                        // overlong
  if (n == 3) {
    // The bytes E2 82 AC, for example, combine to 0x20AC.
    unsigned cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
  }
  if (n == 4) {
    unsigned cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // Below 0x10000 a shorter form exists; above 0x10FFFF there is no Unicode code point.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&':
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    // Only one byte is skipped, so reading resumes at the next possible start. A sequence cut off
    // after E2 82 yields two replacement characters.
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON but count as line ends in JavaScript, so they are
    // written as escapes.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double. NaN and infinities return false
// with out unchanged.
bool AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Very small and very large magnitudes take exponent form, which also bounds the length of the
  // fixed form; zero stays fixed.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    // to_chars pads the exponent to two digits, so 1e-07 is shortened to 1e-7. Positive exponents
    // start at 21 here and have no padding.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
    out.append(s);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

// Runs before every key and value. A value right after its key gets no comma; otherwise every
// entry but the first in its container does, and first_ holds that state per open container. At
// top level nothing is added.
void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}
// Separate must come before the push, since the comma belongs to the enclosing container. Each
// Begin needs its matching End, which pops without a check.
void Writer::BeginObject() { Separate(); out_.push_back('{'); first_.push_back(true); }
void Writer::EndObject() { out_.push_back('}'); first_.pop_back(); }
void Writer::BeginArray() { Separate(); out_.push_back('['); first_.push_back(true); }
void Writer::EndArray() { out_.push_back(']'); first_.pop_back(); }
void Writer::Key(std::string_view k) {
  Separate();
  AppendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}
void Writer::String(std::string_view s) { Separate(); AppendQuoted(out_, s); }
void Writer::Int(int64_t v) { Separate(); out_.append(std::to_string(v)); }
void Writer::Bool(bool b) { Separate(); out_.append(b ? "true" : "false"); }
void Writer::Null() { Separate(); out_.append("null"); }
void Writer::Float(double v) {
  Separate();
  if (!AppendJsonFloat(out_, v)) {
    // The first failure is kept, and null holds the place so the text stays well formed.
    if (!error_) error_ = Error("json: unsupported value: " + FormatFloatForError(v));
    out_.append("null");
  }
}
// The text goes in unchecked, so it must be one complete JSON value.
void Writer::Raw(std::string_view json) { Separate(); out_.append(json); }

// Meant for values AppendJsonFloat refused: a finite number would be reported as an infinity too.
std::string FormatFloatForError(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

Error Value::Write(std::string& out) const {
  if (!present()) {
    out.append("null");
    return {};
  }
  // Text is gathered here first, so an error part way adds nothing to out.
  Writer w;
  // Explicit stack: a deeply nested value must not recurse.
  struct Frame {
    std::vector<std::pair<std::string, Value>> members;  // objects: sorted, last of duplicates
    std::vector<Value> items;
    size_t pos = 0;
    bool object = false;
  };
  std::vector<Frame> stack;
  // Scalars are written at once; a container only writes its opening bracket and pushes a frame,
  // leaving its children to the loop below.
  auto emit = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::Null: w.Null(); break;
      case Kind::Bool: w.Bool(v.BoolValue()); break;
      case Kind::String: w.String(v.RawText()); break;
      case Kind::Number: {
        double d = 0;
        // The result can be ignored: an out-of-range number leaves an infinity, which Float
        // records as an error. Going through double also changes digits beyond its precision:
        // 9007199254740993 is written as 9007199254740992.
        ParseFloat64(v.RawText(), d);
        w.Float(d);
        break;
      }
      case Kind::Array: {
        w.BeginArray();
        Frame f;
        f.items = v.Items();
        stack.push_back(std::move(f));
        break;
      }
      case Kind::Object: {
        w.BeginObject();
        Frame f;
        f.object = true;
        auto members = v.Members();
        // Stability keeps equal keys in document order, so the overwrite below leaves the last
        // one: {"b":1,"a":2,"a":3} becomes {"a":3,"b":1}.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& m : members) {
          if (!f.members.empty() && f.members.back().first == m.first) f.members.back() = m;
          else f.members.push_back(m);
        }
        stack.push_back(std::move(f));
        break;
      }
    }
  };
  emit(*this);
  while (!stack.empty()) {
    // This reference is good only until emit, which may push a frame and move the stack. That is
    // why the position advances first and the child is copied out.
    Frame& f = stack.back();
    if (f.object) {
      if (f.pos == f.members.size()) {
        // The closing bracket is written once the children are used up, which for an empty
        // container is on its first visit.
        w.EndObject();
        stack.pop_back();
        continue;
      }
      auto m = f.members[f.pos++];
      w.Key(m.first);
      emit(m.second);
    } else {
      if (f.pos == f.items.size()) {
        w.EndArray();
        stack.pop_back();
        continue;
      }
      Value item = f.items[f.pos++];
      emit(item);
    }
  }
  if (w.error()) return w.error();
  out.append(w.str());
  return {};
}

}  // namespace platform::json
