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
                                                                       const std::string& method,
                                                                       std::stop_token cancel) const {
  std::string base = ConfigText(*this, "connect", "restBaseUrl");
  auto api = okex::NewRESTAPI(base, method, subUrl, nullptr);
  std::string key = ConfigText(*this, "credentialReadOnly", "okAccessKey");
  std::string secret = ConfigText(*this, "credentialReadOnly", "secretKey");
  std::string passphrase = ConfigText(*this, "credentialReadOnly", "okAccessPassphrase");
  api->SetSimulate(Env == "demoEnv");
  api->CaBundle = Set->caBundle;
  api->Cancel = cancel;
  api->SetAPIKey(key, secret, passphrase);
  auto [result, err] = api->Run();
  if (err && err.kind() != platform::ErrorKind::Cancelled) Println("restInvoke1 err:", subUrl, err);
  return {result, err};
}

std::pair<std::shared_ptr<CandleData>, Error> Core::v5PublicInvoke(const std::string& subUrl) const {
  CandleFetch f = FetchCandlePage(subUrl);
  return {f.page, f.err};
}

Core::CandleFetch Core::FetchCandlePage(const std::string& subUrl, std::stop_token cancel) const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = ConfigText(*this, "connect", "restBaseUrl") + subUrl;
  request.timeout = kPublicTimeout;
  request.caBundle = Set->caBundle;
  request.cancel = cancel;
  platform::HttpOutcome outcome = platform::Perform(request);
  if (outcome.sendError) return {nullptr, outcome.sendError, 0};
  auto [page, err] = DecodeCandleData(outcome.response->body);
  // A body cut off on the way fails to decode; the cut decides its kind.
  if (err && outcome.readError) err = Error(outcome.readError.kind(), err.message());
  if (err) return {nullptr, err, outcome.response->status};
  return {page, Error(), outcome.response->status};
}

void Core::ShowSysTime(std::stop_token cancel) const {
  auto [result, err] = RestInvoke("/api/v5/public/time", "GET", cancel);
  if (err.kind() == platform::ErrorKind::Cancelled) return;  // stopping before the start is done
  // Otherwise RestInvoke has printed the error.
  Println("serverSystem time:", platform::Raw{okex::ResultText(result.get())});
}

std::pair<std::shared_ptr<okex::RESTAPIResult>, Error> Core::GetAllTickerInfo(std::stop_token cancel) const {
  return RestInvoke("/api/v5/market/tickers?instType=SPOT", "GET", cancel);
}

}  // namespace core
