#pragma once
// Start-up shared by the test doubles' HTTP servers.
#include <httplib.h>

#include <thread>

namespace testsupport {

// Serves every method through handler on 127.0.0.1 at a free port, from a
// background thread; returns the port once the server is running.
int ServeOnLoopback(httplib::Server& server, const httplib::Server::Handler& handler, std::thread& thread,
                    const char* name);

}  // namespace testsupport
