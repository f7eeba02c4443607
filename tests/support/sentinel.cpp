/*
 * Runs redis-server in sentinel mode as a child process on a free loopback port, and kills and
 * reaps it on destruction.
 */
#include "support/sentinel.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/redis_server.h"

namespace testsupport {

Sentinel::Sentinel(const std::string& dir, int masterPort) : port_(FreePort()) {
  std::string conf = dir + "/sentinel.conf";
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the child can read it.
  std::ofstream(conf) << "port " << port_ << "\n"
                      << "bind 127.0.0.1\n"
                      << "dir " << dir << "\n"
                      << "sentinel monitor m 127.0.0.1 " << masterPort << " 1\n"
                      << "sentinel down-after-milliseconds m 500\n"
                      << "sentinel failover-timeout m 3000\n";
  std::string log = dir + "/sentinel.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("redis-server", "redis-server", conf.c_str(), "--sentinel", "--logfile", log.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

Sentinel::~Sentinel() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testsupport
