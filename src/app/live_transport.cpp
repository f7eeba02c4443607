// The live road over the WebSocket session.
#include "app/live_road.h"

#include "platform/ws_session.h"

namespace app {

namespace {

class LoopTransport final : public LiveTransport {
 public:
  std::shared_ptr<platform::WsConnection> Open(platform::WsOptions options, platform::WsHandlers handlers) override {
    return loop_.Open(std::move(options), std::move(handlers));
  }
  void RunFor(std::chrono::milliseconds most) override { loop_.RunFor(most); }
  void Wake() override { loop_.Wake(); }

 private:
  platform::WsLoop loop_;
};

}  // namespace

std::unique_ptr<LiveTransport> WsLoopTransport() { return std::make_unique<LoopTransport>(); }

}  // namespace app
