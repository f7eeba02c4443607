/*
 * Answers posted log records and keeps count of them for a benchmark run. The server calls Handle
 * from its connection threads, so the counts are atomics, and the text of the first bad post is
 * kept under mu_. A run starts with Reset, which sets the number of candle posts to wait for; the
 * post that reaches it stores its time for reachedAt.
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

const char kCreated[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";

}  // namespace

FastCollector::FastCollector() : server_([this](const HttpRequestView& req, std::string& out) { Handle(req, out); }) {}

std::string FastCollector::Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FastCollector::Reset(size_t expectedCandles) {
  candles_ = 0;
  others_ = 0;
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
  // The time is stored as a bare tick count so that it fits an atomic; here it becomes a time
  // point again.
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(reachedAt_.load()));
}

bool FastCollector::IsJsonObject(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  // The parser would accept any JSON value as the root, so the opening brace is checked first.
  if (i == std::string_view::npos || body[i] != '{') return false;
  // The stream is bounded by the size, as body is a view with no terminating null to rely on.
  rapidjson::MemoryStream ms(body.data(), body.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  rapidjson::Reader reader;
  Events events;
  // Text after the object fails the parse (the root must be single).
  return !reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, events).IsError();
}

void FastCollector::Handle(const HttpRequestView& req, std::string& out) {
  std::string_view why;
  if (req.method != "POST") why = "not a POST";
  else if (req.contentType.substr(0, 16) != "application/json") why = "content type not JSON";
  else if (!IsJsonObject(req.body)) why = "body not a JSON object";
  if (!why.empty()) {
    HttpServer::Respond(out, 400, "Bad Request", "text/plain", why);
    // The increment returns the old count, so exactly one thread sees 0 after a Reset and writes
    // the text.
    if (bad_++ == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      firstBad_ = std::string(req.method) + " " + std::string(req.target) + ": " + std::string(why);
    }
    return;
  }
  out.append(kCreated, sizeof kCreated - 1);
  if (req.target.substr(0, kCandleTag.size()) != kCandleTag) {
    ++others_;
    return;
  }
  // Each post gets its own new count, so only one can match. With an expected count of 0 none
  // does, since the first is 1.
  if (++candles_ == expected_.load())
    reachedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace bench
