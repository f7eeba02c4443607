#pragma once
// The envelope of the exchange's v5 answers, {"code": text, "msg": text,
// "data": [...]}, decoded once for every answer type.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json_reader.h"

namespace okex {

// An answer type: what each element of "data" must be, and the Go type
// names its decode errors show.
struct EnvelopeType {
  const char* name;         // the answer: "... into Go value of type <name>"
  const char* fieldPrefix;  // a member: "... into <fieldPrefix>code of type string"
  const char* dataType;     // the type of "data"
  const char* elementType;  // the type of one element of "data"
  platform::json::Kind elementKind;
};

struct Envelope {
  std::string Code;
  std::string Msg;
  // The elements of "data", each of the type's element kind or null.
  std::vector<platform::json::SharedValue> Data;
};

// Decodes as a typed decode does: members match ignoring letter case and
// the last of duplicates wins; null leaves a member empty; every number
// must fit a 64-bit float; only white space may follow the answer. The
// first mismatch in document order is the error, and nothing of the
// answer is returned with it.
[[nodiscard]] std::pair<Envelope, platform::Error> DecodeEnvelope(std::string_view body, const EnvelopeType& type);

}  // namespace okex
