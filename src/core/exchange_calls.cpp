// The core's calls to the exchange: signed, unsigned, and the clock probe.
#include "core/candle_data.h"
#include "core/core.h"
#include "okex/rest.h"
#include "platform/http.h"
#include "platform/text.h"

namespace core {

using platform::Error;
using platform::Println;

// Unsigned candle fetches get a limit so a hung connection cannot hold a
// fetch task forever.
constexpr std::chrono::seconds kPublicTimeout{30};

std::pair<std::shared_ptr<okex::RESTAPIResult>, Error> Core::RestInvoke(const std::string& subUrl,
                                                                       const std::string& method) const {
  std::string base = ConfigText(*this, "connect", "restBaseUrl");
  auto api = okex::NewRESTAPI(base, method, subUrl, nullptr);
  std::string key = ConfigText(*this, "credentialReadOnly", "okAccessKey");
  std::string secret = ConfigText(*this, "credentialReadOnly", "secretKey");
  std::string passphrase = ConfigText(*this, "credentialReadOnly", "okAccessPassphrase");
  api->SetSimulate(Env == "demoEnv");
  api->SetAPIKey(key, secret, passphrase);
  auto [result, err] = api->Run();
  if (err) Println("restInvoke1 err:", subUrl, err);
  return {result, err};
}

std::pair<std::shared_ptr<CandleData>, Error> Core::v5PublicInvoke(const std::string& subUrl) const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = ConfigText(*this, "connect", "restBaseUrl") + subUrl;
  request.timeout = kPublicTimeout;
  platform::HttpOutcome outcome = platform::Perform(request);
  if (outcome.sendError) return {nullptr, outcome.sendError};
  // A body cut off while reading fails to decode below.
  auto [page, err] = DecodeCandleData(outcome.response->body);
  if (err) return {nullptr, err};
  return {page, Error()};
}

void Core::ShowSysTime() const {
  auto [result, err] = RestInvoke("/api/v5/public/time", "GET");
  (void)err;  // RestInvoke has printed it
  Println("serverSystem time:", okex::ResultText(result.get()));
}

std::pair<std::shared_ptr<okex::RESTAPIResult>, Error> Core::GetAllTickerInfo() const {
  return RestInvoke("/api/v5/market/tickers?instType=SPOT", "GET");
}

}  // namespace core
