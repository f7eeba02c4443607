#include "okex/client.h"

#include "okex/reachability.h"
#include "platform/http.h"
#include "platform/text.h"

namespace okex {

using platform::Error;
using platform::Println;

// Unsigned candle fetches get a limit so a hung connection cannot hold a
// fetch worker forever.
constexpr std::chrono::seconds kPublicTimeout{30};

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

std::pair<std::shared_ptr<RESTAPIResult>, Error> Client::RestInvoke(const std::string& subUrl,
                                                                   const std::string& method,
                                                                   std::stop_token cancel) const {
  auto api = NewRESTAPI(settings_.baseUrl, method, subUrl, nullptr);
  api->SetSimulate(settings_.demo);
  api->CaBundle = settings_.caBundle;
  api->Cancel = cancel;
  const Credentials& key = settings_.credentials;
  api->SetAPIKey(key.apiKey, key.secretKey, key.passphrase);
  auto [result, err] = api->Run();
  if (result && result->Code != 0) NoteAnswered();
  else NoteUnanswered(settings_.baseUrl, err);
  if (err && err.kind() != platform::ErrorKind::Cancelled) Println("restInvoke1 err:", subUrl, err);
  return {result, err};
}

std::pair<std::shared_ptr<CandleData>, Error> Client::v5PublicInvoke(const std::string& subUrl) const {
  CandleFetch f = FetchCandlePage(subUrl);
  return {f.page, f.err};
}

CandleFetch Client::FetchCandlePage(const std::string& subUrl, std::stop_token cancel) const {
  platform::HttpRequest request = CandlePageRequest(subUrl);
  request.cancel = cancel;
  platform::HttpOutcome outcome = platform::Perform(request);
  return CandlePageOf(request.url, outcome);
}

platform::HttpRequest Client::CandlePageRequest(const std::string& subUrl) const {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = settings_.baseUrl + subUrl;
  request.timeout = kPublicTimeout;
  request.caBundle = settings_.caBundle;
  return request;
}

CandleFetch Client::CandlePageOf(const std::string& url, const platform::HttpOutcome& outcome) const {
  if (outcome.sendError) {
    NoteUnanswered(url, outcome.sendError);
    return {nullptr, outcome.sendError, 0};
  }
  NoteAnswered();
  auto [page, err] = DecodeCandleData(outcome.response->body);
  // A body cut off on the way fails to decode; the cut decides its kind.
  if (err && outcome.readError) err = Error(outcome.readError.kind(), err.message());
  if (err) return {nullptr, err, outcome.response->status};
  return {page, Error(), outcome.response->status};
}

void Client::ShowSysTime(std::stop_token cancel) const {
  auto [result, err] = RestInvoke("/api/v5/public/time", "GET", cancel);
  if (err.kind() == platform::ErrorKind::Cancelled) return;  // stopping before the start is done
  // Otherwise RestInvoke has printed the error.
  Println("serverSystem time:", platform::Raw{ResultText(result.get())});
}

std::pair<std::shared_ptr<RESTAPIResult>, Error> Client::GetAllTickerInfo(std::stop_token cancel) const {
  return RestInvoke("/api/v5/market/tickers?instType=SPOT", "GET", cancel);
}

}  // namespace okex
