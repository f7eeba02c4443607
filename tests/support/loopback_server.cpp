#include "support/loopback_server.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace testsupport {

int ServeOnLoopback(httplib::Server& server, const httplib::Server::Handler& handler, std::thread& thread,
                    const char* name) {
  // Idle keep-alive connections hold a worker until this timeout; keep it
  // short so a client's open connection does not hold up shutdown.
  server.set_keep_alive_timeout(1);
  // Delayed and held answers occupy a worker each; the default pool is small.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(std::string(name) + ": bind failed");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace testsupport
