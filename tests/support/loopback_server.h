#pragma once
// The lifecycle shared by the test doubles' HTTP servers.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace testsupport {

// An httplib server on 127.0.0.1 at a free port, run from a background
// thread. A double derives from it and guards its own state with mu_ and
// waits on cv_, so that one notify reaches both its own waits and the stop.
class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

 protected:
  LoopbackServer() = default;
  // A safety net only: running handlers use the double's members, so the
  // double calls Stop() first thing in its own destructor.
  ~LoopbackServer();

  // Serves every method through handler; once, from the double's constructor.
  void Serve(std::unique_ptr<httplib::Server> server, httplib::Server::Handler handler,
             const char* name);
  // Wakes every wait below, stops the server and joins its thread.
  void Stop();
  int ServerPort() const { return port_; }

  // With lk holding mu_: waits until pred holds, the server stops or the
  // timeout passes. Returns pred().
  template <class Pred>
  bool WaitUnlessStopped(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds timeout,
                         Pred pred) const {
    cv_.wait_for(lk, timeout, [&] { return stopping_ || pred(); });
    return pred();
  }
  template <class Pred>
  void WaitUnlessStopped(std::unique_lock<std::mutex>& lk, Pred pred) const {
    cv_.wait(lk, [&] { return stopping_ || pred(); });
  }
  // Sleeps for delay, cut short by the stop.
  void Pause(std::chrono::milliseconds delay) const;

  // Closes the connection that carried req, so the client gets no answer at
  // all; httplib's own answer then fails to write. False if it was not found.
  bool DropConnection(const httplib::Request& req) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;  // under mu_

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testsupport
