// The JSON reader on any text: parse, write back, read the written text
// again; plus the lookups every decode builds on.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/number_text.h"

using fuzzsupport::Shown;
using platform::json::Document;
using platform::json::Kind;
using platform::json::SharedValue;
using platform::json::Value;

namespace {

// Checks one value's reads against what its node holds.
void CheckReads(const Value& v) {
  const int kinds = v.IsNull() + v.IsBool() + v.IsNumber() + v.IsString() + v.IsArray() + v.IsObject();
  FUZZ_CHECK(kinds == 1, "a present value has exactly one kind");

  FUZZ_CHECK(v.AsText() == (v.IsString() ? v.RawText() : std::string()), Shown(v.RawText()));
  int64_t want = 0;
  if (v.IsNumber()) fuzzsupport::IntegerOf(v.RawText(), want);
  FUZZ_CHECK(v.AsInt() == want, Shown(v.RawText()));

  if (!v.IsArray()) FUZZ_CHECK(v.Items().empty(), "only an array has items");
  if (!v.IsObject()) {
    FUZZ_CHECK(v.Members().empty(), "only an object has members");
    FUZZ_CHECK(!v["a"].present() && !v.FindFold("a").present(), "lookup on a non-object");
  }
}

// Member lookups: the last member of a name wins, exact or ignoring case.
void CheckLookups(const Value& object) {
  auto members = object.Members();
  for (const auto& [name, value] : members) {
    Value lastExact, lastFold;
    for (const auto& [other, v] : members) {
      if (other == name) lastExact = v;
      if (platform::ascii::EqualFold(other, name)) lastFold = v;
    }
    FUZZ_CHECK(fuzzsupport::SameNode(object[name], lastExact), Shown(name));
    FUZZ_CHECK(fuzzsupport::SameNode(object.FindFold(name), lastFold), Shown(name));
    FUZZ_CHECK(fuzzsupport::SameNode(object.FindFold(platform::ascii::ToUpper(name)), lastFold), Shown(name));
  }
}

// Every value of the document, without recursion: inputs nest deeply.
void Walk(const Value& root) {
  std::vector<Value> pending{root};
  while (!pending.empty()) {
    Value v = pending.back();
    pending.pop_back();
    CheckReads(v);
    if (v.IsObject()) {
      CheckLookups(v);
      for (auto& m : v.Members()) pending.push_back(m.second);
    } else if (v.IsArray()) {
      for (const Value& item : v.Items()) pending.push_back(item);
    }
  }
}

// A number without a 64-bit float in what the writer writes: members
// shadowed by a later one of the same name are left out.
bool UnfitInWritten(const Value& root) {
  std::vector<Value> pending{root};
  while (!pending.empty()) {
    Value v = pending.back();
    pending.pop_back();
    double d = 0;
    if (v.IsNumber() && platform::ParseFloat64(v.RawText(), d) != platform::FloatParse::Ok) return true;
    if (v.IsObject()) {
      for (auto& [name, m] : v.Members())
        if (fuzzsupport::SameNode(v[name], m)) pending.push_back(m);
    } else if (v.IsArray()) {
      for (const Value& item : v.Items()) pending.push_back(item);
    }
  }
  return false;
}

std::string WriteOf(const Value& v) {
  std::string out;
  platform::Error err = v.Write(out);
  FUZZ_CHECK(!err, err.message());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t end = 0;
  auto [doc, err] = Document::Parse(text, &end);
  auto [whole, wholeErr] = Document::ParseWhole(text);
  if (err) {
    FUZZ_CHECK(doc == nullptr && wholeErr, err.message());
    FUZZ_CHECK(err.kind() == platform::ErrorKind::Decode, err.message());
    return 0;
  }
  FUZZ_CHECK(doc != nullptr && doc->Root().present(), "a parsed document has a root");
  FUZZ_CHECK(end > 0 && end <= size, std::to_string(end));

  // The end offset is right also where numbers beyond the float range made
  // the reader parse a stand-in text: the value alone reads whole, and only
  // white space after it lets the whole text read.
  const bool onlySpaceAfter = text.find_first_not_of(" \t\n\r", end) == std::string_view::npos;
  FUZZ_CHECK(!wholeErr == onlySpaceAfter, "end " + std::to_string(end) + ": " + wholeErr.message());
  auto [prefix, prefixErr] = Document::ParseWhole(text.substr(0, end));
  FUZZ_CHECK(!prefixErr, "end " + std::to_string(end) + ": " + prefixErr.message());

  Value root = doc->Root();
  Walk(root);

  // Writing fails exactly when a number it writes has no 64-bit float.
  std::string first;
  platform::Error writeErr = root.Write(first);
  FUZZ_CHECK(static_cast<bool>(writeErr) == UnfitInWritten(root), writeErr.message());
  if (writeErr) FUZZ_CHECK(root.FirstUnfitNumber().present(), writeErr.message());
  if (writeErr) return 0;
  FUZZ_CHECK(WriteOf(prefix->Root()) == first, Shown(first));

  // The written text reads whole and writes back to itself. The writer
  // turns invalid UTF-8 into U+FFFD escapes, which read back as valid
  // U+FFFD and are then written raw: such a document settles one step later.
  auto [again, againErr] = Document::ParseWhole(first);
  FUZZ_CHECK(!againErr, againErr.message() + " in " + Shown(first));
  std::string second = WriteOf(again->Root());
  if (fuzzsupport::AllTextValidUtf8(*doc)) {
    FUZZ_CHECK(second == first, Shown(first) + " then " + Shown(second));
  } else {
    FUZZ_CHECK(fuzzsupport::AllTextValidUtf8(*again), Shown(first));
    auto [third, thirdErr] = Document::ParseWhole(second);
    FUZZ_CHECK(!thirdErr, thirdErr.message());
    FUZZ_CHECK(WriteOf(third->Root()) == second, Shown(second));
  }

  // A kept value outlives the handle it came from; one from another
  // document is refused.
  Value againRoot = again->Root();
  SharedValue kept(std::move(again), againRoot);
  SharedValue foreign(doc, prefix->Root());
  again.reset();
  FUZZ_CHECK(WriteOf(*kept) == second, Shown(second));
  FUZZ_CHECK(!foreign->present(), "a value of another document is kept as absent");
  return 0;
}
