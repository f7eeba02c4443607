/*
 * Runs a real redis-server child on a loopback port with its own temporary directory, and reads
 * back what a test left in it. Launch forks and execs the server, then pings until it answers; the
 * constructor and Restart retry around it, and Kill sets pid_ to -1. Cli and Keys send commands
 * through a cached client per database. Subscriber works apart from those, on a hiredis connection
 * whose reader thread fills a message list under a mutex for the waiting methods.
 */
#include "support/redis_server.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved and another process may take it
// first.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

RedisServer::RedisServer(const std::string& password) : RedisServer(password, false) {}

RedisServer::RedisServer(const std::string& password, bool persistent)
    : RedisServer(RedisServerOptions{.password = password, .persistent = persistent}) {}

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/redis-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A new port for each attempt, since the last one may have been taken between FreePort and the
    // server's own bind.
    port_ = FreePort();
    if (Launch()) return;
  }
  throw std::runtime_error("redis-server did not start");
}

bool RedisServer::Launch() {
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", options_.persistent ? "yes" : "no", "--dir", dir_,
                                   "--daemonize", "no", "--loglevel", "warning", "--logfile", dir_ + "/redis.log"};
  // With "always" the append-only file is synced before a write is answered, so answered writes
  // survive Kill and are loaded from dir_ by the next Launch.
  if (options_.persistent) {
    args.push_back("--appendfsync");
    args.push_back("always");
  }
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("redis-server", argv.data());
    // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
  }
  platform::RedisClient probe(address(), options_.password, 0);
  // A loaded machine may take a while to start it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (probe.Ping().first == "PONG") return true;
    int status = 0;
    // WNOHANG gives 0 while the child runs, so the loop sleeps and pings again. Getting the pid
    // back means the child has exited, and waiting out the 30 seconds would be pointless.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // port taken or no server
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

void RedisServer::Kill() {
  // Makes a second Kill harmless. It also keeps -1 away from kill(), which would take it as every
  // process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Keeps port_ and dir_, unlike the constructor's retries, so a persistent server comes back on the
// same port with its data. Kill reaps the old process first, so it no longer holds either.
void RedisServer::Restart() {
  Kill();
  // The port was just freed; another process may take it meanwhile, which
  // the retries cannot mend, so that is an error.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("redis-server did not restart");
}

RedisServer::~RedisServer() {
  clients_.clear();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

platform::RedisClient& RedisServer::client(int db) {
  // One per database: each keeps its connections for the next call.
  auto& c = clients_[db];
  // The map holds pointers, so a reference handed out earlier stays good when another database is
  // added.
  if (!c) c = std::make_unique<platform::RedisClient>(address(), options_.password, db);
  return *c;
}

// Flattens a reply to text for easy comparison: integer 3 gives "3", nil gives "(nil)", an array
// of a and b gives "a,b", and a failed command gives "ERR " and the message.
std::string RedisServer::Cli(const std::vector<std::string>& argv, int db) {
  auto [reply, err] = client(db).Command(argv);
  if (err) return "ERR " + err.message();
  if (reply.type == platform::RedisReply::Type::Integer) return std::to_string(reply.integer);
  if (reply.type == platform::RedisReply::Type::Nil) return "(nil)";
  if (reply.type == platform::RedisReply::Type::Array) {
    std::string out;
    for (auto& e : reply.elements) out += (out.empty() ? "" : ",") + e.str;
    return out;
  }
  return reply.str;
}

// Lists the matching keys first, then reads each with the command for its type, so this is no
// atomic snapshot if others write meanwhile. A failed command throws. The ttl is Redis's own
// answer: -1 for no expiry, -2 for a missing key.
std::map<std::string, StoredKey> RedisServer::Keys(const std::string& pattern, int db) {
  platform::RedisClient& c = client(db);
  auto check = [](const std::pair<platform::RedisReply, platform::Error>& r, const std::string& what) {
    if (r.second) throw std::runtime_error(what + ": " + r.second.message());
    return r.first;
  };
  auto texts = [](const platform::RedisReply& r) {
    std::vector<std::string> out;
    for (const auto& e : r.elements) out.push_back(e.str);
    return out;
  };
  std::map<std::string, StoredKey> keys;
  std::string cursor = "0";
  do {
    platform::RedisReply page = check(c.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}), "SCAN");
    if (page.elements.size() != 2) throw std::runtime_error("SCAN: unexpected reply");
    cursor = page.elements[0].str;
    // SCAN may return a key more than once, and emplace ignores the repeat. A page may also be
    // empty before the end; only cursor "0" finishes the loop.
    for (const auto& k : page.elements[1].elements) keys.emplace(k.str, StoredKey{});
  } while (cursor != "0");

  for (auto& [key, stored] : keys) {
    stored.type = check(c.Command({"TYPE", key}), "TYPE").str;
    if (stored.type == "string") {
      stored.content = {check(c.Command({"GET", key}), "GET").str};
    } else if (stored.type == "list") {
      stored.content = texts(check(c.Command({"LRANGE", key, "0", "-1"}), "LRANGE"));
    } else if (stored.type == "set") {
      stored.content = texts(check(c.Command({"SMEMBERS", key}), "SMEMBERS"));
      // Redis gives set members in no fixed order; sorting makes two reads comparable.
      std::sort(stored.content.begin(), stored.content.end());
    } else if (stored.type == "zset") {
      stored.content = texts(check(c.Command({"ZRANGE", key, "0", "-1", "WITHSCORES"}), "ZRANGE"));
    } else if (stored.type == "hash") {
      std::vector<std::string> flat = texts(check(c.Command({"HGETALL", key}), "HGETALL"));
      std::map<std::string, std::string> fields;
      // The flat reply alternates field and value. Going through a map sorts by field, so b, 2, a,
      // 1 ends up as a, 1, b, 2.
      for (size_t i = 0; i + 1 < flat.size(); i += 2) fields[flat[i]] = flat[i + 1];
      for (auto& [f, v] : fields) {
        stored.content.push_back(f);
        stored.content.push_back(v);
      }
    } else if (stored.type == "stream") {
      for (const auto& entry : check(c.Command({"XRANGE", key, "-", "+"}), "XRANGE").elements) {
        // A stream entry is a pair of its id and a flat list of fields and values; content gets
        // the id followed by that list.
        if (entry.elements.size() != 2) continue;
        stored.content.push_back(entry.elements[0].str);
        for (const auto& fv : entry.elements[1].elements) stored.content.push_back(fv.str);
      }
    }
    // "none": gone between the scan and the read; kept with its type.
    stored.ttl = check(c.Command({"TTL", key}), "TTL").integer;
  }
  return keys;
}

}  // namespace testsupport

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace testsupport {

// Shared by the Subscriber and its reader thread. mu guards messages, and cv signals each
// addition; stop is atomic because the reader checks it without the lock.
struct Subscriber::State {
  std::string address, channel, password;
  int marks = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::atomic<bool> stop{false};
  std::thread reader;
};

// Connects and subscribes before the reader starts. SUBSCRIBE has been confirmed by then, so a
// message published after the constructor returns is not missed for want of a subscription.
Subscriber::Subscriber(const std::string& address, const std::string& channel, const std::string& password)
    : state_(std::make_shared<State>()) {
  state_->address = address;
  state_->channel = channel;
  state_->password = password;
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  redisContext* c = redisConnect(host.c_str(), port);
  if (c == nullptr || c->err) throw std::runtime_error("subscriber cannot connect");
  // A refused command would leave a subscriber that silently hears nothing.
  auto command = [c](std::vector<std::string> args, const char* what) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Passing lengths keeps each argument whole, so a password with blanks is still one argument.
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    const bool failed = r == nullptr || r->type == REDIS_REPLY_ERROR;
    std::string why = r && r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "no reply";
    if (r) freeReplyObject(r);
    if (failed) {
      redisFree(c);
      throw std::runtime_error(std::string(what) + " failed: " + why);
    }
  };
  if (!password.empty()) command({"AUTH", password}, "subscriber AUTH");
  command({"SUBSCRIBE", channel}, "SUBSCRIBE");
  // The 100 ms read timeout lets the reader look at stop regularly; without it, a quiet channel
  // would block the destructor's join.
  timeval tv{0, 100000};
  redisSetTimeout(c, tv);
  auto st = state_;
  st->reader = std::thread([st, c] {
    while (!st->stop) {
      void* reply = nullptr;
      if (redisGetReply(c, &reply) != REDIS_OK) {
        if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // hiredis refuses further reads while err is set, so it must be cleared before going on.
          c->err = 0;  // read timeout: keep listening
          c->errstr[0] = '\0';
          continue;
        }
        break;
      }
      auto* rr = static_cast<redisReply*>(reply);
      // A published message arrives as three elements: the word "message", the channel and the
      // payload.
      if (rr->type == REDIS_REPLY_ARRAY && rr->elements == 3 && std::string(rr->element[0]->str) == "message") {
        std::lock_guard<std::mutex> lock(st->mu);
        st->messages.emplace_back(rr->element[2]->str, rr->element[2]->len);
        st->cv.notify_all();
      }
      freeReplyObject(rr);
    }
    redisFree(c);
  });
}

Subscriber::~Subscriber() {
  state_->stop = true;
  if (state_->reader.joinable()) state_->reader.join();
}

std::vector<std::string> Subscriber::Messages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->messages;
}

// Counts the messages held since construction, not new ones since the call; false means the
// timeout passed first.
bool Subscriber::WaitFor(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->messages.size() >= count; });
}

// Publishes a unique mark on the same channel and waits for it to come back. Redis keeps the order
// within a channel, so if m1 and m2 were published before the mark, both are in the list once it
// shows up. Failures are reported to the running test, not thrown.
std::vector<std::string> Subscriber::MessagesSoFar(std::chrono::milliseconds timeout) const {
  State& st = *state_;
  const std::string mark = "subscriber-mark-" + std::to_string(++st.marks);
  platform::RedisClient publisher(st.address, st.password, 0);
  auto [reply, err] = publisher.Command({"PUBLISH", st.channel, mark});
  if (err) ADD_FAILURE() << "PUBLISH of the mark failed: " << err.message();
  std::unique_lock<std::mutex> lock(st.mu);
  // Searched afresh on each call, because the reader's appends during the wait may reallocate the
  // vector and invalidate iterators.
  auto at = [&] { return std::find(st.messages.begin(), st.messages.end(), mark); };
  if (!st.cv.wait_for(lock, timeout, [&] { return at() != st.messages.end(); })) {
    ADD_FAILURE() << "the subscriber's own mark did not come back";
    return st.messages;
  }
  st.messages.erase(at());  // kept out of later answers
  return st.messages;
}

}  // namespace testsupport
