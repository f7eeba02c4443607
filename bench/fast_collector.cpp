/*
 * Takes log posts over HTTP, validates them and keeps the counts the road benchmarks wait on.
 * Handle runs on the server's connection threads: it refuses what is not a JSON POST with at least
 * one record, as RecordsIn finds it, and adds the rest to the candle or the other count by the tag
 * in the path. The counts are atomics, and a mutex guards only the text of the first refusal.
 * Reset sets the candle count to wait for and belongs before the posts it should cover; the post
 * that crosses it stamps the time.
 */
#include "fast_collector.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace bench {

namespace {

constexpr std::string_view kCandleTag = "/brisol.log.candle.";

// Takes every event; the parse itself decides validity.
struct Events : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Events> {
  bool Default() { return true; }
};

// Counts the records of a body: the root object, or each object that is an
// element of the root array. Anything else at the top stops the parse.
struct Records : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Records> {
  size_t depth = 0, count = 0;
  bool array = false;
  // Scalars and keys land here. False stops the parse for a scalar at the root or directly in the
  // root array; anything deeper passes.
  bool Default() { return depth > 0 && (!array || depth > 1); }
  bool StartObject() {
    // In [{"a":{}},{}] the outer objects open at depth 1 and count, the inner one opens at depth 2
    // and does not: 2 records.
    if (depth == 0 || (array && depth == 1)) ++count;
    ++depth;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    if (depth == 0) array = true;
    else if (array && depth == 1) return false;  // an element that is no object
    ++depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

const char kCreated[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";

}  // namespace

FastCollector::FastCollector() : server_([this](const HttpRequestView& req, std::string& out) { Handle(req, out); }) {}

std::string FastCollector::Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FastCollector::Reset(size_t expectedCandles) {
  candles_ = 0;
  others_ = 0;
  posts_ = 0;
  bad_ = 0;
  reachedAt_ = 0;
  expected_ = expectedCandles;
  std::lock_guard<std::mutex> lock(mu_);
  firstBad_.clear();
}

std::string FastCollector::firstBad() const {
  std::lock_guard<std::mutex> lock(mu_);
  return firstBad_;
}

std::chrono::steady_clock::time_point FastCollector::reachedAt() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(reachedAt_.load()));
}

bool FastCollector::IsJsonObject(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || body[i] != '{') return false;
  rapidjson::MemoryStream ms(body.data(), body.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  rapidjson::Reader reader;
  Events events;
  // Text after the object fails the parse (the root must be single).
  return !reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, events).IsError();
}

size_t FastCollector::RecordsIn(std::string_view body) {
  rapidjson::MemoryStream ms(body.data(), body.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  rapidjson::Reader reader;
  Records records;
  // The count may already be above zero when a later element fails, so an error discards it.
  if (reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, records).IsError()) return 0;
  return records.count;
}

void FastCollector::Handle(const HttpRequestView& req, std::string& out) {
  std::string_view why;
  size_t records = 0;
  if (req.method != "POST") why = "not a POST";
  else if (req.contentType.substr(0, 16) != "application/json") why = "content type not JSON";
  else if ((records = RecordsIn(req.body)) == 0) why = "body not a JSON object or an array of objects";
  if (!why.empty()) {
    HttpServer::Respond(out, 400, "Bad Request", "text/plain", why);
    // The increment returns the old value, so after a reset one thread alone sees 0 and writes the
    // text.
    if (bad_++ == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      firstBad_ = std::string(req.method) + " " + std::string(req.target) + ": " + std::string(why);
    }
    return;
  }
  // The subtraction drops the literal's terminating zero byte.
  out.append(kCreated, sizeof kCreated - 1);
  ++posts_;
  if (req.target.substr(0, kCandleTag.size()) != kCandleTag) {
    others_ += records;
    return;
  }
  // fetch_add hands each post a distinct old count, so just one post sees the crossing: expected
  // 1000, before 950, 100 records. With expected 0 none does.
  size_t before = candles_.fetch_add(records);
  size_t expected = expected_.load();
  if (before < expected && before + records >= expected)
    reachedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace bench
