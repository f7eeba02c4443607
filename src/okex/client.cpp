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

namespace {

CandleAnswer AnswerOf(const CandleFetch& f) {
  using platform::ErrorKind;
  // Whatever kept the answer from arriving whole may pass; an answer that
  // came and does not decode, or a request we refuse to send, would not.
  ErrorKind kind = f.err.kind();
  if (kind == ErrorKind::Cancelled) return CandleAnswer::Cancelled;
  if (kind == ErrorKind::Timeout) return CandleAnswer::Timeout;
  if (f.err && kind != ErrorKind::Decode && kind != ErrorKind::Invalid) return CandleAnswer::Transport;
  // The rate limit: code 50011, usually with HTTP 429. Never an empty page.
  if (f.status == 429 || (f.page && f.page->Code == "50011")) return CandleAnswer::RateLimited;
  if (!f.err && f.page && f.page->Code == "0" && f.status < 300) return CandleAnswer::Ok;
  if (f.status >= 500) return CandleAnswer::ServerError;
  return CandleAnswer::OtherCode;
}

CandleFetch Judged(CandleFetch f) {
  f.answer = AnswerOf(f);
  return f;
}

}  // namespace

// Query values are percent-encoded so that an entry pushed by any producer
// cannot add parameters or change the path; real identifiers and bars go
// through unchanged.
std::string CandlesPath(const core::RestQueue& job) {
  using platform::PercentEncode;
  std::string path = "/api/v5/market/candles?instId=" + PercentEncode(job.InstId) + "&bar=" + PercentEncode(job.Bar);
  if (!job.Limit.empty()) path += "&limit=" + PercentEncode(job.Limit);
  if (job.After > 0) path += "&after=" + std::to_string(job.After);
  if (job.Before > 0) path += "&before=" + std::to_string(job.Before);
  return path;
}

CandleFetch Client::CandlePageOf(const std::string& url, const platform::HttpOutcome& outcome) const {
  if (outcome.sendError) {
    NoteUnanswered(url, outcome.sendError);
    return Judged({nullptr, outcome.sendError, 0});
  }
  NoteAnswered();
  auto [page, err] = DecodeCandleData(outcome.response->body);
  // A body cut off on the way fails to decode; the cut decides its kind.
  if (err && outcome.readError) err = Error(outcome.readError.kind(), err.message());
  if (err) return Judged({nullptr, err, outcome.response->status});
  return Judged({page, Error(), outcome.response->status});
}

// Returns nothing, so a failed probe shows only in the output; without a result the line reads
// "<nil>".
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
