#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

struct CollectorPost {
  std::string method;
  std::string path;         // "/<tag>"
  std::string contentType;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  int status = 0;           // what was (or will be) answered; 0 when held unanswered
  std::chrono::steady_clock::time_point at;  // arrival, before any delay
};

// Stands in for a Fluent Bit HTTP input on 127.0.0.1. Accepts
// POST /<tag> with Content-Type application/json and a JSON object (or an
// array of objects) as body, answering 201 with an empty body. Bad
// requests get 400, other methods 405; all are recorded.
class FakeCollector {
 public:
  enum class Mode {
    Normal,       // check and answer at once
    Slow,         // check, then answer after slowDelay
    ErrorStatus,  // answer errorStatus to everything
    NeverAnswer,  // hold every request until the mode changes or destruction
  };

  FakeCollector();
  // Returns promptly in every mode; a client holding an idle keep-alive
  // connection delays it by at most about a second.
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  std::string Address() const;  // "127.0.0.1:PORT"
  int Port() const;
  void SetMode(Mode m, std::chrono::milliseconds slowDelay = std::chrono::milliseconds(2000),
               int errorStatus = 500);

  std::vector<CollectorPost> Posts() const;  // every request, in arrival order
  bool WaitForPosts(size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  Mode mode_ = Mode::Normal;
  std::chrono::milliseconds slowDelay_{2000};
  int errorStatus_ = 500;
  unsigned modeGeneration_ = 0;  // bumped by SetMode to release held requests
  std::vector<CollectorPost> posts_;
};

}  // namespace testsupport
