/*
 * Creates the shared counters on first use; C++ initializes them once across threads.
 */
#include "core/metrics.h"

namespace core {

Metrics& TheMetrics() {
  static Metrics metrics;
  return metrics;
}

}  // namespace core
