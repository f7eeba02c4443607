#pragma once
// Stands in for the log forwarder in tests: takes every record off a channel.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"

namespace testsupport {

class Forwarded {
 public:
  static std::shared_ptr<Forwarded> Start(std::shared_ptr<core::WriteLogChannel> ch);
  ~Forwarded();
  // Waits (bounded) until a record with this Id has come after the first
  // `from` records; returns the records after them.
  std::vector<core::WriteLog> WaitForId(const std::string& id, size_t from = 0);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::WriteLog> records_;
  std::jthread reader_;  // last: stops and joins before the rest goes
};

}  // namespace testsupport
