// The live road's loop and the wiring of its pieces: the connections bring
// messages, the feed reads them, the gap filler asks for what was missed.
#include "app/live_road.h"

#include <algorithm>

#include "core/metrics.h"
#include "platform/text.h"

namespace app {

using okex::WsMessage;
using platform::Println;
using std::chrono::milliseconds;

std::string LiveUrl(const core::Core& core) {
  if (!core.settings().wsUrl.empty()) return core.settings().wsUrl;
  const auto& connect = core.config().ConnectConf;
  if (!connect || connect->WsPublicBaseUrl.empty()) return "";
  return okex::BusinessUrl(connect->WsPublicBaseUrl);
}

LiveRoad::LiveRoad(std::shared_ptr<const core::Core> core, LiveOptions options,
                   std::unique_ptr<LiveTransport> transport)
    : core_(std::move(core)),
      options_(std::move(options)),
      transport_(std::move(transport)),
      gaps_(core_, options_.unixMillis),
      conns_(options_, *transport_, Hooks()),
      feed_(core_, options_, conns_, gaps_, *transport_) {
  if (!options_.clock) options_.clock = platform::RealSteadyClock();
}

LiveRoad::~LiveRoad() = default;

LiveConnections::Hooks LiveRoad::Hooks() {
  LiveConnections::Hooks hooks;
  hooks.opened = [this](uint64_t id, TimePoint now) { return feed_.Subscribe(id, now); };
  hooks.message = [this](uint64_t id, std::string_view text, TimePoint arrival) { OnMessage(id, text, arrival); };
  hooks.closed = [this](uint64_t id) { feed_.Forget(id); };
  hooks.answered = [this](uint64_t id) { return feed_.Answered(id); };
  return hooks;
}

void LiveRoad::Run(std::stop_token stop) {
  std::stop_callback wake(stop, [this] { transport_->Wake(); });
  const platform::SteadyClock& clock = *options_.clock;
  nextSetRead_ = clock.now();
  conns_.Start(nextSetRead_);
  while (!stop.stop_requested()) {
    auto now = clock.now();
    FollowSet(now);
    conns_.Round(now);
    // Sleeps in the transport until the next timer, a message or a stop.
    auto next = feed_.StoreDue(conns_.NextTimer(std::min(now + milliseconds(1000), nextSetRead_)));
    auto wait = std::chrono::duration_cast<milliseconds>(next - clock.now());
    transport_->RunFor(std::max(wait, milliseconds(1)));
    conns_.Bury();
    feed_.StoreIfDue(clock.now());
    const uint64_t open = conns_.OpenPrimary();
    core::TheMetrics().liveChannels.Set(open != 0 ? static_cast<int64_t>(feed_.Subscribed(open)) : 0);
  }
  feed_.StoreClosed();
  conns_.Shutdown();
  core::TheMetrics().liveChannels.Set(0);
}

void LiveRoad::FollowSet(TimePoint now) {
  if (now < nextSetRead_) return;
  feed_.ReadSet();
  nextSetRead_ = now + options_.timing.setEvery;
  for (uint64_t id : conns_.Serving()) feed_.Deltas(id, now);
}

void LiveRoad::OnMessage(uint64_t id, std::string_view text, TimePoint arrival) {
  core::Metrics& metrics = core::TheMetrics();
  WsMessage m = okex::DecodeWsMessage(text);
  switch (m.kind) {
    case WsMessage::Kind::Pong: metrics.liveMessagesPong.Add(); break;
    case WsMessage::Kind::Event:
      metrics.liveMessagesEvent.Add();
      OnEvent(id, m);
      break;
    case WsMessage::Kind::Push: feed_.OnPush(id, m, arrival); break;
    case WsMessage::Kind::Bad:
      metrics.liveMessagesBad.Add();
      Println("live bad message:", m.reason);
      break;
  }
}

void LiveRoad::OnEvent(uint64_t id, const WsMessage& m) {
  switch (okex::EventKind(m)) {
    case okex::WsEventKind::Subscribed: feed_.OnSubscribed(id, m.arg); break;
    case okex::WsEventKind::Error: feed_.OnError(id, m); break;
    case okex::WsEventKind::UpgradeNotice: conns_.UpgradeNotice(id); break;
    case okex::WsEventKind::Other: break;
  }
}

}  // namespace app
