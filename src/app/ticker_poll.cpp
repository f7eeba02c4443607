// The minute ticker poll: snapshot of the spot tickers, published for the
// watch-list instruments.
#include "app/ticker_poll.h"

#include "core/metrics.h"
#include "core/redis_names.h"
#include "core/ticker.h"
// The poll reads the raw body of the signed call's result.
#include "okex/rest.h"
#include "platform/text.h"

namespace app {

using platform::Println;

namespace {

// The record's spool entry goes in one round trip with the publish, before
// the record is handed on. False when the stop came first.
bool PublishAndForward(const core::Core& core, const std::string& channel, std::shared_ptr<core::WriteLog> record,
                       std::stop_token stop) {
  const std::shared_ptr<const std::string> content = record->Content;
  size_t taken = core::SpoolAndSend(
      core.posts().get(), {std::move(record)},
      [&](core::SpoolAdds& adds) {
        platform::RedisWire wire;
        adds.Write(wire);
        wire.Begin(3);
        for (std::string_view a : {std::string_view("PUBLISH"), std::string_view(channel), std::string_view(*content)})
          wire.Arg(a);
        auto replies = core.redis()->Pipeline(wire);
        adds.Read(std::span(replies).first(adds.commands()));
        if (!replies.back().second) core::TheMetrics().tickersPublished.Add();
        return size_t{1};
      },
      [&](std::vector<std::shared_ptr<core::WriteLog>> records) {
        return core.writeLogChan()->SendAll(std::move(records), stop);
      },
      false);
  return taken == 1;
}

}  // namespace

void RestTicker(const std::shared_ptr<const core::Core>& core, const okex::Client& exchange, std::stop_token stop) {
  auto [result, err] = exchange.GetAllTickerInfo(stop);
  if (err.kind() == platform::ErrorKind::Cancelled) return;  // the process is stopping
  core::Metrics& metrics = core::TheMetrics();
  if (err) Println("getAllTickerInfo err: ", err);
  if (!result) {
    metrics.tickerPollsFailed.Add();
    return;
  }

  auto [doc, parseErr] = platform::json::Document::Parse(result->Body);
  if (parseErr) {
    metrics.tickerPollsFailed.Add();
    Println("restTicker err: ", parseErr);
    return;
  }
  // An error answer reads too, but brings no snapshot.
  (err || doc->Root()["code"].AsText() != "0" ? metrics.tickerPollsFailed : metrics.tickerPollsOk).Add();
  std::vector<platform::json::Value> items = doc->Root()["data"].Items();
  Println("itemList length:", items.size());

  std::vector<std::string> watch = core->GetScoreList(core::names::kWatchListRead);
  for (const auto& item : items) {
    auto [resp, decodeErr] = core::TickerInfoResp::Decode(item);
    if (decodeErr) {
      Println("restTicker unmarshal err: ", decodeErr);
      return;
    }
    core::TickerInfo ticker = resp.Convert();
    if (ticker.InstId.find("-USDT") == std::string::npos || ticker.InstType != "SPOT") continue;
    auto [json, jsonErr] = ticker.ToJson();
    if (jsonErr) {
      // NaN or an infinity has no JSON form: nothing invalid goes out.
      Println("ticker not handed out:", ticker.InstId, jsonErr);
      continue;
    }
    std::string channel(core::names::kTickerChannel);
    if (core->env() == "demoEnv") channel += "-demoEnv";
    auto content = std::make_shared<const std::string>(std::move(json));
    for (const auto& member : watch) {
      if (member != ticker.InstId) continue;
      auto record =
          std::make_shared<core::WriteLog>(core::WriteLog{content, "brisol.log.ticker." + ticker.InstId, ticker.Id});
      if (!PublishAndForward(*core, channel, std::move(record), stop)) return;
    }
  }
}

}  // namespace app
