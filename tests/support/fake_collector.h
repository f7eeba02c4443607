#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace testsupport {

class TcpRelay;

struct CollectorPost {
  std::string method;
  std::string path;         // "/<tag>"
  std::string contentType;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  int status = 0;           // what was (or will be) answered; 0 when held unanswered
  std::chrono::steady_clock::time_point at;  // arrival, before any delay
};

struct CollectorStats {
  size_t received = 0;  // requests read, whatever their answer
  int inFlight = 0;     // read and not yet answered
  int peakInFlight = 0;
  size_t held = 0;       // connections in the black hole now
  size_t swallowed = 0;  // connections the black hole has taken in all
};

// Stands in for a Fluent Bit HTTP input on 127.0.0.1. Accepts
// POST /<tag> with Content-Type application/json and a JSON object (or an
// array of objects) as body, answering 201 with an empty body. Bad
// requests get 400, other methods 405; all are recorded. Clients reach it
// through a TcpRelay, which is what can leave connections unread.
class FakeCollector : private LoopbackServer {
 public:
  enum class Mode {
    Normal,       // check and answer at once
    Slow,         // check, then answer after slowDelay
    ErrorStatus,  // answer errorStatus to everything
    NeverAnswer,  // hold every request until the mode changes or destruction
    // Accept connections and never read from them. Entering it closes the
    // open connections (a kept-alive one would bypass the hole; a request
    // on one still unanswered loses its answer); leaving it closes the
    // held ones unread, so only what clients send afterwards arrives.
    BlackHole,
    // Down: every connection is reset at once, so a post fails for a
    // transport reason. Entering it closes the open connections (a request
    // on one still unanswered loses its answer).
    Down,
  };

  FakeCollector();
  // Returns promptly in every mode: the relay closes client connections
  // first, so no kept-alive one holds a server worker.
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  std::string Address() const;  // "127.0.0.1:PORT"
  int Port() const;
  void SetMode(Mode m, std::chrono::milliseconds slowDelay = std::chrono::milliseconds(2000),
               int errorStatus = 500);

  std::vector<CollectorPost> Posts() const;  // every request, in arrival order
  bool WaitForPosts(size_t count, std::chrono::milliseconds timeout) const;
  // Waits for count requests taken with 201 (retried ones count each time).
  bool WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const;
  // The records of the posts taken with 201, each once, in first arrival
  // order: the body, or each element of a batch, as the text sent (without
  // surrounding blanks). A record posted again after a retry counts once.
  std::vector<std::string> DistinctRecords() const;
  // How often each record was taken with 201, by its "_id" member (a record
  // without one by its text), over the records whose text contains
  // `containing`: a count above 1 is a record delivered twice.
  std::map<std::string, size_t> AcceptedById(const std::string& containing = "") const;
  // The "_id" member of a record's text, or "" when it has none.
  static std::string RecordId(const std::string& record);

  CollectorStats Stats() const;
  // Waits until count connections sit in the black hole.
  bool WaitForHeld(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Handle(const httplib::Request& r, httplib::Response& res);

  std::unique_ptr<TcpRelay> relay_;

  // Under mu_ (the base's).
  Mode mode_ = Mode::Normal;
  std::chrono::milliseconds slowDelay_{2000};
  int errorStatus_ = 500;
  unsigned modeGeneration_ = 0;  // bumped by SetMode to release held requests
  std::vector<CollectorPost> posts_;
  int inFlight_ = 0;
  int peakInFlight_ = 0;
};

}  // namespace testsupport
