// The built daemon under a stand-in service manager: it reports ready once
// started, feeds the watchdog as its loops go round, and says when it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/core_fixture.h"
#include "support/fake_collector.h"
#include "support/fake_exchange.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;

namespace {

// The notify socket a service manager would hand the daemon.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tick{0, 100 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // Messages until one equals `want` or the time runs out; all of them.
  std::vector<std::string> ReadUntil(const std::string& want, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      seen_.emplace_back(buf, static_cast<size_t>(n));
      if (seen_.back() == want) break;
    }
    return seen_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> seen_;
};

size_t Count(const std::vector<std::string>& messages, const std::string& m) {
  size_t n = 0;
  for (const auto& s : messages) n += s == m;
  return n;
}

TEST(DaemonService, ReadyAfterStartWatchdogWhileItWorksStoppingOnTerm) {
  testsupport::RedisServer redis;
  testsupport::FakeExchange exchange;
  testsupport::FakeCollector collector;
  testsupport::TempDir dir;
  dir.Write("configs/basicConfig.json", testsupport::SettingsFor("", exchange.BaseUrl(), "k", "s", "p"));
  NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.bound());

  testsupport::Daemon d(dir.path(), {{"REDIS_URL", redis.address()},
                                     {"ZARVIK_FluentBitUrl", collector.Address()},
                                     {"NOTIFY_SOCKET", dir.path() + "/notify"}});
  auto seen = notify.ReadUntil("READY=1", 30s);
  ASSERT_EQ(Count(seen, "READY=1"), 1u) << d.Stdout();
  EXPECT_NE(d.Stdout().find("serverSystem time:"), std::string::npos) << "ready once the start-up calls are done";

  // Each job taken is a round of the consumer; a round a second at most
  // feeds the watchdog.
  for (int i = 0; i < 3; ++i) {
    redis.Cli({"LPUSH", "restQueue", R"({"InstId":"BTC-USDT","Bar":"15m","Limit":"3","After":)" +
                                         std::to_string(1700000000000 + i) + "}"});
    std::this_thread::sleep_for(1100ms);
  }
  seen = notify.ReadUntil("WATCHDOG=1", 10s);
  EXPECT_GE(Count(seen, "WATCHDOG=1"), 1u);

  ASSERT_TRUE(d.Signal(SIGTERM));
  seen = notify.ReadUntil("STOPPING=1", 20s);
  EXPECT_EQ(Count(seen, "STOPPING=1"), 1u);
  EXPECT_EQ(d.WaitExit(30s), std::optional<int>(0));
}

}  // namespace
