#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace testsupport {

// One request as the fake exchange saw it, with the outcome of its checks.
struct ExchangeRequest {
  std::string method;  // as received
  std::string target;  // path plus "?query" exactly as on the wire
  std::string path;    // target without the query
  std::map<std::string, std::string> params;  // query, first value of each name
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool signedRequest = false;  // the endpoint expects a signature
  bool signatureOk = false;    // every signed check passed
  bool simulated = false;      // an x-simulated-trading header was sent
  // Empty when accepted. Otherwise one of:
  //   "missing OK-ACCESS-KEY" (or -SIGN, -TIMESTAMP, -PASSPHRASE),
  //   "key mismatch", "passphrase mismatch", "bad timestamp format",
  //   "timestamp skew", "signature mismatch",
  //   "bad parameter <name>", "unknown instrument", "method not allowed",
  //   "not found", "rate limited".
  std::string rejectReason;
  std::chrono::steady_clock::time_point arrival;
  bool rateLimited = false;  // answered 50011 by the path's rate limit
  bool dropped = false;      // its connection was closed without an answer
  int status = 0;            // answered status; 0 while pending, and when dropped
};

struct ExchangeAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering
  // Announces the whole body's length but sends only this many bytes of it,
  // then closes the connection: an answer cut off on the way.
  std::optional<size_t> cutAfter = std::nullopt;
};

// How the answer to a path is delivered.
enum class ExchangeMode {
  Normal,
  // Holds each answer until the path's mode changes, then sends it; at
  // destruction the held connections are closed without an answer.
  Hang,
  // Closes the connection without sending a byte of the answer.
  Close,
};

// The exchange's per-IP limit: at most maxRequests admitted within any
// window; the rest are answered 50011 and do not use up the allowance.
struct RateLimit {
  int maxRequests = 0;  // 0: no limit
  std::chrono::milliseconds window{2000};
  // OKX answers a limit with 429 and {"msg":..,"code":"50011"}, and at
  // times with 200 and the usual envelope; true picks the latter.
  bool http200 = false;
};

// Counts for one path. total = served + rateLimited + rejected + dropped +
// inFlight + those a handler answered with another status.
struct ExchangeStats {
  size_t total = 0;        // arrived
  size_t served = 0;       // answered 200 after every check and the limit
  size_t rateLimited = 0;  // answered 50011
  size_t rejected = 0;     // failed a check (signature, parameters, method, path)
  size_t dropped = 0;      // closed without an answer
  int inFlight = 0;        // arrived and not yet answered or dropped
  int peakInFlight = 0;
};

// Candles as the exchange keeps them, for a handler of the candle path:
// every bar on its grid up to the one forming now (confirm "0" for that
// one, "1" for the closed), newest first, strictly between "before" and
// "after", at most "limit" (100 when not given) rows. The grid is the
// exchange's: 6H and longer bars open at Hong Kong midnight (UTC+8) unless
// named "...utc", shorter ones on the UTC grid.
struct CandleHistory {
  std::function<int64_t()> nowMs = {};  // empty: the system clock
  // Bars it never serves, as (instId, bar) and the bar's start.
  std::set<std::tuple<std::string, std::string, int64_t>> withheld = {};
  // A request without "before" (a scan loop's) gets no rows, so that only
  // bounded requests fill what the test arranged.
  bool boundedOnly = true;
};

struct FakeExchangeOptions {
  bool tls = false;
  std::string apiKey = "test-access-key";
  std::string secretKey = "test-secret-key";
  std::string passphrase = "test-pass-phrase";
  std::chrono::seconds maxSkew{30};
  // The instruments the exchange lists; candles of any other instId are
  // refused with 51001, as on the exchange. Empty: every instId is listed.
  std::set<std::string> instruments = {};
};

// Stands in for the OKX v5 REST API on 127.0.0.1. Serves
//   GET /api/v5/public/time                  (signed)
//   GET /api/v5/market/tickers?instType=..   (signed)
//   GET /api/v5/market/candles?instId=..&bar=..  (unsigned)
// and checks signed requests the way the exchange does, answering failures
// with 401 and an OKX-shaped error envelope; with a list of instruments,
// candles of an unlisted one get 51001 and no rows. Each request is first weighed
// against its path's rate limit, then checked and answered; the path's mode
// then decides how the answer goes out.
class FakeExchange : private LoopbackServer {
 public:
  static constexpr const char* kCandlesPath = "/api/v5/market/candles";
  using Mode = ExchangeMode;
  // Declared outside the class: a nested struct with member initializers
  // cannot be a default argument inside its enclosing class (GCC).
  using Options = FakeExchangeOptions;

  using Handler = std::function<ExchangeAnswer(const ExchangeRequest&)>;

  explicit FakeExchange(Options opts = {});
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  // "http://127.0.0.1:PORT", or "https://127.0.0.1:PORT" with tls.
  std::string BaseUrl() const;
  int Port() const;
  // PEM of the self-signed server cert when tls (trust it as a CA), else "".
  std::string CertFile() const;
  const Options& options() const { return opts_; }

  // Fixed answer for one path (no query). Signed paths still run their
  // checks first; a request failing them gets the 401 error instead.
  void SetAnswer(const std::string& path, ExchangeAnswer answer);
  // Computes the answer from the request, after the checks ran and were
  // recorded. Not called for requests that failed a check.
  void SetHandler(const std::string& path, Handler handler);

  // Takes effect for requests arriving from now on; leaving Hang releases
  // the held ones.
  void SetMode(Mode mode, const std::string& path = kCandlesPath);
  void SetRateLimit(RateLimit limit, const std::string& path = kCandlesPath);
  // Rows in the default candles answer for every instId/bar (3 at start);
  // never more than the request's limit, as on the exchange.
  void SetCandleRows(int rows);

  std::vector<ExchangeRequest> Requests() const;
  std::vector<ExchangeRequest> RequestsTo(const std::string& path) const;
  // Counts arrivals, answered or not.
  bool WaitForRequests(const std::string& path, size_t count,
                       std::chrono::milliseconds timeout) const;

  ExchangeStats Stats(const std::string& path = kCandlesPath) const;
  // The most arrivals (whatever their answer) within any window: requests
  // arriving less than window apart share one.
  size_t MaxArrivalsWithin(std::chrono::milliseconds window = std::chrono::milliseconds(2000),
                           const std::string& path = kCandlesPath) const;
  // Candles requests served (as in Stats) per instId and bar ("1m" when the
  // request named none, the exchange's default).
  std::map<std::pair<std::string, std::string>, size_t> CandlesServed() const;
  size_t CandlesServed(const std::string& instId, const std::string& bar) const;

  // 400 deterministic tickers: USDT spot pairs (majors and generated
  // names), other quote currencies, and SWAP / FUTURES / OPTION entries.
  static std::string DefaultTickersBody();
  // Answers candle requests from a history (see CandleHistory).
  static Handler HistoryHandler(CandleHistory history);
  // The bar's length and the remainder of its starts, as HistoryHandler keeps them.
  static int64_t HistoryBarMs(const std::string& bar);
  static int64_t HistoryGridOffsetMs(const std::string& bar);
  // Rows newest first, bar-aligned, prices derived from instId.
  static std::string CandlesBodyFor(const std::string& instId, const std::string& bar, int rows);
  // Base64(HMAC-SHA256(secret, timestamp + method + target + body)).
  static std::string Sign(const std::string& secret, const std::string& timestamp,
                          const std::string& method, const std::string& target,
                          const std::string& body);

 private:
  struct PathState {
    Mode mode = Mode::Normal;
    RateLimit limit;
    std::vector<std::chrono::steady_clock::time_point> admitted;  // within the last window
    int inFlight = 0;
    int peakInFlight = 0;
  };
  struct Admission {
    size_t index;  // into requests_
    Mode mode;
    ExchangeAnswer answer;
  };

  void Handle(const httplib::Request& r, httplib::Response& res);
  Admission Admit(ExchangeRequest req);
  bool OverLimit(PathState& state, std::chrono::steady_clock::time_point now);
  void Finish(const Admission& a, int status, bool dropped);

  Options opts_;
  std::string tempDir_;
  std::string certFile_;

  // Under mu_ (the base's).
  std::vector<ExchangeRequest> requests_;
  std::map<std::string, Handler> handlers_;  // SetAnswer is a constant handler
  std::map<std::string, PathState> paths_;
  int candleRows_ = 3;
};

}  // namespace testsupport
