// The exchange double in one file: its routes share the signature check
// and the fault switches the tests flip, so each route reads beside them.
#include "support/fake_exchange.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include "support/loopback_server.h"
#include "support/tls_cert.h"

namespace testsupport {
namespace {

constexpr const char* kTimePath = "/api/v5/public/time";
constexpr const char* kTickersPath = "/api/v5/market/tickers";
constexpr const char* kCandlesPath = FakeExchange::kCandlesPath;

// One refusal by the checks below: reason stays in the request's record, while status, code and
// msg go to the client through ErrorAnswer. The status need not be an error, since an unlisted
// instrument is refused with 200.
struct Rejection {
  std::string reason;  // recorded in ExchangeRequest::rejectReason
  int status;
  std::string code;
  std::string msg;
};

// data is spliced in as it stands, so it must already be valid JSON. code and msg go between
// quotes without escaping, so they must hold no quote or backslash.
std::string Envelope(const std::string& code, const std::string& msg, const std::string& data) {
  return "{\"code\":\"" + code + "\",\"msg\":\"" + msg + "\",\"data\":" + data + "}";
}

ExchangeAnswer ErrorAnswer(const Rejection& r) {
  // The exchange puts msg first in error answers; clients must not care.
  return {r.status, "{\"msg\":\"" + r.msg + "\",\"code\":\"" + r.code + "\",\"data\":[]}", {}};
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Wall-clock time, because it is compared with timestamps that clients send. Arrivals and rate
// limits use the steady clock instead, which a clock adjustment cannot move.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Parses "YYYY-MM-DDTHH:MM:SS.mmmZ" into epoch ms; false unless it is
// exactly that shape and a real calendar date.
bool ParseIsoMs(const std::string& s, int64_t& ms) {
  // The pattern fixes the width of every field and allows nothing after the Z. The sscanf below
  // would by itself accept shorter fields.
  static const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");
  if (!std::regex_match(s, shape)) return false;
  std::tm tm{};
  int milli = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &milli) != 7) {
    return false;
  }
  // Keeps the fields as written, because timegm overwrites tm. For 2024-02-30 it turns the date
  // into March 1, so the month compares as 3 against 2 and the text is refused.
  const std::tm want = tm;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t secs = timegm(&tm);
  // timegm normalises out-of-range fields; a changed field means the
  // input was not a real time (e.g. Feb 30 or hour 24).
  if (tm.tm_year + 1900 != want.tm_year || tm.tm_mon + 1 != want.tm_mon ||
      tm.tm_mday != want.tm_mday || tm.tm_hour != want.tm_hour || tm.tm_min != want.tm_min ||
      tm.tm_sec != want.tm_sec) {
    return false;
  }
  ms = static_cast<int64_t>(secs) * 1000 + milli;
  return true;
}

// Returns the first check that fails, or nullopt when the request passes. The order is fixed:
// headers present, key, passphrase, timestamp format, clock skew, then signature. A request with
// several faults is therefore recorded under the earliest one.
std::optional<Rejection> CheckSigned(const ExchangeRequest& req, const FakeExchange::Options& o) {
  // Handle stores header names lower-cased, so the name is lowered before the lookup. An absent
  // header reads as "", which makes it the same as one sent empty.
  auto header = [&](const char* name) {
    auto it = req.headers.find(Lower(name));
    return it == req.headers.end() ? std::string() : it->second;
  };
  static const struct {
    const char* name;
    const char* code;
  } required[] = {{"OK-ACCESS-KEY", "50103"},
                  {"OK-ACCESS-SIGN", "50106"},
                  {"OK-ACCESS-TIMESTAMP", "50107"},
                  {"OK-ACCESS-PASSPHRASE", "50104"}};
  for (const auto& r : required) {
    if (header(r.name).empty()) {
      return Rejection{std::string("missing ") + r.name, 401, r.code,
                       std::string("Request header ") + r.name + " cannot be empty."};
    }
  }
  if (header("OK-ACCESS-KEY") != o.apiKey) {
    return Rejection{"key mismatch", 401, "50111", "Invalid OK-ACCESS-KEY"};
  }
  if (header("OK-ACCESS-PASSPHRASE") != o.passphrase) {
    return Rejection{"passphrase mismatch", 401, "50105", "OK-ACCESS-PASSPHRASE incorrect"};
  }
  const std::string ts = header("OK-ACCESS-TIMESTAMP");
  int64_t tsMs = 0;
  if (!ParseIsoMs(ts, tsMs)) {
    return Rejection{"bad timestamp format", 401, "50112", "Invalid OK-ACCESS-TIMESTAMP"};
  }
  // The absolute value makes the window apply both ways: a timestamp ahead of this clock is
  // refused like one behind it. A skew of exactly maxSkew still passes.
  const int64_t skew = std::llabs(NowMs() - tsMs);
  if (skew > std::chrono::duration_cast<std::chrono::milliseconds>(o.maxSkew).count()) {
    return Rejection{"timestamp skew", 401, "50102", "Timestamp request expired"};
  }
  // Signs the timestamp text as sent and the full target with its query string. A client that
  // signs only the path, or formats the time differently in header and signature, gets a mismatch.
  const std::string want = FakeExchange::Sign(o.secretKey, ts, req.method, req.target, req.body);
  if (header("OK-ACCESS-SIGN") != want) {
    return Rejection{"signature mismatch", 401, "50113", "Invalid Sign"};
  }
  return std::nullopt;
}

// The exchange's own parameter checks for the paths it serves; these run
// after authentication, as on the real API.
std::optional<Rejection> CheckParams(const std::string& path, const std::string& method,
                                     const std::map<std::string, std::string>& params,
                                     const std::set<std::string>& instruments) {
  if (method != "GET") return Rejection{"method not allowed", 405, "405", "Method Not Allowed"};
  auto bad = [](const std::string& name) {
    return Rejection{"bad parameter " + name, 400, "51000", "Parameter " + name + " error"};
  };
  // Separates an absent parameter (nullopt) from an empty one (""), since optional parameters may
  // be left out but not sent empty.
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  if (path == kTickersPath) {
    static const std::set<std::string> types = {"SPOT", "MARGIN", "SWAP", "FUTURES", "OPTION"};
    auto t = get("instType");
    if (!t || !types.count(*t)) return bad("instType");
  } else if (path == kCandlesPath) {
    static const std::set<std::string> bars = {
        "1s",    "1m",    "3m",    "5m",    "15m",   "30m",   "1H",    "2H",
        "4H",    "6H",    "12H",   "1D",    "2D",    "3D",    "1W",    "1M",
        "3M",    "6Hutc", "12Hutc", "1Dutc", "2Dutc", "3Dutc", "1Wutc", "1Mutc",
        "3Mutc"};
    auto id = get("instId");
    if (!id || id->empty()) return bad("instId");
    auto bar = get("bar");
    // A missing bar is accepted here; Admit and CandlesServed both read it as "1m".
    if (bar && !bars.count(*bar)) return bad("bar");
    for (const char* n : {"limit", "after", "before"}) {
      auto v = get(n);
      // Only digits pass, so "-1" and "1.5" are refused. The number conversions made later for
      // candle requests rely on this.
      if (v && (v->empty() || !std::all_of(v->begin(), v->end(), ::isdigit))) return bad(n);
    }
    // A well-formed request for an instrument that is not listed: the
    // exchange answers 200 with its error code and no rows.
    if (!instruments.empty() && !instruments.count(*id)) {
      // The reject reason is what keeps this 200 out of the served counts in Stats and
      // CandlesServed. With an empty instrument list every non-empty id is accepted.
      return Rejection{"unknown instrument", 200, "51001", "Instrument ID does not exist"};
    }
  }
  return std::nullopt;
}

// Decimal text without exponent or trailing zeros, as the exchange sends.
std::string Num(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // Zeros are stripped only after a decimal point; otherwise "100" would shrink to "1". With four
  // decimals, 2050.35 goes from "2050.3500" to "2050.35", and 10 from "10.0000" through "10." to
  // "10".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// Enough decimals to keep about six significant digits for tiny prices.
std::string Price(double p) {
  // p must be above zero, as its logarithm is taken. For 37000.1 the exponent is 4, which leaves 1
  // decimal; for 0.00000812 it is -6, which gives 11 decimals and, once zeros are stripped,
  // "0.00000812".
  const int decimals = std::clamp(5 - static_cast<int>(std::floor(std::log10(p))), 1, 12);
  return Num(p, decimals);
}

// Gives the same value in every run and on every platform, which std::hash does not promise, so
// made-up prices and volumes are repeatable. The multiplication is meant to wrap, as unsigned
// arithmetic may.
uint64_t Hash(const std::string& s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Derives every figure from last and the hash of instId, so equal arguments give equal text. last
// must be positive because Price takes its logarithm.
std::string TickerJson(const std::string& instType, const std::string& instId, double last,
                       int64_t ts) {
  const uint64_t h = Hash(instId);
  const double spread = last * 0.0002;
  // The factor runs from 0.95 to 1.049, so some instruments have risen over the day and others
  // fallen. A remainder of 50 gives 1.0, an unchanged price.
  const double open = last * (0.95 + static_cast<double>(h % 100) / 1000.0);
  const double vol = 1000.0 + static_cast<double>(h % 1000000) / 7.0;
  // Numbers are quoted too: every value in a ticker is a JSON string.
  auto field = [](const char* k, const std::string& v) {
    return std::string("\"") + k + "\":\"" + v + "\"";
  };
  std::string s = "{";
  s += field("instType", instType) + ",";
  s += field("instId", instId) + ",";
  s += field("last", Price(last)) + ",";
  s += field("lastSz", Num(static_cast<double>(h % 500) / 100.0 + 0.01, 4)) + ",";
  s += field("askPx", Price(last + spread)) + ",";
  s += field("askSz", Num(static_cast<double>(h % 37) + 1, 4)) + ",";
  s += field("bidPx", Price(last - spread)) + ",";
  s += field("bidSz", Num(static_cast<double>(h % 41) + 2, 4)) + ",";
  s += field("open24h", Price(open)) + ",";
  // Built from the larger of open and last, as the low is from the smaller, so both prices lie
  // inside the day's range.
  s += field("high24h", Price(std::max(open, last) * 1.02)) + ",";
  s += field("low24h", Price(std::min(open, last) * 0.98)) + ",";
  s += field("volCcy24h", Num(vol * last, 4)) + ",";
  s += field("vol24h", Num(vol, 4)) + ",";
  s += field("ts", std::to_string(ts)) + ",";
  s += field("sodUtc0", Price(open * 1.01)) + ",";
  s += field("sodUtc8", Price(open * 1.005));
  s += "}";
  return s;
}

// Months are nominal: "1M" is 30 days and "3M" is 90. An unknown name falls back to one minute, so
// a new bar size has to be added here as well as to the set in CheckParams.
int64_t BarMs(const std::string& bar) {
  static const std::map<std::string, int64_t> ms = {
      {"1s", 1000},           {"1m", 60000},           {"3m", 180000},
      {"5m", 300000},         {"15m", 900000},         {"30m", 1800000},
      {"1H", 3600000},        {"2H", 7200000},         {"4H", 14400000},
      {"6H", 21600000},       {"12H", 43200000},       {"1D", 86400000},
      {"2D", 172800000},      {"3D", 259200000},       {"1W", 604800000},
      {"1M", 2592000000},     {"3M", 7776000000},      {"6Hutc", 21600000},
      {"12Hutc", 43200000},   {"1Dutc", 86400000},     {"2Dutc", 172800000},
      {"3Dutc", 259200000},   {"1Wutc", 604800000},    {"1Mutc", 2592000000},
      {"3Mutc", 7776000000}};
  auto it = ms.find(bar);
  return it == ms.end() ? 60000 : it->second;
}

std::map<std::string, std::string> FirstValues(const httplib::Params& params) {
  std::map<std::string, std::string> out;
  // emplace leaves an existing key alone, so the first value of a repeated parameter wins.
  for (const auto& [k, v] : params) out.emplace(k, v);
  return out;
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fake-exchange-XXXXXX";
  // mkdtemp replaces the X's in place, which is why it is given the string's own writable buffer;
  // afterwards tmpl holds the real directory name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return tmpl;
}

}  // namespace

std::string FakeExchange::Sign(const std::string& secret, const std::string& timestamp,
                               const std::string& method, const std::string& target,
                               const std::string& body) {
  // The parts are joined without separators, in exactly this order; any change to either makes
  // every signature differ.
  const std::string msg = timestamp + method + target + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &macLen);
  // Base64 turns each started group of 3 bytes into 4 characters: the 32 bytes of SHA-256 give 4 *
  // (34 / 3) = 44.
  std::string out(4 * ((macLen + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator. The
  // count it returns leaves that NUL out.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac,
                                static_cast<int>(macLen));
  out.resize(static_cast<size_t>(n));
  return out;
}

FakeExchange::FakeExchange(Options opts) : opts_(std::move(opts)) {
  std::unique_ptr<httplib::Server> server;
  if (opts_.tls) {
    tempDir_ = MakeTempDir();
    // The certificate and key must be on disk before the SSLServer below is built from their
    // paths.
    const TlsCertFiles files = WriteSelfSignedCert(tempDir_);
    certFile_ = files.certFile;
    server = std::make_unique<httplib::SSLServer>(files.certFile.c_str(), files.keyFile.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Serving starts last, because Handle may run from then on and uses the members set above.
  Serve(std::move(server),
        [this](const httplib::Request& r, httplib::Response& res) { Handle(r, res); },
        "fake exchange");
}

// Stop comes first, so that Handle is done with the members before they are destroyed. tempDir_ is
// empty unless TLS was asked for, and then nothing is removed.
FakeExchange::~FakeExchange() {
  Stop();
  if (!tempDir_.empty()) {
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the process.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

// Admit records the request and settles its answer on arrival; what follows only decides when and
// whether that answer goes out. Each way out calls Finish once, which the in-flight count depends
// on.
void FakeExchange::Handle(const httplib::Request& r, httplib::Response& res) {
  ExchangeRequest req;
  req.method = r.method;
  req.target = r.target;
  // Without a '?' find returns npos, and substr then keeps the whole target.
  req.path = r.target.substr(0, r.target.find('?'));
  req.params = FirstValues(r.params);
  req.body = r.body;
  for (const auto& [k, v] : r.headers) req.headers.emplace(Lower(k), v);
  req.simulated = req.headers.count("x-simulated-trading") > 0;
  // Copied because req is moved into Admit on the next line, while the wait below still needs the
  // path.
  const std::string path = req.path;
  const Admission a = Admit(std::move(req));

  bool drop = a.mode == Mode::Close;
  if (a.mode == Mode::Hang) {
    std::unique_lock<std::mutex> lk(mu_);
    // Any other mode for this path releases the request, Close included: drop was set from the
    // mode at arrival, so a released request gets its answer. Only shutdown turns the wait into a
    // drop.
    WaitUnlessStopped(lk, [&] { return paths_[path].mode != Mode::Hang; });
    drop = stopping_;
  }
  if (drop) {
    if (DropConnection(r)) {
      Finish(a, 0, true);
      return;
    }
    // Not seen so far; loud rather than a silent answer.
    Finish(a, 500, false);
    res.status = 500;
    res.set_content("fake exchange: the connection to drop was not found", "text/plain");
    return;
  }
  // Sleeps without holding mu_, so other requests proceed. This one still counts as in flight,
  // which lets delayed answers raise peakInFlight.
  Pause(a.answer.delay);
  // Finish comes before the response is handed to httplib, so a client that has its answer finds
  // the status already recorded.
  Finish(a, a.answer.status, false);
  res.status = a.answer.status;
  // httplib compresses a body set whole, and its brotli takes seconds per
  // megabyte: large answers go out as they are, through a provider.
  constexpr size_t kCompressAtMost = 1 << 20;
  if ((a.answer.cutAfter && *a.answer.cutAfter < a.answer.body.size()) || a.answer.body.size() > kCompressAtMost) {
    // The length announced is the whole body's; when the answer is cut, the
    // provider gives up after the first bytes and httplib closes the
    // connection.
    auto body = std::make_shared<const std::string>(a.answer.body);
    const size_t cut = std::min(a.answer.cutAfter.value_or(body->size()), body->size());
    // httplib calls the provider after Handle has returned and the Admission is gone, so the
    // lambda shares ownership of the body.
    res.set_content_provider(body->size(), "application/json",
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               // Reached only for cut answers, since a whole one is complete once
                               // offset equals the announced length. With a cut at 100000 the
                               // calls write 65536 bytes, then 34464, then fail here.
                               if (offset >= cut) return false;
                               // In pieces: a write of many megabytes at once
                               // may be refused by the stream.
                               return sink.write(body->data() + offset, std::min(cut - offset, size_t{1} << 16));
                             });
    return;
  }
  res.set_content(a.answer.body, "application/json");
}

// Works in three steps: under mu_ it counts the request and copies the settings that apply, then
// it checks without the lock, then it locks again to record the outcome. The handler also runs
// unlocked, so it may call methods that take mu_.
FakeExchange::Admission FakeExchange::Admit(ExchangeRequest req) {
  const bool known = req.path == kTimePath || req.path == kTickersPath || req.path == kCandlesPath;
  req.signedRequest = req.path == kTimePath || req.path == kTickersPath;

  Admission a{};
  Handler handler;
  bool http200 = false;
  int candleRows = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    req.arrival = std::chrono::steady_clock::now();
    // The first request to a path creates its state, with default settings.
    PathState& state = paths_[req.path];
    a.mode = state.mode;
    req.rateLimited = OverLimit(state, req.arrival);
    http200 = state.limit.http200;
    // Refused requests count as in flight too, until Finish takes them out.
    state.peakInFlight = std::max(state.peakInFlight, ++state.inFlight);
    auto it = handlers_.find(req.path);
    // Copied, so SetHandler can replace the handler while this request is still using the old one.
    if (it != handlers_.end()) handler = it->second;
    candleRows = candleRows_;
  }

  // The gateway refuses over the limit before looking any further.
  std::optional<Rejection> rejection;
  if (req.rateLimited) {
    req.rejectReason = "rate limited";
  } else {
    // A handler does not switch off the checks: on a signed path it sees only requests that passed
    // them, and on the known paths the parameters are checked first as well.
    if (req.signedRequest) {
      rejection = CheckSigned(req, opts_);
      req.signatureOk = !rejection;
    }
    if (!rejection && known) rejection = CheckParams(req.path, req.method, req.params, opts_.instruments);
    if (!rejection && !known && !handler) rejection = Rejection{"not found", 404, "404", "Not Found"};
    if (rejection) req.rejectReason = rejection->reason;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Finish finds the record by index, because a reference could dangle once another request
    // makes the vector grow.
    a.index = requests_.size();
    requests_.push_back(req);
  }
  // Wakes WaitForRequests, which thus sees a request before it has been answered.
  cv_.notify_all();

  if (req.rateLimited) {
    a.answer = http200 ? ExchangeAnswer{200, Envelope("50011", "Too Many Requests", "[]"), {}}
                       : ExchangeAnswer{429, R"({"msg":"Too Many Requests","code":"50011"})", {}};
  } else if (rejection) {
    a.answer = ErrorAnswer(*rejection);
  } else if (handler) {
    a.answer = handler(req);
  } else if (req.path == kTimePath) {
    a.answer = {200, Envelope("0", "", "[{\"ts\":\"" + std::to_string(NowMs()) + "\"}]"), {}};
  } else if (req.path == kTickersPath) {
    a.answer = {200, DefaultTickersBody(), {}};
  } else {
    auto bar = req.params.find("bar");
    auto limit = req.params.find("limit");
    int rows = candleRows;
    // CheckParams has let only digits through, and at most five of them keep stoi in range. With
    // 300 rows configured, a limit of 100 gives 100; a limit of 0 or of six digits is ignored and
    // gives 300.
    if (limit != req.params.end() && limit->second.size() < 6 && std::stoi(limit->second) > 0) {
      rows = std::min(rows, std::stoi(limit->second));
    }
    // Only the candles path gets here, as an unknown path without a handler was rejected above.
    // at() cannot throw, since CheckParams refuses a missing instId.
    a.answer = {200,
                CandlesBodyFor(req.params.at("instId"), bar == req.params.end() ? "1m" : bar->second,
                               rows),
                {}};
  }
  return a;
}

// A sliding window over the times of admitted requests; the caller holds mu_. With 2 requests per
// 1000 ms and arrivals at 0, 100, 200 and 1000, the third is refused and the fourth admitted,
// because the first has just left the window. Refused requests are not stored, so they do not
// prolong the refusal.
bool FakeExchange::OverLimit(PathState& state, std::chrono::steady_clock::time_point now) {
  if (state.limit.maxRequests <= 0) return false;
  auto& admitted = state.admitted;
  // The times are in ascending order because Admit takes them under the same lock, so everything
  // before the first recent one has expired.
  admitted.erase(admitted.begin(),
                 std::find_if(admitted.begin(), admitted.end(),
                              [&](auto t) { return now - t < state.limit.window; }));
  if (admitted.size() >= static_cast<size_t>(state.limit.maxRequests)) return true;
  admitted.push_back(now);
  return false;
}

// Must run exactly once for each Admit. Status and in-flight count change under one lock, so Stats
// cannot see a request as both answered and in flight.
void FakeExchange::Finish(const Admission& a, int status, bool dropped) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ExchangeRequest& req = requests_[a.index];
    req.status = status;
    req.dropped = dropped;
    --paths_[req.path].inFlight;
  }
  cv_.notify_all();
}

std::string FakeExchange::BaseUrl() const {
  return std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(ServerPort());
}

int FakeExchange::Port() const { return ServerPort(); }

std::string FakeExchange::CertFile() const { return certFile_; }

void FakeExchange::SetAnswer(const std::string& path, ExchangeAnswer answer) {
  // The lambda owns a copy of the answer and returns a fresh one for each request.
  SetHandler(path, [answer](const ExchangeRequest&) { return answer; });
}

void FakeExchange::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[path] = std::move(handler);
}

void FakeExchange::SetMode(Mode mode, const std::string& path) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Requests that already arrived keep the mode they met; only those waiting in Hang look at it
    // again.
    paths_[path].mode = mode;
  }
  cv_.notify_all();  // releases held answers
}

void FakeExchange::SetRateLimit(RateLimit limit, const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  // Keeps the times already admitted, so a changed limit counts them. Requests that came while no
  // limit was set left no times and do not count.
  paths_[path].limit = limit;
}

void FakeExchange::SetCandleRows(int rows) {
  std::lock_guard<std::mutex> lk(mu_);
  // This is an upper bound: a request's own limit can lower the number of rows but not raise it.
  candleRows_ = rows;
}

std::vector<ExchangeRequest> FakeExchange::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::vector<ExchangeRequest> FakeExchange::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ExchangeRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeExchange::WaitForRequests(const std::string& path, size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts every request recorded for the path, including earlier, refused and unanswered ones, so
  // count is a total and not a number of new arrivals.
  return cv_.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const auto& r) { return r.path == path; })) >=
           count;
  });
}

// Each request falls into at most one class, and the order of the tests decides which: a
// rate-limited one with status 200 must not reach the served branch. An answer with another status
// from a handler shows only in total.
ExchangeStats FakeExchange::Stats(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  ExchangeStats s;
  for (const auto& r : requests_) {
    if (r.path != path) continue;
    ++s.total;
    if (r.dropped) {
      ++s.dropped;
    } else if (r.status == 0) {
      // still pending: counted by inFlight
    } else if (r.rateLimited) {
      ++s.rateLimited;
    } else if (!r.rejectReason.empty()) {
      ++s.rejected;
    } else if (r.status == 200) {
      ++s.served;
    }
  }
  // Uses find because operator[] would insert and cannot be used in a const method; a path never
  // touched reports zeros.
  auto it = paths_.find(path);
  if (it != paths_.end()) {
    s.inFlight = it->second.inFlight;
    s.peakInFlight = it->second.peakInFlight;
  }
  return s;
}

size_t FakeExchange::MaxArrivalsWithin(std::chrono::milliseconds window,
                                       const std::string& path) const {
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& r : requests_) {
      if (r.path == path) at.push_back(r.arrival);
    }
  }
  // Concurrent arrivals may be recorded out of order.
  std::sort(at.begin(), at.end());
  // Slides a window over the sorted times, leaving out its far end: arrivals at 0, 400 and 1000 ms
  // with a window of 1000 give 2. window must be above zero, or first would run past last.
  size_t most = 0;
  for (size_t first = 0, last = 0; last < at.size(); ++last) {
    while (at[last] - at[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

std::map<std::pair<std::string, std::string>, size_t> FakeExchange::CandlesServed() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::map<std::pair<std::string, std::string>, size_t> out;
  for (const auto& r : requests_) {
    // Leaves out requests still pending, whose status is 0, along with refused, dropped and failed
    // ones.
    if (r.path != kCandlesPath || r.dropped || r.rateLimited || !r.rejectReason.empty() ||
        r.status != 200) {
      continue;
    }
    auto bar = r.params.find("bar");
    ++out[{r.params.at("instId"), bar == r.params.end() ? "1m" : bar->second}];
  }
  return out;
}

size_t FakeExchange::CandlesServed(const std::string& instId, const std::string& bar) const {
  const auto all = CandlesServed();
  auto it = all.find({instId, bar});
  return it == all.end() ? 0 : it->second;
}

// Takes nothing from the clock or a random source, so every call returns the same list.
std::string FakeExchange::DefaultTickersBody() {
  struct Pair {
    const char* instType;
    const char* instId;
    double last;
  };
  static const Pair majors[] = {
      {"SPOT", "BTC-USDT", 37000.1},    {"SPOT", "ETH-USDT", 2050.35},
      {"SPOT", "SOL-USDT", 58.123},     {"SPOT", "XRP-USDT", 0.6123},
      {"SPOT", "DOGE-USDT", 0.07812},   {"SPOT", "ADA-USDT", 0.3812},
      {"SPOT", "TRX-USDT", 0.1034},     {"SPOT", "LTC-USDT", 72.15},
      {"SPOT", "DOT-USDT", 5.412},      {"SPOT", "LINK-USDT", 14.23},
      {"SPOT", "AVAX-USDT", 21.5},      {"SPOT", "OKB-USDT", 55.3},
      {"SPOT", "TON-USDT", 2.31},       {"SPOT", "SHIB-USDT", 0.00000812},
      {"SPOT", "PEPE-USDT", 0.000001234}};
  // Entries a USDT spot filter must drop; spread through the list so a
  // filter that stops early or only looks at the tail is caught.
  static const Pair others[] = {
      {"SPOT", "BTC-USDC", 37001.5},          {"SPOT", "ETH-USDC", 2050.9},
      {"SPOT", "SOL-USDC", 58.2},             {"SPOT", "ETH-BTC", 0.05541},
      {"SPOT", "SOL-BTC", 0.001571},          {"SPOT", "XRP-BTC", 0.00001655},
      {"SPOT", "BTC-EUR", 34100.2},           {"SPOT", "ETH-EUR", 1890.4},
      {"SPOT", "USDT-EUR", 0.9215},           {"SPOT", "USDC-USDT", 1.0001},
      {"SPOT", "LTC-ETH", 0.03519},           {"SPOT", "DOGE-USDC", 0.0781},
      {"SWAP", "BTC-USDT-SWAP", 37010.4},     {"SWAP", "ETH-USDT-SWAP", 2051.1},
      {"SWAP", "BTC-USD-SWAP", 37008.0},      {"SWAP", "SOL-USDT-SWAP", 58.15},
      {"SWAP", "DOGE-USDT-SWAP", 0.07815},    {"FUTURES", "BTC-USDT-240329", 37420.7},
      {"FUTURES", "ETH-USD-240329", 2071.3},  {"FUTURES", "BTC-USD-231229", 37205.5},
      {"OPTION", "BTC-USD-240329-40000-C", 0.0425}};
  // Leaves room for both tables. The 15 majors take positions 0, 3, up to 42; the 21 others take
  // 5, 22, 56 and every 17th after that, 39 having gone to a major. The remaining 364 are
  // generated.
  constexpr int kTotal = 400;
  constexpr int64_t kTs = 1700000000123;

  std::string data = "[";
  int n = 0;
  size_t nextMajor = 0, nextOther = 0;
  int generated = 0;
  auto add = [&](const std::string& type, const std::string& id, double last) {
    if (n > 0) data += ",";
    data += TickerJson(type, id, last, kTs + n * 7);
    ++n;
  };
  while (n < kTotal) {
    if (nextMajor < std::size(majors) && n % 3 == 0) {
      const Pair& p = majors[nextMajor++];
      add(p.instType, p.instId, p.last);
    } else if (nextOther < std::size(others) && n % 17 == 5) {
      const Pair& p = others[nextOther++];
      add(p.instType, p.instId, p.last);
    } else {
      // Generated coins: names of varied length, prices across many orders
      // of magnitude.
      const int i = generated++;
      std::string base;
      // Writes i + 26 in base 26 with letters as digits, so each i has its own name. For i = 0
      // that is "BA", and the next line makes it "QBA2".
      for (int v = i + 26; v > 0; v /= 26) base.insert(base.begin(), static_cast<char>('A' + v % 26));
      base = "Q" + base + (i % 5 == 0 ? "2" : "");
      // A power of ten from 0.00001 to 1000 times a factor from 1 to 9.999, so prices are positive
      // and stay below 10000.
      const double last = std::pow(10.0, static_cast<double>(i % 9) - 5.0) *
                          (1.0 + static_cast<double>(Hash(base) % 9000) / 1000.0);
      add("SPOT", base + (i % 11 == 3 ? "-USDC" : "-USDT"), last);
    }
  }
  data += "]";
  return Envelope("0", "", data);
}

std::string FakeExchange::CandlesBodyFor(const std::string& instId, const std::string& bar,
                                         int rows) {
  const int64_t barMs = BarMs(bar);
  // Rounds a fixed instant, not the current time, down to a multiple of the bar length: for "1H"
  // the newest start is 1699999200000.
  const int64_t newest = (1700000000000 / barMs) * barMs;
  const double base = 10.0 + static_cast<double>(Hash(instId) % 100000) / 10.0;
  std::string data = "[";
  for (int i = 0; i < rows; ++i) {
    const double open = base + i * 0.5;
    // Even rows close above their open and odd rows below it; high and low are then set outside
    // both.
    const double close = open + ((i % 2) ? -0.3 : 0.4);
    const double high = std::max(open, close) + 0.2;
    const double low = std::min(open, close) - 0.25;
    const double vol = 10.0 + i * 1.5;
    const std::string volCcy = Num(vol * close, 4);
    if (i > 0) data += ",";
    // Rows run from newest to oldest. The closing "1" is what HistoryHandler gives a bar that has
    // ended, so here even the newest row counts as finished.
    data += "[\"" + std::to_string(newest - i * barMs) + "\",\"" + Num(open, 4) + "\",\"" +
            Num(high, 4) + "\",\"" + Num(low, 4) + "\",\"" + Num(close, 4) + "\",\"" +
            Num(vol, 4) + "\",\"" + volCcy + "\",\"" + volCcy + "\",\"1\"]";
  }
  data += "]";
  return Envelope("0", "", data);
}

// Adds the two five-day names, which BarMs would turn into one minute.
int64_t FakeExchange::HistoryBarMs(const std::string& bar) {
  if (bar == "5D") return 5 * 86400000LL;
  if (bar == "5Dutc") return 5 * 86400000LL;
  return BarMs(bar);
}

// How far bar starts lie from multiples of the bar length since the epoch. Bars of six hours or
// more without the "utc" suffix follow midnight at UTC+8, which is 16:00 UTC: "1D" gives 16 hours
// and "6H" gives 4.
int64_t FakeExchange::HistoryGridOffsetMs(const std::string& bar) {
  const int64_t p = HistoryBarMs(bar);
  bool utc = bar.size() > 3 && bar.compare(bar.size() - 3, 3, "utc") == 0;
  if (p < 6 * 3600000LL || utc) return 0;
  // % keeps the sign of a negative operand, so p is added and the remainder taken again to land
  // between 0 and p - 1.
  return ((-8 * 3600000LL) % p + p) % p;
}

// The handler keeps its own copy of history, so later changes to the caller's object have no
// effect. nowMs, when set, is called for each request and can therefore move time on.
FakeExchange::Handler FakeExchange::HistoryHandler(CandleHistory history) {
  return [history](const ExchangeRequest& r) {
    auto param = [&](const char* n) {
      auto it = r.params.find(n);
      return it == r.params.end() ? std::string() : it->second;
    };
    const std::string instId = param("instId"), bar = param("bar").empty() ? "1m" : param("bar");
    const int64_t now = history.nowMs ? history.nowMs() : NowMs();
    const int64_t p = HistoryBarMs(bar), offset = HistoryGridOffsetMs(bar);
    std::string rows;
    // With boundedOnly, a request without before gets an empty list in a normal 200 answer.
    if (!history.boundedOnly || !param("before").empty()) {
      // Both bounds are exclusive: rows start later than before and earlier than after. The limit
      // defaults to 100 and is capped at 300.
      int64_t before = param("before").empty() ? 0 : std::stoll(param("before"));
      int64_t after = param("after").empty() ? now + p : std::stoll(param("after"));
      int64_t limit = param("limit").empty() ? 100 : std::min<int64_t>(300, std::stoll(param("limit")));
      // The newest start below after (and not after now).
      int64_t top = std::min(after - 1, now);
      // Rounds top down to the bar grid; the double remainder also covers a top below offset. With
      // one-minute bars and after = 120000, top is 119999 and ts becomes 60000.
      int64_t ts = top - (((top - offset) % p) + p) % p;
      const double base = 10.0 + static_cast<double>(Hash(instId) % 1000) / 10.0;
      for (int64_t n = 0; ts > before && n < limit; ts -= p) {
        // A withheld bar leaves a gap without using up the limit, because continue skips the ++n
        // while the loop still steps ts back.
        if (history.withheld.contains({instId, bar, ts})) continue;
        if (!rows.empty()) rows += ",";
        const std::string price = Num(base, 4);
        rows += "[\"" + std::to_string(ts) + "\",\"" + price + "\",\"" + price + "\",\"" + price + "\",\"" + price +
                "\",\"10\",\"" + Num(base * 10, 4) + "\",\"" + Num(base * 10, 4) + "\",\"" +
                (ts + p <= now ? "1" : "0") + "\"]";
        ++n;
      }
    }
    return ExchangeAnswer{200, Envelope("0", "", "[" + rows + "]"), {}};
  };
}

}  // namespace testsupport
