#pragma once
// The exchange client: the signed REST call, the public candle call and the
// clock probe, over settings resolved once at start; the application makes
// one and hands it to what calls the exchange.
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "core/rest_queue.h"
#include "okex/candle_data.h"
#include "okex/rest.h"
#include "platform/error.h"
#include "platform/http.h"

namespace okex {

// The read-only API key of the account; never printed.
struct Credentials {
  std::string apiKey;
  std::string secretKey;
  std::string passphrase;
};

struct ClientSettings {
  std::string baseUrl;  // scheme and host; the paths are appended as they are
  Credentials credentials;
  bool demo = false;     // simulated trading: the signed calls say so in a header
  std::string caBundle;  // PEM file of trusted roots; empty: the system's
};

// How a candle request ended, for the retry and the counters: the
// exchange's codes and statuses stay here.
enum class CandleAnswer {
  Ok,           // a page, code "0"
  RateLimited,  // code 50011, or HTTP 429
  ServerError,  // HTTP 5xx
  OtherCode,    // any other answer, one that does not decode included
  Transport,    // no whole answer: the connection failed or broke
  Timeout,      // no answer within the time limit
  Cancelled,    // a stop cut the request short
};

// A candle page with the HTTP status kept, and what the answer means.
struct CandleFetch {
  std::shared_ptr<CandleData> page;
  platform::Error err;
  long status = 0;  // 0 when no answer came
  CandleAnswer answer = CandleAnswer::Transport;
};

// The candle request path of a job.
std::string CandlesPath(const core::RestQueue& job);

class Client {
 public:
  explicit Client(ClientSettings settings);

  // A stop asked on cancel ends a request quietly (error kind Cancelled).
  [[nodiscard]] std::pair<std::shared_ptr<RESTAPIResult>, platform::Error> RestInvoke(
      const std::string& subUrl, const std::string& method, std::stop_token cancel = {}) const;
  CandleFetch FetchCandlePage(const std::string& subUrl, std::stop_token cancel = {}) const;
  // The same in two halves, for a caller that drives the transfer itself:
  // the request, and what its outcome means (the exchange's reachability
  // is noted here).
  platform::HttpRequest CandlePageRequest(const std::string& subUrl) const;
  CandleFetch CandlePageOf(const std::string& url, const platform::HttpOutcome& outcome) const;
  void ShowSysTime(std::stop_token cancel = {}) const;
  [[nodiscard]] std::pair<std::shared_ptr<RESTAPIResult>, platform::Error> GetAllTickerInfo(
      std::stop_token cancel = {}) const;

  const ClientSettings& settings() const { return settings_; }

 private:
  const ClientSettings settings_;
};

}  // namespace okex
