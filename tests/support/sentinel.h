#pragma once
// A Redis Sentinel for tests: redis-server in sentinel mode, watching one
// master under the name "m", quick to call it down and fail over.
#include <sys/types.h>

#include <string>

namespace testsupport {

class Sentinel {
 public:
  Sentinel(const std::string& dir, int masterPort);
  ~Sentinel();  // kills it
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
