#pragma once
// The opt-in metrics and health endpoint: Prometheus text on /metrics and a
// one-line health answer on /healthz, served from a thread of its own.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/post_dispatcher.h"

namespace httplib {
class Server;
}

namespace app {

// What the endpoint reads beside the process-wide counters.
struct MetricsSources {
  std::function<core::PostDispatcher::Counters()> posts;
  std::function<std::pair<long long, bool>()> processingLength;  // length, read
};

// The Prometheus text of everything counted, at `now`.
std::string MetricsText(const MetricsSources& sources, std::chrono::steady_clock::time_point now);

// Empty while healthy, else why not: Redis has not answered in the last
// minute, or the consumer has not gone round in the last two.
std::string Unhealthy(std::chrono::steady_clock::time_point now);

class MetricsServer {
 public:
  MetricsServer(MetricsSources sources);
  ~MetricsServer();  // stops serving
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds host:port exclusively and serves from a thread; false, with one
  // line naming the address and the reason, when it does not read or cannot
  // be bound.
  bool Start(const std::string& address);

 private:
  MetricsSources sources_;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
};

}  // namespace app
