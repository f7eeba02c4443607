// Parsing into the document's flat node array, numbers kept as written.
#include <algorithm>
#include <cstdio>
#include <limits>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "platform/json_reader.h"

namespace platform::json {

// Turns rapidjson's events into the document's flat node array.
class Builder {
 public:
  // numbers, when given, holds the written text of each number in document
  // order; rapidjson then sees a stand-in.
  Builder(Document& doc, const std::vector<std::string>* numbers) : nodes_(doc.nodes_), numbers_(numbers) {}

  bool Null() { return Add(Kind::Null); }
  bool Bool(bool b) {
    if (!Add(Kind::Bool)) return false;
    nodes_.back().boolean = b;
    return true;
  }
  bool Int(int) { return false; }  // numbers arrive as RawNumber only
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (!Add(Kind::Number)) return false;
    if (numbers_ != nullptr && numberIndex_ < numbers_->size()) nodes_.back().text = (*numbers_)[numberIndex_++];
    else nodes_.back().text.assign(s, n);
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!Add(Kind::String)) return false;
    nodes_.back().text.assign(s, n);
    return true;
  }
  bool StartObject() { return Open(Kind::Object); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // Node links are 32-bit; a document with more nodes is refused.
  static constexpr size_t kMaxNodes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

  struct OpenContainer {
    size_t index;
    size_t last;  // its last child so far; index itself while it has none
  };

  bool Add(Kind kind) {
    if (nodes_.size() >= kMaxNodes) return false;
    const size_t idx = nodes_.size();
    const auto link = static_cast<int32_t>(idx);  // below kMaxNodes
    nodes_.push_back(Node{});
    nodes_.back().kind = kind;
    nodes_.back().end = link + 1;
    if (!open_.empty()) {
      OpenContainer& parent = open_.back();
      Node& p = nodes_[parent.index];
      if (p.kind == Kind::Object) nodes_.back().key = std::move(key_);
      key_.clear();
      (parent.last == parent.index ? p.first : nodes_[parent.last].next) = link;
      parent.last = idx;
    }
    return true;
  }
  bool Open(Kind kind) {
    if (!Add(kind)) return false;
    open_.push_back({nodes_.size() - 1, nodes_.size() - 1});
    return true;
  }
  bool Close() {
    nodes_[open_.back().index].end = static_cast<int32_t>(nodes_.size());  // at most kMaxNodes
    open_.pop_back();
    return true;
  }

  std::vector<Node>& nodes_;
  const std::vector<std::string>* numbers_;
  size_t numberIndex_ = 0;
  std::vector<OpenContainer> open_;
  std::string key_;
};

namespace {

constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseStopWhenDoneFlag;

// number = [ "-" ] ( "0" / 1-9 *DIGIT ) [ "." 1*DIGIT ] [ ( "e" / "E" ) [ "+" / "-" ] 1*DIGIT ]
// The length of the longest number at the start of t, as the parser reads
// one; 0 when t starts with none.
size_t JsonNumberPrefix(std::string_view t) {
  size_t i = 0;
  auto digits = [&](size_t from) {
    size_t j = from;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    return j;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else {
    size_t j = digits(i);
    if (j == i) return 0;
    i = j;
  }
  if (i < t.size() && t[i] == '.') {
    size_t j = digits(i + 1);
    if (j == i + 1) return i;
    i = j;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t k = i + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    size_t j = digits(k);
    if (j == k) return i;
    i = j;
  }
  return i;
}

// The text with every well-formed number outside strings replaced by a
// small stand-in ("0", "0.0", "0e0" or "0.0e0");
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
      // Only the number the parser would read is replaced; what follows it
      // is left for the parser to judge.
      size_t n = JsonNumberPrefix(token);
      if (n > 0) {
        std::string_view number = token.substr(0, n);
        numbers.emplace_back(number);
        // The stand-in has the parts of the number, so the parser reads
        // what follows it the same way (a "." after an exponent ends it).
        std::string standIn = "0";
        if (number.find('.') != std::string_view::npos) standIn += ".0";
        if (number.find_first_of("eE") != std::string_view::npos) standIn += "e0";
        out += standIn;
        removed += n - standIn.size();
        shifts.emplace_back(out.size(), removed);
      }
      out.append(token.substr(n));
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
  if (!ok) {
    std::string msg = std::string(rapidjson::GetParseError_En(ok.Code())) + " (at offset " +
                      std::to_string(offset) + ")";
    return {nullptr, Error(ErrorKind::Decode, std::move(msg))};
  }
  if (end != nullptr) *end = stop;
  return {doc, Error()};
}

std::pair<std::shared_ptr<Document>, Error> Document::ParseWhole(std::string_view text) {
  size_t end = 0;
  auto [doc, err] = Parse(text, &end);
  if (err) return {nullptr, err};
  if (size_t at = text.find_first_not_of(" \t\n\r", end); at != std::string_view::npos) {
    auto c = static_cast<unsigned char>(text[at]);
    char shown[8];
    std::snprintf(shown, sizeof shown, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    return {nullptr,
            Error(ErrorKind::Decode, std::string("invalid character '") + shown + "' after top-level value")};
  }
  return {doc, Error()};
}

}  // namespace platform::json
