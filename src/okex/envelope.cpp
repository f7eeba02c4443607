/*
 * Decodes an answer in one walk over the root's members, with EnvelopeType supplying the wanted
 * element kind and the names for error texts. The walk goes on after a mismatch but keeps the
 * first one, and any mismatch discards everything gathered. The elements are built at the end,
 * once "data" is settled.
 */
#include "okex/envelope.h"

#include "platform/ascii.h"

namespace okex {

using platform::Error;
using platform::json::KindName;
using platform::json::Value;

namespace {
Error DecodeError(std::string message) { return Error(platform::ErrorKind::Decode, std::move(message)); }
}  // namespace

std::pair<Envelope, Error> DecodeEnvelope(std::string_view body, const EnvelopeType& type) {
  auto [doc, err] = platform::json::Document::ParseWhole(body);
  if (err) return {Envelope{}, err};
  Value root = doc->Root();
  // A body that is just null is a success with an empty envelope, not a mismatch.
  if (root.IsNull()) return {Envelope{}, Error()};
  if (!root.IsObject())
    return {Envelope{}, DecodeError(std::string("json: cannot unmarshal ") + KindName(root.kind()) +
                                    " into Go value of type " + type.name)};

  Envelope out;
  Value data;
  Error first;
  auto mismatch = [&](const Value& got, const char* field, const char* want) {
    if (!first)
      first = DecodeError(std::string("json: cannot unmarshal ") + KindName(got.kind()) + " into " + type.fieldPrefix +
                          field + " of type " + want);
  };
  for (auto& [name, v] : root.Members()) {
    const bool code = platform::ascii::EqualFold(name, "code");
    if (code || platform::ascii::EqualFold(name, "msg")) {
      if (v.IsString()) (code ? out.Code : out.Msg) = v.RawText();
      else if (!v.IsNull()) mismatch(v, code ? "code" : "msg", "string");
    } else if (platform::ascii::EqualFold(name, "data")) {
      if (!v.IsNull() && !v.IsArray()) {
        mismatch(v, "data", type.dataType);
        continue;
      }
      // A later duplicate replaces the list, even when it is null, whereas a null "code" or "msg"
      // keeps the earlier text. The elements of a replaced list are still checked, so one bad
      // element there fails the answer.
      data = v;
      for (const Value& item : v.Items()) {
        if (!item.IsNull() && item.kind() != type.elementKind) {
          mismatch(item, "data", type.elementType);
          continue;
        }
        // A number such as 1e999 is reported with its source text, unless an earlier mismatch is
        // already held.
        if (Value bad = item.FirstUnfitNumber(); bad.present() && !first)
          first = DecodeError("json: cannot unmarshal number " + bad.RawText() + " into Go value of type float64");
      }
    }
  }
  if (first) return {Envelope{}, first};
  std::vector<Value> items = data.Items();
  out.Data.reserve(items.size());
  // Each element is stored together with doc, the document it was read from.
  for (const Value& item : items) out.Data.emplace_back(doc, item);
  return {std::move(out), Error()};
}

}  // namespace okex
