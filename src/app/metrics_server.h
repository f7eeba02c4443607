#pragma once
// The opt-in metrics and health endpoint, served from a thread of its own:
// Prometheus text on /metrics, a one-line health answer on /healthz, the
// readiness on /readyz, the audit document on /audit and the page a person
// reads on /status.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/readiness.h"
#include "core/post_dispatcher.h"

namespace httplib {
class Server;
}

namespace app {

// What the endpoint reads beside the process-wide counters.
struct MetricsSources {
  std::function<core::PostDispatcher::Counters()> posts;
  std::function<std::pair<long long, bool>()> processingLength;  // length, read
  // The GET of the audit key; one per page asked. Unset: no document.
  std::function<AuditRead()> audit;
  // The collector's own state; unset: the defaults.
  std::function<CollectorState()> collector;
};

// What a page shows beside the process's counters, read now.
PageInputs ReadPageInputs(const MetricsSources& sources, std::chrono::steady_clock::time_point startedAt);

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
  void AddRoutes();

  MetricsSources sources_;
  // When serving began: the audit's key lives three intervals, so its
  // absence says something only once this collector has been up as long.
  std::chrono::steady_clock::time_point startedAt_;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
};

}  // namespace app
