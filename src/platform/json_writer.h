#pragma once
// The JSON peers read: fields in the caller's order, no white space, the
// escapes and float form they expect.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::json {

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
