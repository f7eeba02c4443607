#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

// One request as the fake exchange saw it, with the outcome of its checks.
struct ExchangeRequest {
  std::string method;  // as received
  std::string target;  // path plus "?query" exactly as on the wire
  std::string path;    // target without the query
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool signedRequest = false;  // the endpoint expects a signature
  bool signatureOk = false;    // every signed check passed
  bool simulated = false;      // an x-simulated-trading header was sent
  // Empty when accepted. Otherwise one of:
  //   "missing OK-ACCESS-KEY" (or -SIGN, -TIMESTAMP, -PASSPHRASE),
  //   "key mismatch", "passphrase mismatch", "bad timestamp format",
  //   "timestamp skew", "signature mismatch",
  //   "bad parameter <name>", "method not allowed", "not found".
  std::string rejectReason;
};

struct ExchangeAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering
};

struct FakeExchangeOptions {
  bool tls = false;
  std::string apiKey = "test-access-key";
  std::string secretKey = "test-secret-key";
  std::string passphrase = "test-pass-phrase";
  std::chrono::seconds maxSkew{30};
};

// Stands in for the OKX v5 REST API on 127.0.0.1. Serves
//   GET /api/v5/public/time                  (signed)
//   GET /api/v5/market/tickers?instType=..   (signed)
//   GET /api/v5/market/candles?instId=..&bar=..  (unsigned)
// and checks signed requests the way the exchange does, answering failures
// with 401 and an OKX-shaped error envelope.
class FakeExchange {
 public:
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

  std::vector<ExchangeRequest> Requests() const;
  std::vector<ExchangeRequest> RequestsTo(const std::string& path) const;
  bool WaitForRequests(const std::string& path, size_t count,
                       std::chrono::milliseconds timeout) const;

  // 400 deterministic tickers: USDT spot pairs (majors and generated
  // names), other quote currencies, and SWAP / FUTURES / OPTION entries.
  static std::string DefaultTickersBody();
  // Rows newest first, bar-aligned, prices derived from instId.
  static std::string CandlesBodyFor(const std::string& instId, const std::string& bar, int rows);
  // Base64(HMAC-SHA256(secret, timestamp + method + target + body)).
  static std::string Sign(const std::string& secret, const std::string& timestamp,
                          const std::string& method, const std::string& target,
                          const std::string& body);

 private:
  ExchangeAnswer Serve(ExchangeRequest& req, const std::map<std::string, std::string>& params);
  void WaitInterruptible(std::chrono::milliseconds delay);

  Options opts_;
  std::string tempDir_;
  std::string certFile_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<ExchangeRequest> requests_;
  std::map<std::string, Handler> handlers_;  // SetAnswer is a constant handler
};

}  // namespace testsupport
